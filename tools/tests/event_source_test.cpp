// Registering the DLL as the message file of the event source
// "TavManagementTool", both ways an installer can: importing the registry
// file, and through the registry API as the command-line tool does. Each
// test then does what Event Viewer does for a record of the source: find the
// message file through the registry and format the record with it.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "event_source.h"
#include "win32/message_file.h"

#include <sddl.h>  // after windows.h, which it needs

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

// Paths name the same file whatever the case of their letters.
bool samePath(const std::string &a, const std::string &b) {
    return CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, a.c_str(), -1, b.c_str(), -1) ==
           CSTR_EQUAL;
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
    EXPECT_TRUE(samePath(messageFile, dll)) << messageFile << " is not " << dll;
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
    EXPECT_TRUE(samePath(dll, fullPath(kDll))) << dll;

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

// What a run of tavmsctl.exe printed (stdout and stderr together) and its
// exit status.
struct ToolRun {
    DWORD status = 1;
    std::string output;
};

ToolRun runTool(const std::string &arguments) {
    ToolRun run;
    const std::string outputPath = temporaryFile("tavmtl-eventlog-command.out");
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE output = CreateFileA(outputPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (output == INVALID_HANDLE_VALUE) {
        ADD_FAILURE() << outputPath << ": error " << GetLastError();
        return run;
    }
    std::string command = "\"" + fullPath(TAVMSCTL_PATH) + "\" " + arguments;
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = output;
    startup.hStdError = output;
    PROCESS_INFORMATION process = {};
    if (CreateProcessA(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                       &startup, &process)) {
        // The command never connects; a minute means it hangs.
        if (WaitForSingleObject(process.hProcess, 60000) != WAIT_OBJECT_0) {
            ADD_FAILURE() << command << ": still running after a minute";
            TerminateProcess(process.hProcess, 1);
            WaitForSingleObject(process.hProcess, INFINITE);
        }
        GetExitCodeProcess(process.hProcess, &run.status);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    } else {
        ADD_FAILURE() << command << ": error " << GetLastError();
    }
    CloseHandle(output);
    run.output = readFile(outputPath);
    DeleteFileA(outputPath.c_str());
    return run;
}

bool holds(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

class EventLogCommand : public ::testing::Test {
protected:
    // The DLL tavmsctl.exe runs with: the one beside it.
    static std::string toolsDll() {
        const std::string tool = fullPath(TAVMSCTL_PATH);
        return tool.substr(0, tool.find_last_of('\\') + 1) + "libTavMtlComm.dll";
    }
};

TEST_F(EventLogCommand, RegisterWritesTheKeyAndUnregisterRemovesIt) {
    ASSERT_EQ(runTool("eventlog unregister").status, 0u);
    expectUnregistered();

    ToolRun registered = runTool("eventlog register");
    EXPECT_EQ(registered.status, 0u) << registered.output;
    EXPECT_TRUE(holds(registered.output, "messageFile: ")) << registered.output;
    EXPECT_TRUE(holds(registered.output, "wasRegistered: false")) << registered.output;
    expectRegisteredAs(toolsDll());

    // Registering again, as a repeated installation does, also succeeds.
    ToolRun again = runTool("--json eventlog register");
    EXPECT_EQ(again.status, 0u) << again.output;
    EXPECT_TRUE(holds(again.output, "{\"command\":\"eventlog register\",\"ok\":true,"))
        << again.output;
    EXPECT_TRUE(holds(again.output, "\"wasRegistered\":true")) << again.output;
    expectRegisteredAs(toolsDll());

    // Removing succeeds whether or not there is a registration, and says
    // which it was.
    for (const char *removal : {"wasRegistered: true\r\nremoved: true",
                                "wasRegistered: false\r\nremoved: false"}) {
        ToolRun removed = runTool("eventlog unregister");
        EXPECT_EQ(removed.status, 0u) << removed.output;
        EXPECT_TRUE(holds(removed.output, removal)) << removed.output;
        expectUnregistered();
    }
}

// The source's key, made such that nobody may write it: what a user without
// administrator rights meets under HKEY_LOCAL_MACHINE. Removed again at the
// end; its owner may always give the rights back.
class UnwritableSourceKey {
public:
    UnwritableSourceKey() {
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kSourceKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        setAccess(key, "D:P(D;;KA;;;WD)");  // everyone denied everything
        RegCloseKey(key);
    }

    ~UnwritableSourceKey() {
        HKEY key = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSourceKey, 0, WRITE_DAC, &key) == ERROR_SUCCESS) {
            setAccess(key, "D:P(A;;KA;;;WD)");
            RegCloseKey(key);
        }
        EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, kSourceKey), ERROR_SUCCESS);
    }

private:
    static void setAccess(HKEY key, const char *descriptor) {
        PSECURITY_DESCRIPTOR security = nullptr;
        ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(
            descriptor, SDDL_REVISION_1, &security, nullptr));
        EXPECT_EQ(RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, security), ERROR_SUCCESS);
        LocalFree(security);
    }
};

TEST_F(EventLogCommand, WithoutTheRightsItSaysSoAndExitsWith4) {
    UnwritableSourceKey key;
    struct Case {
        const char *arguments;
        std::vector<std::string> shown;
    } cases[] = {
        {"eventlog register", {"access denied", "run as an administrator", kSourceKey}},
        {"--json eventlog register", {"\"exit\":4", "\"kind\":\"rights\""}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arguments);
        ToolRun run = runTool(c.arguments);
        EXPECT_EQ(run.status, 4u);
        for (const std::string &part : c.shown) {
            EXPECT_TRUE(holds(run.output, part)) << part << " not in: " << run.output;
        }
    }
}

}  // namespace
