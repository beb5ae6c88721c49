// The built DLL as the tests of its Windows resources find it, and the
// formatting of an event record as Event Viewer does it with a message file.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace tavmtl_test {

// The DLL's path as the build wrote it. A rooted path without a drive
// letter, which Windows resolves on the current drive; under Wine that is
// the drive mapped to the Unix root.
inline const char *const kDll = TAVMTL_DLL_PATH;

// The event id that every record of the library carries.
inline constexpr DWORD kReportEventId = 2;

// What Event Viewer shows for a record whose one string is `line`.
inline std::string formatRecord(HMODULE module, const std::string &line) {
    DWORD_PTR inserts[] = {reinterpret_cast<DWORD_PTR>(line.c_str())};
    char *text = nullptr;
    DWORD length = FormatMessageA(
        FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY |
            FORMAT_MESSAGE_ALLOCATE_BUFFER,
        module, kReportEventId, 0, reinterpret_cast<char *>(&text), 0,
        reinterpret_cast<va_list *>(inserts));
    if (length == 0) {
        ADD_FAILURE() << "FormatMessage failed, error " << GetLastError();
        return {};
    }
    std::string result(text, length);
    LocalFree(text);
    return result;
}

}  // namespace tavmtl_test
