/*
 * Turns UTF-8 paths into UTF-16 names, and Windows error codes into errno values or UTF-8 text.
 * Conversions call the system twice, first for the length and then to fill a string of that size.
 * No state is kept between calls, and a path that cannot be made absolute is returned merely
 * converted, which leaves any failure to the file call that uses it.
 */
#include "platform/windows/wide.hpp"

#include <cerrno>

#include <windows.h>

namespace platform {

namespace {

std::wstring utf16(const std::string& s) {
    // MultiByteToWideChar fails on a length of zero, so an empty string is answered here.
    if (s.empty()) {
        return {};
    }
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

} // namespace

std::wstring wide(const std::string& path) {
    std::wstring w = utf16(path);
    // Folders may be 248 characters at most without the prefix.
    if (w.size() < 248 || w.rfind(L"\\\\", 0) == 0) {
        return w;
    }
    // The prefix turns off the resolving of relative parts and forward slashes, so the path must
    // be made absolute first.
    const DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
    if (n == 0) {
        return w;
    }
    std::wstring full(n, L'\0');
    const DWORD got = GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
    // n counts the terminating null but got does not: "C:\a" gives 5, then 4. A got of n or more
    // means the path no longer fits, as when the current folder changed between the calls.
    if (got == 0 || got >= n) {
        return w;
    }
    full.resize(got);
    // A share \\server\dir becomes \\?\UNC\server\dir, its own two backslashes dropped.
    return full.rfind(L"\\\\", 0) == 0 ? L"\\\\?\\UNC\\" + full.substr(2) : L"\\\\?\\" + full;
}

int errno_of(unsigned long error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    case ERROR_INVALID_HANDLE:
        return EBADF;
    case ERROR_NOT_SAME_DEVICE:
        return EXDEV;
    case ERROR_DIR_NOT_EMPTY:
        return ENOTEMPTY;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    case ERROR_WRITE_PROTECT:
        return EROFS;
    default:
        return EIO;
    }
}

std::string error_text(unsigned long error) {
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out;
    if (n > 0 && text != nullptr) {
        const int size = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), nullptr, 0,
                                             nullptr, nullptr);
        out.resize(static_cast<std::size_t>(size));
        WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), out.data(), size, nullptr,
                            nullptr);
    }
    // The system allocated this buffer; when the call failed it is still null, which LocalFree
    // accepts.
    LocalFree(text);
    while (!out.empty() &&
           (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.')) {
        out.pop_back();
    }
    if (out.empty()) {
        out = "Windows error " + std::to_string(error);
    }
    return out;
}

} // namespace platform
