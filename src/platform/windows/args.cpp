// Windows: the command line in UTF-16 from the system, converted to UTF-8, so that a name
// outside the ANSI code page reaches the program intact even where the manifest's UTF-8
// code page is not honoured. Folder separators are left as the user typed them.
#include "platform/args.hpp"

#include <string>
#include <vector>

#include <windows.h>

#include <shellapi.h>

namespace platform {

char** utf8_arguments(int argc, char** argv) {
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr || count != argc) {
        if (wide != nullptr) {
            LocalFree(wide);
        }
        return argv;
    }
    static std::vector<std::string> strings;
    static std::vector<char*> pointers;
    strings.clear();
    for (int i = 0; i < count; ++i) {
        const int n = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
        std::string s(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
        if (n > 1) {
            WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, s.data(), n, nullptr, nullptr);
        }
        strings.push_back(std::move(s));
    }
    LocalFree(wide);
    pointers.clear();
    for (std::string& s : strings) {
        pointers.push_back(s.data());
    }
    pointers.push_back(nullptr);
    return pointers.data();
}

} // namespace platform
