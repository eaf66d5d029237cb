# The Windows build (cmake/mingw-w64.cmake). Included twice from CMakeLists.txt: first
# before any target, for the settings every source file gets; then, through
# discconv_windows_targets(), once the targets exist, to put the Windows sources of the
# platform seams in place of the POSIX ones.
enable_language(RC)

set(DISCCONV_WINDOWS_DIR ${CMAKE_CURRENT_LIST_DIR}/../src/platform/windows)
get_filename_component(DISCCONV_WINDOWS_DIR ${DISCCONV_WINDOWS_DIR} ABSOLUTE)

# Every C++ file sees the POSIX calls it uses (src/platform/windows/posix.hpp), 64-bit
# file offsets, and Windows 10's APIs.
add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:-include;${DISCCONV_WINDOWS_DIR}/posix.hpp>")
add_compile_definitions(_FILE_OFFSET_BITS=64 _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
# printf and friends from MinGW-w64's own C99 implementation (%zu, %lld, %Lf as on Linux);
# the compiler still checks formats against Microsoft's, so the Linux build checks them.
add_compile_definitions(__USE_MINGW_ANSI_STDIO=1)
add_compile_options(-Wno-format)
# The few POSIX headers MinGW-w64 lacks.
include_directories(BEFORE ${DISCCONV_WINDOWS_DIR}/include)

# Manual pages become plain text in the zip; the executables sit at its top.
set(DISCCONV_MAN OFF)
set(CMAKE_INSTALL_BINDIR .)
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_FILE_NAME discconv-${PROJECT_VERSION}-win64)

function(discconv_windows_targets)
  add_library(discconv_platform STATIC ${DISCCONV_WINDOWS_DIR}/posix.cpp
    ${DISCCONV_WINDOWS_DIR}/wide.cpp)
  target_include_directories(discconv_platform PUBLIC ${CMAKE_SOURCE_DIR}/src)

  # The seams' Windows sources in place of the POSIX ones.
  set(swaps
    "discconv_cleanup|src/fileio/signal_cleanup.cpp|signal_cleanup.cpp"
    "discconv_cleanup|src/platform/posix/args.cpp|args.cpp"
    "discconv_cleanup|src/platform/posix/file_id.cpp|file_id.cpp"
    "discconv_core|src/imgfile/output.cpp|output.cpp")
  foreach(swap IN LISTS swaps)
    string(REPLACE "|" ";" parts "${swap}")
    list(GET parts 0 target)
    list(GET parts 1 posix)
    list(GET parts 2 windows)
    get_target_property(sources ${target} SOURCES)
    list(TRANSFORM sources REPLACE "^${posix}$" "${DISCCONV_WINDOWS_DIR}/${windows}")
    set_property(TARGET ${target} PROPERTY SOURCES ${sources})
  endforeach()
  target_link_libraries(discconv_cleanup PUBLIC discconv_platform shell32)

  foreach(exe discconv discinfo)
    target_sources(${exe} PRIVATE ${DISCCONV_WINDOWS_DIR}/manifest.rc)
  endforeach()
  # The sample disc generator and the test support start processes the POSIX way; the
  # Linux build's are used with the Windows executables.
  set_target_properties(make_sample_disc discconv_test_support PROPERTIES EXCLUDE_FROM_ALL ON)

  # The zip: both executables, the README, the licence, the manual pages as text.
  find_program(DISCCONV_SCDOC scdoc REQUIRED)
  find_program(DISCCONV_MAN_PROGRAM man REQUIRED)
  file(GLOB pages CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/doc/*.scd)
  set(texts)
  foreach(source IN LISTS pages)
    get_filename_component(page ${source} NAME_WLE)
    set(text ${CMAKE_BINARY_DIR}/doc/${page}.txt)
    add_custom_command(OUTPUT ${text}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/doc
      COMMAND sh -c "${DISCCONV_SCDOC} < '${source}' > '${CMAKE_BINARY_DIR}/doc/${page}' && LC_ALL=C MANWIDTH=80 ${DISCCONV_MAN_PROGRAM} -l '${CMAKE_BINARY_DIR}/doc/${page}' 2>/dev/null | col -bx > '${text}'"
      DEPENDS ${source}
      COMMENT "Manual page ${page} as text"
      VERBATIM)
    list(APPEND texts ${text})
  endforeach()
  add_custom_target(man_text ALL DEPENDS ${texts})
  install(FILES ${texts} DESTINATION .)
  install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION .)
  if(EXISTS ${CMAKE_SOURCE_DIR}/LICENSE)
    install(FILES ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt)
  endif()
  if(EXISTS ${CMAKE_SOURCE_DIR}/doc/windows.md)
    install(FILES ${CMAKE_SOURCE_DIR}/doc/windows.md DESTINATION .)
  endif()
endfunction()
