// The resources of the built DLL, read the way Windows programs read them:
// the version resource through the version API (as Explorer's properties
// page does) and the message table through FormatMessage (as Event Viewer
// does with an event source's message file, which the registry files
// register).
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

// The DLL's path as the build wrote it. A rooted path without a drive
// letter, which Windows resolves on the current drive; under Wine that is
// the drive mapped to the Unix root.
const char *const kDll = TAVMTL_DLL_PATH;

std::string versionString(unsigned major, unsigned minor, unsigned patch) {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

class VersionResource : public ::testing::Test {
protected:
    void SetUp() override {
        DWORD ignored = 0;
        DWORD size = GetFileVersionInfoSizeA(kDll, &ignored);
        ASSERT_NE(size, 0u) << kDll << ": no version resource, error " << GetLastError();
        data_.resize(size);
        ASSERT_TRUE(GetFileVersionInfoA(kDll, 0, size, data_.data()));
    }

    // One entry of the string table that the first translation names.
    std::string stringValue(const char *name) {
        struct Translation {
            WORD language, codePage;
        } *translation = nullptr;
        UINT length = 0;
        if (!VerQueryValueA(data_.data(), "\\VarFileInfo\\Translation",
                            reinterpret_cast<void **>(&translation), &length) ||
            length < sizeof(Translation)) {
            ADD_FAILURE() << "no translation entry";
            return {};
        }
        char path[96];
        snprintf(path, sizeof path, "\\StringFileInfo\\%04x%04x\\%s", translation->language,
                 translation->codePage, name);
        char *value = nullptr;
        if (!VerQueryValueA(data_.data(), path, reinterpret_cast<void **>(&value), &length)) {
            ADD_FAILURE() << "no " << path;
            return {};
        }
        return value;
    }

    std::string data_;
};

TEST_F(VersionResource, FixedPartCarriesTheBuildsVersion) {
    VS_FIXEDFILEINFO *info = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueA(data_.data(), "\\", reinterpret_cast<void **>(&info), &length));
    ASSERT_GE(length, sizeof *info);
    EXPECT_EQ(info->dwSignature, 0xFEEF04BDu);
    const DWORD high = MAKELONG(TAVMTL_VERSION_MINOR, TAVMTL_VERSION_MAJOR);
    const DWORD low = MAKELONG(0, TAVMTL_VERSION_PATCH);
    EXPECT_EQ(info->dwFileVersionMS, high);
    EXPECT_EQ(info->dwFileVersionLS, low);
    EXPECT_EQ(info->dwProductVersionMS, high);
    EXPECT_EQ(info->dwProductVersionLS, low);
    EXPECT_EQ(info->dwFileType, static_cast<DWORD>(VFT_DLL));
    EXPECT_EQ(info->dwFileOS, static_cast<DWORD>(VOS_NT_WINDOWS32));
}

TEST_F(VersionResource, StringsNameTheBuildAndTheFile) {
    const std::string version =
        versionString(TAVMTL_VERSION_MAJOR, TAVMTL_VERSION_MINOR, TAVMTL_VERSION_PATCH);
    const struct {
        const char *name;
        std::string expected;
    } cases[] = {
        {"FileVersion", version},
        {"ProductVersion", version},
        {"OriginalFilename", "libTavMtlComm.dll"},
        {"InternalName", "libTavMtlComm"},
        {"ProductName", "libTavMtlComm"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(stringValue(c.name), c.expected) << c.name;
    }
    EXPECT_FALSE(stringValue("FileDescription").empty());
}

// The event id that every record of the library carries.
constexpr DWORD kReportEventId = 2;

// What Event Viewer shows for a record whose one string is `line`.
std::string formatRecord(HMODULE module, const std::string &line) {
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

TEST(MessageTable, ReportEventIdShowsTheReportLineAsItIs) {
    const std::string longest(1022, 'x');  // the longest line a report writes
    const std::string lines[] = {
        "2026/12/24 15:51:09 123, , FUNC=TAV::MTL::TavMsAccess::getConfig, LINE=42, "
        "ErrorCode=0x800000540000000a, , FILE=libTavMtlComm\r\n",
        // Inserts are not formatted again: a line holding % sequences comes
        // back unchanged.
        "closesocket() index=1, WSAGLE=10038 %1 %2!d! %% %s\r\n",
        longest,
    };
    // Event Viewer maps the file as data; the library's own process has it
    // loaded as code. Both must find the table.
    const DWORD loadFlags[] = {LOAD_LIBRARY_AS_DATAFILE, 0};
    for (DWORD flags : loadFlags) {
        HMODULE module = LoadLibraryExA(kDll, nullptr, flags);
        ASSERT_NE(module, nullptr) << kDll << ", flags " << flags << ", error " << GetLastError();
        for (const std::string &line : lines) {
            SCOPED_TRACE(line.substr(0, 40));
            EXPECT_EQ(formatRecord(module, line), line);
        }
        FreeLibrary(module);
    }
}

const char kSourceKey[] =
    "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\TavManagementTool";

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The registration file as an installer writes it: the template with the
// EventMessageFile value pointing at `dll`, backslashes doubled.
std::string registrationFor(const std::string &dll) {
    std::string text = readFile(TAVMTL_REG_REGISTER);
    const std::string name = "\"EventMessageFile\"=\"";
    size_t start = text.find(name);
    size_t end = start == std::string::npos ? start : text.find('"', start + name.size());
    if (end == std::string::npos) {
        ADD_FAILURE() << "no EventMessageFile value in " << TAVMTL_REG_REGISTER;
        return text;
    }
    std::string escaped;
    for (char c : dll) {
        escaped += c == '\\' ? "\\\\" : std::string(1, c);
    }
    return text.replace(start + name.size(), end - start - name.size(), escaped);
}

// Imports a registry file silently, as an installer does; the exit status.
DWORD importRegistryFile(const std::string &path) {
    std::string command = "regedit.exe /S \"" + path + "\"";
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
        ADD_FAILURE() << command << ": error " << GetLastError();
        return 1;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 1;
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return status;
}

std::string temporaryFile(const char *name) {
    char folder[MAX_PATH];
    EXPECT_NE(GetTempPathA(sizeof folder, folder), 0u);
    return std::string(folder) + name;
}

// What Event Viewer does for a record of the source: find the message file
// through the registry, then format the record with it.
TEST(EventSourceRegistration, RegisteredSourceShowsReportLinesAndUnregisters) {
    char dll[MAX_PATH];
    ASSERT_NE(GetFullPathNameA(kDll, sizeof dll, dll, nullptr), 0u);
    const std::string registration = temporaryFile("tavmtl-register.reg");
    std::ofstream(registration, std::ios::binary) << registrationFor(dll);
    ASSERT_EQ(importRegistryFile(registration), 0u);
    DeleteFileA(registration.c_str());

    char messageFile[MAX_PATH];
    DWORD size = sizeof messageFile;
    ASSERT_EQ(RegGetValueA(HKEY_LOCAL_MACHINE, kSourceKey, "EventMessageFile", RRF_RT_REG_SZ,
                           nullptr, messageFile, &size),
              ERROR_SUCCESS);
    EXPECT_STREQ(messageFile, dll);
    DWORD types = 0;
    size = sizeof types;
    ASSERT_EQ(RegGetValueA(HKEY_LOCAL_MACHINE, kSourceKey, "TypesSupported", RRF_RT_REG_DWORD,
                           nullptr, &types, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(types, static_cast<DWORD>(EVENTLOG_ERROR_TYPE | EVENTLOG_INFORMATION_TYPE));

    HMODULE module = LoadLibraryExA(messageFile, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(module, nullptr) << messageFile;
    const std::string line = "2026/12/24 15:51:09 123, , FUNC=TAV::MTL::TavMsAccess::connect, "
                             "LINE=7, ErrorCode=0x8000005400000011, , FILE=libTavMtlComm\r\n";
    EXPECT_EQ(formatRecord(module, line), line);
    FreeLibrary(module);

    ASSERT_EQ(importRegistryFile(TAVMTL_REG_UNREGISTER), 0u);
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSourceKey, 0, KEY_READ, &key),
              ERROR_FILE_NOT_FOUND);
}

}  // namespace
