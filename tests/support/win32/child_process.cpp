// Child processes on Windows: CreateProcess and the process handle's wait.
#include "child_process.h"

#include <winsock2.h>
#include <windows.h>

namespace tavtest {

// exited turns true only after a successful wait, and status holds the exit code from then on.
struct ChildProcess::Handle {
    PROCESS_INFORMATION process{};
    bool started = false;
    bool exited = false;
    int status = -1;
};

std::string programDirectory() {
    char path[4096] = {0};
    // The buffer is zeroed and its last byte withheld, so the path is terminated even when cut
    // short.
    GetModuleFileNameA(nullptr, path, sizeof path - 1);
    std::string text(path);
    // Keeps the trailing separator. Without one, npos + 1 is 0 and the result is empty.
    return text.substr(0, text.find_last_of("/\\") + 1);
}

ChildProcess::ChildProcess(const std::string &path,
                           const std::vector<std::string> &arguments)
    : handle_(new Handle) {
    // Path and arguments are quoted so that spaces do not split them; quotes inside an argument
    // are not escaped.
    std::string command = "\"" + path + "\"";
    for (const std::string &a : arguments) {
        command += " \"" + a + "\"";
    }
    STARTUPINFOA startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    handle_->started = CreateProcessA(path.c_str(), &command[0], nullptr, nullptr, FALSE,
                                      0, nullptr, nullptr, &startup,
                                      &handle_->process) != 0;
}

ChildProcess::~ChildProcess() {
    if (handle_->started && !handle_->exited) {
        kill();
        // Termination is asynchronous, so the process gets up to five seconds to go before its
        // handles are closed.
        waitExit(5000);
    }
    if (handle_->started) {
        CloseHandle(handle_->process.hProcess);
        CloseHandle(handle_->process.hThread);
    }
}

bool ChildProcess::started() const { return handle_->started; }

// Returns -1 on a timeout and leaves the state alone, so the caller can wait again. After the exit
// the stored status is returned without touching the handle.
int ChildProcess::waitExit(int ms) {
    if (handle_->exited) {
        return handle_->status;
    }
    if (WaitForSingleObject(handle_->process.hProcess, DWORD(ms)) != WAIT_OBJECT_0) {
        return -1;
    }
    DWORD status = 0;
    GetExitCodeProcess(handle_->process.hProcess, &status);
    handle_->exited = true;
    handle_->status = int(status);
    return handle_->status;
}

void ChildProcess::kill() {
    if (handle_->started && !handle_->exited) {
        TerminateProcess(handle_->process.hProcess, 1);
    }
}

} // namespace tavtest
