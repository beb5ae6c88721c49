// The DLL's Windows resources, read the way Windows programs read them: the
// version resource through the version API (as Explorer's properties page
// does) and the message table through FormatMessage (as Event Viewer does
// with an event source's message file). The DLL is the one this program
// has loaded through its import library.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <winsock2.h>
#include <windows.h>

#include "abi.h"

namespace abi {
namespace {

// The event id that every record of the library carries.
const DWORD kReportEventId = 2;

bool loadedDllPath(char *path, DWORD size) {
    HMODULE dll = GetModuleHandleA("libTavMtlComm.dll");
    if (!EXPECT(dll != nullptr)) {
        return false;
    }
    DWORD length = GetModuleFileNameA(dll, path, size);
    return EXPECT(length > 0 && length < size);
}

// One entry of the string table that the first translation names, or null.
const char *versionString(void *data, const char *name) {
    struct Translation {
        WORD language, codePage;
    } *translation = nullptr;
    UINT length = 0;
    if (!EXPECT(VerQueryValueA(data, "\\VarFileInfo\\Translation",
                               reinterpret_cast<void **>(&translation), &length) &&
                length >= sizeof(Translation))) {
        return nullptr;
    }
    char path[96];
    snprintf(path, sizeof path, "\\StringFileInfo\\%04x%04x\\%s", translation->language,
             translation->codePage, name);
    char *value = nullptr;
    if (!VerQueryValueA(data, path, reinterpret_cast<void **>(&value), &length)) {
        printf("no %s\n", path);
        return nullptr;
    }
    return value;
}

void expectFixedPart(void *data) {
    VS_FIXEDFILEINFO *info = nullptr;
    UINT length = 0;
    if (!EXPECT(VerQueryValueA(data, "\\", reinterpret_cast<void **>(&info), &length) &&
                length >= sizeof *info)) {
        return;
    }
    const DWORD high = MAKELONG(TAVMTL_VERSION_MINOR, TAVMTL_VERSION_MAJOR);
    const DWORD low = MAKELONG(0, TAVMTL_VERSION_PATCH);
    EXPECT(info->dwSignature == 0xFEEF04BDu);
    EXPECT(info->dwFileVersionMS == high && info->dwFileVersionLS == low);
    EXPECT(info->dwProductVersionMS == high && info->dwProductVersionLS == low);
    EXPECT(info->dwFileType == VFT_DLL);
    EXPECT(info->dwFileOS == VOS_NT_WINDOWS32);
}

void expectStrings(void *data) {
    char version[32];
    snprintf(version, sizeof version, "%d.%d.%d", TAVMTL_VERSION_MAJOR, TAVMTL_VERSION_MINOR,
             TAVMTL_VERSION_PATCH);
    const struct {
        const char *name;
        const char *expected;
    } cases[] = {
        {"FileVersion", version},
        {"ProductVersion", version},
        {"OriginalFilename", "libTavMtlComm.dll"},
        {"InternalName", "libTavMtlComm"},
        {"ProductName", "libTavMtlComm"},
        {"CompanyName", "libTavMtlComm developers"},
        {"LegalCopyright", "Copyright (C) libTavMtlComm developers. Apache License 2.0"},
    };
    for (const auto &c : cases) {
        const char *value = versionString(data, c.name);
        if (value == nullptr || strcmp(value, c.expected) != 0) {
            failed(__FILE__, __LINE__, c.name);
            printf("  is '%s', expected '%s'\n", value ? value : "(none)", c.expected);
        }
    }
    const char *description = versionString(data, "FileDescription");
    EXPECT(description != nullptr && description[0] != '\0');
}

void versionResourceCarriesTheBuildsVersion(const char *dll) {
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeA(dll, &ignored);
    if (!EXPECT(size != 0)) {
        printf("  %s: no version resource, error %lu\n", dll, GetLastError());
        return;
    }
    void *data = malloc(size);
    if (EXPECT(data != nullptr) && EXPECT(GetFileVersionInfoA(dll, 0, size, data))) {
        expectFixedPart(data);
        expectStrings(data);
    }
    free(data);
}

// What Event Viewer shows for a record whose one string is `line`: the line
// as it is, with no line end added and no % sequence of it expanded.
void expectRecordShowsLine(HMODULE module, const char *line) {
    DWORD_PTR inserts[] = {reinterpret_cast<DWORD_PTR>(line)};
    char *text = nullptr;
    DWORD length = FormatMessageA(
        FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY |
            FORMAT_MESSAGE_ALLOCATE_BUFFER,
        module, kReportEventId, 0, reinterpret_cast<char *>(&text), 0,
        reinterpret_cast<va_list *>(inserts));
    if (!EXPECT(length != 0)) {
        printf("  FormatMessage failed, error %lu\n", GetLastError());
        return;
    }
    if (length != strlen(line) || memcmp(text, line, length) != 0) {
        failed(__FILE__, __LINE__, "the record shows the report line as it is");
        printf("  got '%.*s'\n  for '%.80s'\n", int(length < 80 ? length : 80), text, line);
    }
    LocalFree(text);
}

void messageTableShowsReportLines(const char *dll) {
    static char longest[1023];  // the longest line a report writes
    memset(longest, 'x', sizeof longest - 1);
    const char *const lines[] = {
        "2026/12/24 15:51:09 123, , FUNC=TAV::MTL::TavMsAccess::getConfig, LINE=42, "
        "ErrorCode=0x800000540000000a, , FILE=libTavMtlComm\r\n",
        "closesocket() index=1, WSAGLE=10038 %1 %2!d! %% %s\r\n",
        longest,
    };
    // Event Viewer maps the file as data; the library's own process has it
    // loaded as code. Both must find the table.
    const DWORD loadFlags[] = {LOAD_LIBRARY_AS_DATAFILE, 0};
    for (DWORD flags : loadFlags) {
        HMODULE module = LoadLibraryExA(dll, nullptr, flags);
        if (!EXPECT(module != nullptr)) {
            printf("  %s, flags %lu: error %lu\n", dll, flags, GetLastError());
            continue;
        }
        for (const char *line : lines) {
            expectRecordShowsLine(module, line);
        }
        FreeLibrary(module);
    }
}

} // namespace

void runResources() {
    char dll[MAX_PATH];
    if (loadedDllPath(dll, sizeof dll)) {
        versionResourceCarriesTheBuildsVersion(dll);
        messageTableShowsReportLines(dll);
    }
}

} // namespace abi
