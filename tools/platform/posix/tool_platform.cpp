#include "tool_platform.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

namespace tavtools {

bool replaceFile(const std::string &from, const std::string &to, std::string &error) {
    if (rename(from.c_str(), to.c_str()) == 0) {
        return true;
    }
    error = to + ": " + strerror(errno);
    return false;
}

PathKind pathKind(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        return PathKind::kNothing;
    }
    return S_ISREG(st.st_mode)   ? PathKind::kRegularFile
           : S_ISDIR(st.st_mode) ? PathKind::kDirectory
                                 : PathKind::kOther;
}

std::string resolveLinks(const std::string &path) {
    std::string at = path;
    // As many links as the system itself follows in one path; a longer
    // chain (a loop) is left for the open to refuse.
    for (int hop = 0; hop < 40; ++hop) {
        char target[PATH_MAX];
        ssize_t length = readlink(at.c_str(), target, sizeof target);
        if (length < 0 || size_t(length) >= sizeof target) {
            return at;
        }
        std::string next(target, size_t(length));
        size_t slash = at.rfind('/');
        if (next[0] != '/' && slash != std::string::npos) {
            next = at.substr(0, slash + 1) + next;
        }
        at = next;
    }
    return at;
}

FILE *createNewFile(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        unlink(path.c_str());
    }
    // O_EXCL also refuses a symbolic link, dangling or not, under the name.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    FILE *file = fd < 0 ? nullptr : fdopen(fd, "wb");
    if (!file && fd >= 0) {
        int reason = errno;
        close(fd);
        errno = reason;
    }
    return file;
}

bool stderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

int stderrColumns() {
    struct winsize size;
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) {
        return 0;
    }
    return size.ws_col;
}

bool stderrTakesEscapes() { return stderrIsTerminal(); }

void writeStderr(const std::string &text) {
    size_t written = 0;
    while (written < text.size()) {
        ssize_t n = write(STDERR_FILENO, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;  // nowhere to report it: stderr is what failed
        }
        written += size_t(n);
    }
}

namespace {
volatile sig_atomic_t gInterrupted = 0;
volatile sig_atomic_t gArmed = 0;
// The handler may only use what is async-signal-safe, so the path of the
// file to remove is kept in a plain buffer.
char gCleanupPath[4096];

void onInterrupt(int) {
    if (!gArmed || gInterrupted) {
        if (gCleanupPath[0]) {
            unlink(gCleanupPath);
        }
        _exit(130);
    }
    gInterrupted = 1;
}
} // namespace

void installInterruptHandler() {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = onInterrupt;
    // Blocking calls resume after the handler; the work polls the flag
    // between steps.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

void removeOnInterrupt(const char *path) {
    // The handler may run between any two of these stores, so the path
    // goes in behind an empty first byte and becomes visible whole with
    // that byte. A path too long for the buffer is not kept: cut short, it
    // would name another file.
    gCleanupPath[0] = '\0';
    std::atomic_signal_fence(std::memory_order_seq_cst);
    size_t length = path ? strlen(path) : 0;
    if (length == 0 || length >= sizeof gCleanupPath) {
        return;
    }
    memcpy(gCleanupPath + 1, path + 1, length);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    gCleanupPath[0] = path[0];
}

void armInterrupts(const char *cleanupPath) {
    removeOnInterrupt(cleanupPath);
    gInterrupted = 0;
    gArmed = 1;
}

void disarmInterrupts() {
    gArmed = 0;
    gCleanupPath[0] = '\0';
}

bool interrupted() { return gInterrupted != 0; }

struct tm localTime(time_t seconds) {
    struct tm local;
    localtime_r(&seconds, &local);
    return local;
}

} // namespace tavtools
