// Child processes on POSIX: posix_spawn and waitpid.
#include "child_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

extern char **environ;

namespace tavtest {

struct ChildProcess::Handle {
    pid_t pid = 0;
    bool started = false;
    bool exited = false;
    int status = -1;
};

std::string programDirectory() {
    char path[4096] = {0};
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    // readlink adds no terminator, so its count sets the length. "/a/b/test" gives "/a/b/"; on
    // failure the text is empty, npos + 1 wraps to 0 and the result is empty too.
    std::string text(path, n > 0 ? size_t(n) : 0);
    return text.substr(0, text.find_last_of('/') + 1);
}

ChildProcess::ChildProcess(const std::string &path,
                           const std::vector<std::string> &arguments)
    : handle_(new Handle) {
    // The pointers borrow from `path` and `arguments`, which outlive the spawn call.
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(path.c_str()));
    for (const std::string &a : arguments) {
        argv.push_back(const_cast<char *>(a.c_str()));
    }
    argv.push_back(nullptr);
    handle_->started =
        posix_spawn(&handle_->pid, path.c_str(), nullptr, nullptr, argv.data(), environ) == 0;
}

ChildProcess::~ChildProcess() {
    if (handle_->started && !handle_->exited) {
        kill();
        // Waiting after the kill collects the child, which would otherwise remain as a zombie.
        waitExit(5000);
    }
}

bool ChildProcess::started() const { return handle_->started; }

int ChildProcess::waitExit(int ms) {
    if (handle_->exited) {
        return handle_->status;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    int status = 0;
    // Zero means still running, so a limit of 0 polls once.
    while (waitpid(handle_->pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= until) {
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A child can be collected once, so later calls answer from the stored status. A child ended
    // by a signal reports 128.
    handle_->exited = true;
    handle_->status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    return handle_->status;
}

void ChildProcess::kill() {
    // Once collected, the pid may belong to another process.
    if (handle_->started && !handle_->exited) {
        ::kill(handle_->pid, SIGKILL);
    }
}

} // namespace tavtest
