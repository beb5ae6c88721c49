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

#include "interrupt_state.h"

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

namespace {
// Owner first: a change of owner clears the set-user-ID bits that the
// permissions then put back. Either may be refused (only root gives a file
// away, a group must be one of the user's); the file then stays this
// user's, as a file the user writes anew would.
void adoptOwnerAndMode(int fd, const struct stat &model) {
    if (fchown(fd, model.st_uid, model.st_gid) != 0 && fchown(fd, uid_t(-1), model.st_gid) != 0) {
        // Kept as this user's and this user's group.
    }
    if (fchmod(fd, model.st_mode & 07777) != 0) {
        // Kept private.
    }
}
} // namespace

FILE *createReplacement(const std::string &path, const std::string &replacing) {
    struct stat model;
    bool replaces = stat(replacing.c_str(), &model) == 0 && S_ISREG(model.st_mode);
    // O_EXCL also refuses a symbolic link, dangling or not, under the name.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, replaces ? 0600 : 0666);
    if (fd < 0) {
        return nullptr;
    }
    if (replaces) {
        adoptOwnerAndMode(fd, model);
    }
    FILE *file = fdopen(fd, "wb");
    if (!file) {
        int reason = errno;
        close(fd);
        unlink(path.c_str());
        errno = reason;
    }
    return file;
}

bool bytesLeftInFile(FILE *file, unsigned long long &left) {
    struct stat st;
    off_t at = ftello(file);
    if (fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode) || at < 0 || at > st.st_size) {
        return false;
    }
    left = static_cast<unsigned long long>(st.st_size - at);
    return true;
}

// tmpfile() names no file at all: on Linux it is made unnamed (O_TMPFILE)
// or removed at once, in TMPDIR's folder.
FILE *scratchFile() { return tmpfile(); }

bool stderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

int stderrColumns() {
    struct winsize size;
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) {
        return 0;
    }
    return size.ws_col;
}

int stderrLineColumns() { return stderrColumns(); }

bool stderrTakesEscapes() { return stderrIsTerminal(); }

bool writeStderr(const std::string &text) {
    size_t written = 0;
    while (written < text.size()) {
        ssize_t n = write(STDERR_FILENO, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            errno = n == 0 ? EIO : errno;
            return false;
        }
        written += size_t(n);
    }
    return true;
}

void openClosedStandardStreams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // The lower numbers are taken by now, so the open gets this one.
        int placeholder = open("/dev/null", O_RDONLY);
        if (placeholder >= 0 && placeholder != fd) {
            dup2(placeholder, fd);
            close(placeholder);
        }
    }
}

void setBinary(FILE *) {}

namespace {
void onInterrupt(int) {
    InterruptExit exit;
    if (!interruptEndsProcess(exit)) {
        return;
    }
    if (exit.removePath) {
        unlink(exit.removePath);
    }
    if (exit.length > 0 && write(STDERR_FILENO, exit.text, exit.length) < 0) {
        // Nothing more to do on the way out.
    }
    _exit(130);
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

struct tm localTime(time_t seconds) {
    struct tm local;
    localtime_r(&seconds, &local);
    return local;
}

} // namespace tavtools
