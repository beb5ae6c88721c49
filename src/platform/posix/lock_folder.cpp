// The folder the processes of one user share (lock_folder.h).
#include "platform/posix/lock_folder.h"

#include <errno.h>
#include <pwd.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/paths.h"

namespace tavms {
namespace platform {
namespace backend {
namespace {

// A directory that belongs to this user alone: nobody else can plant a
// file or a link in it.
bool privateDirectory(const char *path) {
    struct stat st;
    return lstat(path, &st) == 0 && S_ISDIR(st.st_mode) &&
           st.st_uid == getuid() && (st.st_mode & 077) == 0;
}

bool makePrivateDirectory(const char *path) {
    if (mkdir(path, 0700) != 0 && errno != EEXIST) {
        return false;
    }
    return privateDirectory(path);
}

// A directory of this user's that nobody else can write to, so nobody else
// can put anything in the place of a folder made in it. `create`: made
// (0700) when missing. `follow`: the path may itself be a link, as a home
// folder or a folder the user names may be; the folders made below them
// may not.
bool ownDirectory(const char *path, bool create, bool follow) {
    if (create && mkdir(path, 0700) != 0 && errno != EEXIST) {
        return false;
    }
    struct stat st;
    const int rc = follow ? stat(path, &st) : lstat(path, &st);
    return rc == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() &&
           (st.st_mode & 022) == 0;
}

// `format` filled into `path`; false when it does not fit.
__attribute__((format(printf, 3, 4)))
bool formatPath(char *path, size_t size, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int n = vsnprintf(path, size, format, args);
    va_end(args);
    return n > 0 && size_t(n) < size;
}

bool absolute(const char *path) { return path != nullptr && path[0] == '/'; }

// The user's runtime directory as the environment names it.
bool inRuntimeDirectory(char *path, size_t size) {
    const char *runtime = getenv("XDG_RUNTIME_DIR");
    return absolute(runtime) && privateDirectory(runtime) &&
           formatPath(path, size, "%s/TavMtlComm", runtime) && makePrivateDirectory(path);
}

// The runtime directory the system keeps for the user while logged in
// (/run/user/<uid>), which is what XDG_RUNTIME_DIR usually names: a cron
// job or a service without the variable then shares the lock with the
// user's desktop tools.
bool inSystemRuntimeDirectory(char *path, size_t size) {
    char runtime[192];
    return formatPath(runtime, sizeof runtime, "%s/%lu", runtimeDirectoryRoot,
                      (unsigned long)getuid()) &&
           privateDirectory(runtime) &&
           formatPath(path, size, "%s/TavMtlComm", runtime) && makePrivateDirectory(path);
}

// The user's home folder: $HOME, else the user database's entry.
bool homeFolder(char *path, size_t size) {
    const char *home = getenv("HOME");
    if (absolute(home)) {
        return formatPath(path, size, "%s", home);
    }
    struct passwd entry;
    struct passwd *found = nullptr;
    char buffer[1024];
    return getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 &&
           found != nullptr && absolute(entry.pw_dir) &&
           formatPath(path, size, "%s", entry.pw_dir);
}

// The user's state folder ($XDG_STATE_HOME, else ~/.local/state), which
// exists whether or not the user is logged in and which only the user can
// write to.
bool inStateFolder(char *path, size_t size) {
    char state[192];
    const char *xdgState = getenv("XDG_STATE_HOME");
    if (absolute(xdgState)) {
        if (!formatPath(state, sizeof state, "%s", xdgState) ||
            !ownDirectory(state, true, true)) {
            return false;
        }
    } else {
        char home[192];
        if (!homeFolder(home, sizeof home) || !ownDirectory(home, false, true) ||
            !formatPath(state, sizeof state, "%s/.local", home) ||
            !ownDirectory(state, true, false) ||
            !formatPath(state, sizeof state, "%s/.local/state", home) ||
            !ownDirectory(state, true, false)) {
            return false;
        }
    }
    return formatPath(path, size, "%s/TavMtlComm", state) && makePrivateDirectory(path);
}

} // namespace

// The folder is the first of these that is the user's own and that no
// other user can create first: the runtime directory the environment
// names, the system's runtime directory of the user, the user's state
// folder. A folder in /tmp, which anyone can plant in advance, is the last
// resort and is refused when someone else got there first.
bool lockDirectory(char *path, size_t size) {
    return inRuntimeDirectory(path, size) || inSystemRuntimeDirectory(path, size) ||
           inStateFolder(path, size) ||
           (formatPath(path, size, "%s/TavMtlComm-%lu", lockFallbackRoot,
                       (unsigned long)getuid()) &&
            makePrivateDirectory(path));
}

bool lockPath(const char *name, char (&path)[256]) {
    char directory[192];
    if (!lockDirectory(directory, sizeof directory)) {
        return false;
    }
    int n = snprintf(path, sizeof path, "%s/", directory);
    // Only plain characters of the name reach the file system.
    for (const char *c = name; *c != '\0' && n < (int)sizeof path - 8; ++c) {
        bool plain = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') ||
                     (*c >= '0' && *c <= '9') || *c == '_' || *c == '-';
        path[n++] = plain ? *c : '_';
    }
    snprintf(path + n, sizeof path - n, ".lock.d");
    return true;
}

} // namespace backend

const char *runtimeDirectoryRoot = "/run/user";
const char *lockFallbackRoot = "/tmp";

} // namespace platform
} // namespace tavms
