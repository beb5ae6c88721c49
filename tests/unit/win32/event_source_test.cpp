// Registering the DLL as the message file of the event source
// "TavManagementTool", both ways an installer can: importing the registry
// file, and through the registry API as the command-line tool does. Each
// test then does what Event Viewer does for a record of the source: find the
// message file through the registry and format the record with it.
#include <fstream>
#include <sstream>
#include <string>

#include "event_source.h"
#include "message_file.h"

namespace {

using tavmtl_test::formatRecord;
using tavmtl_test::kDll;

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

std::string fullPath(const char *path) {
    char full[MAX_PATH];
    EXPECT_NE(GetFullPathNameA(path, sizeof full, full, nullptr), 0u);
    return full;
}

// The source's key names `dll` as its message file, for error and
// information records, and a record formatted through it, as Event Viewer
// formats it, shows the report line.
void expectRegisteredAs(const std::string &dll) {
    char messageFile[MAX_PATH];
    DWORD size = sizeof messageFile;
    ASSERT_EQ(RegGetValueA(HKEY_LOCAL_MACHINE, kSourceKey, "EventMessageFile", RRF_RT_REG_SZ,
                           nullptr, messageFile, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(messageFile, dll);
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
}

void expectUnregistered() {
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSourceKey, 0, KEY_READ, &key),
              ERROR_FILE_NOT_FOUND);
}

TEST(EventSourceRegistration, RegistryFilesRegisterAndRemoveTheSource) {
    const std::string dll = fullPath(kDll);
    const std::string registration = temporaryFile("tavmtl-register.reg");
    std::ofstream(registration, std::ios::binary) << registrationFor(dll);
    ASSERT_EQ(importRegistryFile(registration), 0u);
    DeleteFileA(registration.c_str());
    expectRegisteredAs(dll);

    ASSERT_EQ(importRegistryFile(TAVMTL_REG_UNREGISTER), 0u);
    expectUnregistered();
}

TEST(EventSourceRegistration, RegistryApiRegistersTheLoadedLibraryAndRemovesIt) {
    EXPECT_EQ(tavmtl::loadedLibraryPath(), "");
    HMODULE library = LoadLibraryA(kDll);
    ASSERT_NE(library, nullptr) << kDll;
    const std::string dll = tavmtl::loadedLibraryPath();
    EXPECT_EQ(CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, dll.c_str(), -1,
                             fullPath(kDll).c_str(), -1),
              CSTR_EQUAL)
        << dll;

    // Registering a registered source, as a repeated installation does,
    // succeeds as well.
    for (int round = 0; round < 2; ++round) {
        tavmtl::EventSourceChange change = tavmtl::registerEventSource(dll);
        ASSERT_EQ(change.status, tavmtl::EventSourceChange::done) << change.message;
        EXPECT_EQ(change.message, "");
        expectRegisteredAs(dll);
    }
    FreeLibrary(library);

    // Removing a source that is already gone is no failure either.
    for (int round = 0; round < 2; ++round) {
        tavmtl::EventSourceChange change = tavmtl::unregisterEventSource();
        ASSERT_EQ(change.status, tavmtl::EventSourceChange::done) << change.message;
        expectUnregistered();
    }
}

}  // namespace
