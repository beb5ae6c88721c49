// The request semaphore on POSIX.
//
// Windows gives every process that opens a named semaphore the same kernel
// object. Here a lock file stands for the name across processes, and the
// semaphore is a word in a shared mapping of that file: 0 while free, else
// the token of the process that holds it, with a bit that says someone
// sleeps on it. Taking a free semaphore and releasing one nobody waits for
// is then one atomic operation each, no system call; waiters sleep on the
// word with a futex, which works across processes on a shared file mapping.
//
// The word belongs to a process, not to a thread: one thread may take it
// and another release it, as with a Windows semaphore, and a thread that
// ends while its process holds it leaves it held. So that a holder killed
// mid-request never leaves it taken, every process holds an open-file-
// description lock on one byte of the file named by its token, for as long
// as it has the file open. The kernel drops that lock when the process
// dies; a waiter that finds the holder's byte unlocked takes the word over.
// The byte lock also keeps two live processes from picking one token.
//
// Within one process a gate (gate.h) lets one thread at a time hold the
// name, so at most one thread per process waits on the word; the count is
// then 1 across all objects and processes.
//
// The last handle of a process removes the lock file when nobody holds it,
// so names leave nothing behind: it takes the word, marks the file removed,
// unlinks it and wakes every waiter. A process that then takes the word of
// a file marked removed lets it go and takes the word of the name's new
// file instead.
//
// A child made by fork shares its parent's open lock files, and with them
// the parent's byte locks. So a child never uses an inherited file: the
// fork handler closes its copies at once (a copy kept open would keep the
// parent's byte lock, and so its hold, alive after the parent dies, for as
// long as the child lives) and unmaps them, and the child opens the lock
// file anew, with a token of its own, the first time it waits. A child
// forked while its parent holds the word finds it held by a live process
// and queues. The fork handlers also hand the child its in-process state as
// it would be without the parent's other threads: the gate is open.
#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <pwd.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "platform/backend.h"
#include "platform/posix/gate.h"
#include "platform/posix/paths.h"

namespace tavms {
namespace platform {
namespace backend {
namespace {

// The start of the lock file, mapped shared by every process that has it
// open. A new file reads all zeros: free, not removed.
struct LockPage {
    uint32_t word;     // 0 free, else the holder's token | kSleepers
    uint32_t removed;  // set, under the word, before the file is unlinked
    TurnBook book;     // when releases wake sleepers and hand over turns
};

constexpr uint32_t kSleepers = 0x80000000u;
// The word of a semaphore handed over by a release to the first process
// that has slept on it to claim; no process has it as its token.
constexpr uint32_t kHandedOver = 0x7FFFFFFFu;

constexpr off_t kPageSize = 4096;
// The byte that tells whether the process of token t lives is at
// kTokenBytes + t, far beyond the page, where no one reads or writes.
constexpr off_t kTokenBytes = off_t(1) << 32;
// How often a sleeper looks whether the holder still lives: a holder that
// dies wakes nobody.
constexpr int64_t kHolderCheckNs = 100 * 1000 * 1000;

struct SharedSemaphore {
    char name[128];
    char path[256];
    int opens;
    int lockFd;       // -1 in a forked child until it first waits
    LockPage *page;   // null exactly when lockFd is -1
    uint32_t token;   // this process's token on the open file
    Gate gate;        // held by the thread of this process that holds the name
    SharedSemaphore *next;
};

struct Handle {
    SharedSemaphore *shared;
};

pthread_mutex_t registryLock = PTHREAD_MUTEX_INITIALIZER;
SharedSemaphore *registry = nullptr;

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

// The lock files live in a folder of the user's own that no other user can
// create first, the first of: the runtime directory the environment names,
// the system's runtime directory of the user, the user's state folder. A
// folder in /tmp, which anyone can plant in advance, is the last resort
// and is refused when someone else got there first.
bool lockDirectory(char *path, size_t size) {
    return inRuntimeDirectory(path, size) || inSystemRuntimeDirectory(path, size) ||
           inStateFolder(path, size) ||
           (formatPath(path, size, "%s/TavMtlComm-%lu", lockFallbackRoot,
                       (unsigned long)getuid()) &&
            makePrivateDirectory(path));
}

// The lock file of `name`; false when its directory is not safe to use.
bool lockPath(const char *name, char (&path)[256]) {
    char directory[192];
    if (!lockDirectory(directory, sizeof directory)) {
        return false;
    }
    int n = snprintf(path, sizeof path, "%s/", directory);
    // Only plain characters of the name reach the file system.
    for (const char *c = name; *c != '\0' && n < (int)sizeof path - 6; ++c) {
        bool plain = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') ||
                     (*c >= '0' && *c <= '9') || *c == '_' || *c == '-';
        path[n++] = plain ? *c : '_';
    }
    snprintf(path + n, sizeof path - n, ".lock");
    return true;
}

int openLockFile(const char *path) {
    return open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// The futex of the word, shared between processes (not FUTEX_PRIVATE).
long futex(uint32_t *word, int operation, uint32_t value, const timespec *timeout) {
    return syscall(SYS_futex, word, operation, value, timeout, nullptr, 0);
}

uint32_t loadWord(const LockPage *page) {
    return __atomic_load_n(&page->word, __ATOMIC_ACQUIRE);
}

bool replaceWord(LockPage *page, uint32_t expected, uint32_t desired) {
    return __atomic_compare_exchange_n(&page->word, &expected, desired, false,
                                       __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}

// An open-file-description lock on the byte of `token`: F_SETLK takes it,
// F_GETLK asks whether another open file holds it.
bool tokenByte(int fd, int command, uint32_t token, struct flock &byte) {
    memset(&byte, 0, sizeof byte);
    byte.l_type = F_WRLCK;
    byte.l_whence = SEEK_SET;
    byte.l_start = kTokenBytes + off_t(token);
    byte.l_len = 1;
    return fcntl(fd, command, &byte) == 0;
}

// Whether the process of `token` still has the file open, and so lives.
// When the question cannot be asked, the holder is taken to live: waiting
// longer is safe, taking a held semaphore is not.
bool tokenAlive(int fd, uint32_t token) {
    struct flock byte;
    return !tokenByte(fd, F_OFD_GETLK, token, byte) || byte.l_type != F_UNLCK;
}

uint32_t randomToken() {
    uint32_t token = 0;
    if (getrandom(&token, sizeof token, 0) != sizeof token) {
        token = uint32_t(getpid()) ^ uint32_t(time(nullptr));
    }
    return token & ~kSleepers;
}

// Picks a token that no other live process holds on this file and locks
// its byte; false when no byte lock can be had.
bool claimToken(int fd, uint32_t &token) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        token = randomToken();
        struct flock byte;
        if (token != 0 && token != kHandedOver && tokenByte(fd, F_OFD_SETLK, token, byte)) {
            return true;
        }
        if (errno != EAGAIN && errno != EACCES && token != 0 && token != kHandedOver) {
            return false;
        }
    }
    return false;
}

// The page of a lock file, made as large as the page when it is new: a
// file grown by ftruncate reads zeros, the free state, and growing a file
// that another process has grown already changes nothing.
LockPage *mapLockPage(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || (st.st_size < kPageSize && ftruncate(fd, kPageSize) != 0)) {
        return nullptr;
    }
    void *page = mmap(nullptr, size_t(kPageSize), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return page == MAP_FAILED ? nullptr : static_cast<LockPage *>(page);
}

// Opens the lock file at the name's path for this process: mapped, with a
// token of its own.
bool openLock(SharedSemaphore *s) {
    int fd = openLockFile(s->path);
    if (fd < 0) {
        return false;
    }
    LockPage *page = mapLockPage(fd);
    uint32_t token = 0;
    if (page == nullptr || !claimToken(fd, token)) {
        if (page != nullptr) {
            munmap(page, size_t(kPageSize));
        }
        close(fd);
        return false;
    }
    s->lockFd = fd;
    s->page = page;
    s->token = token;
    return true;
}

void closeLock(SharedSemaphore *s) {
    if (s->page != nullptr) {
        munmap(s->page, size_t(kPageSize));
        s->page = nullptr;
    }
    if (s->lockFd >= 0) {
        close(s->lockFd);
        s->lockFd = -1;
    }
}

SharedSemaphore *findShared(const char *name) {
    for (SharedSemaphore *s = registry; s != nullptr; s = s->next) {
        if (strcmp(s->name, name) == 0) {
            return s;
        }
    }
    return nullptr;
}

SharedSemaphore *createShared(const char *name) {
    if (strlen(name) >= sizeof(SharedSemaphore::name)) {
        return nullptr;
    }
    SharedSemaphore *s =
        static_cast<SharedSemaphore *>(malloc(sizeof(SharedSemaphore)));
    if (s == nullptr) {
        return nullptr;
    }
    snprintf(s->name, sizeof s->name, "%s", name);
    if (!lockPath(name, s->path) || !openLock(s)) {
        free(s);
        return nullptr;
    }
    s->opens = 0;
    gateReset(s->gate);
    s->next = registry;
    registry = s;
    return s;
}

void wakeWord(LockPage *page, uint32_t count) {
    futex(&page->word, FUTEX_WAKE, count, nullptr);
}

// Lets the word go, waking every sleeper, when the file is being left for
// a new one.
void releaseWordToAll(LockPage *page) {
    __atomic_store_n(&page->word, 0u, __ATOMIC_RELEASE);
    wakeWord(page, uint32_t(INT32_MAX));
}

// Lets the word go: handed over to a sleeper when one has waited longer
// than a turn and the turn is over, else free, with a sleeper woken when
// one is due (gate.h has the rules).
void releaseWord(LockPage *page) {
    TurnBook &book = page->book;
    if (__atomic_load_n(&book.turnWanted, __ATOMIC_RELAXED) != 0 && turnOver(book)) {
        __atomic_store_n(&page->word, kHandedOver | kSleepers, __ATOMIC_RELEASE);
        noteWakeSent(book);
        wakeWord(page, 1);
        return;
    }
    const uint32_t was = __atomic_exchange_n(&page->word, 0u, __ATOMIC_RELEASE);
    if ((was & kSleepers) != 0 && wakeDue(book)) {
        noteWakeSent(book);
        wakeWord(page, 1);
    }
}

// Removes the lock file when no process holds it. The word is taken while
// the file is marked and unlinked, so whoever takes it later sees the mark.
void removeIfFree(SharedSemaphore *s) {
    if (!replaceWord(s->page, 0, s->token)) {
        return;
    }
    __atomic_store_n(&s->page->removed, 1u, __ATOMIC_RELAXED);
    unlink(s->path);
    releaseWordToAll(s->page);
}

void destroyShared(SharedSemaphore *s) {
    for (SharedSemaphore **p = &registry; *p != nullptr; p = &(*p)->next) {
        if (*p == s) {
            *p = s->next;
            break;
        }
    }
    if (s->page != nullptr) {
        removeIfFree(s);
    }
    closeLock(s);
    free(s);
}

// Sleeps while the word still reads `seen`, at most a nap; true when a
// release woke this process.
bool napOnWord(LockPage *page, uint32_t seen) {
    const timespec limit = {0, long(kNapNs)};
    return futex(&page->word, FUTEX_WAIT, seen, &limit) == 0;
}

// Whether this process may take the word it found reading `holder`: free,
// handed over (to a process that has slept on it), left by a dead process
// that had this process's token (this process does not hold it), or held
// by a process found dead.
bool mayTake(SharedSemaphore *s, uint32_t holder, bool slept, bool checkHolder) {
    if (holder == kHandedOver) {
        return slept;
    }
    return holder == 0 || holder == s->token ||
           (checkHolder && !tokenAlive(s->lockFd, holder));
}

// Takes the word of the open file. Free: one compare-and-swap. Held: the
// caller marks itself a sleeper and naps until woken or the nap is over,
// checking now and then whether the holder still lives; a dead holder's
// word is taken over. Taken after a sleep, the word keeps the sleeper bit,
// as other sleepers may remain.
void takeWord(SharedSemaphore *s) {
    LockPage *page = s->page;
    if (replaceWord(page, 0, s->token)) {
        return;
    }
    const int64_t since = monotonicNs();
    int64_t lastCheck = since - kHolderCheckNs;
    bool slept = false, woken = false;
    for (;;) {
        const uint32_t seen = loadWord(page);
        const uint32_t holder = seen & ~kSleepers;
        const int64_t now = monotonicNs();
        const bool checkHolder = now - lastCheck >= kHolderCheckNs;
        if (mayTake(s, holder, slept, checkHolder)) {
            if (!replaceWord(page, seen, s->token | kSleepers)) {
                continue;
            }
            if (holder == kHandedOver) {
                noteTurnStart(page->book);
            }
            break;
        }
        if (checkHolder && holder != kHandedOver) {
            lastCheck = now;
        }
        if (slept && holder != kHandedOver && now - since >= kTurnNs) {
            __atomic_store_n(&page->book.turnWanted, 1u, __ATOMIC_RELAXED);
        }
        if ((seen & kSleepers) == 0 && !replaceWord(page, seen, seen | kSleepers)) {
            continue;
        }
        if (woken) {
            noteWakeOutcome(page->book, true);
        }
        woken = napOnWord(page, seen | kSleepers);
        slept = true;
    }
    if (woken) {
        noteWakeOutcome(page->book, false);
    }
}

// Whether the open lock file still has a name. The library marks a file it
// removes, but one removed by hand, or by a cleaner of old files as /tmp
// may have, shows only in its link count; a newcomer would make the name's
// new file and hold its word beside a holder of the old one. When the
// question cannot be asked, the file is taken to be named, as it almost
// always is.
bool stillNamed(int fd) {
    struct stat st;
    return fstat(fd, &st) != 0 || st.st_nlink > 0;
}

// Takes the word of the name's current lock file, following the name when
// another process (or anyone) removed the file this process had open. The caller
// holds the gate, so no other thread of this process uses the
// lock file meanwhile.
int lockName(SharedSemaphore *s) {
    if (s->page == nullptr && !openLock(s)) {
        return -1;
    }
    for (;;) {
        takeWord(s);
        if (__atomic_load_n(&s->page->removed, __ATOMIC_RELAXED) == 0 &&
            stillNamed(s->lockFd)) {
            return 0;
        }
        releaseWordToAll(s->page);
        closeLock(s);
        if (!openLock(s)) {
            return -1;  // opened anew at the next wait
        }
    }
}

// Around a fork the registry is locked, so the child gets it in a
// consistent state.
void beforeFork() { pthread_mutex_lock(&registryLock); }

void afterForkInParent() { pthread_mutex_unlock(&registryLock); }

// The child has one thread: the parent's holder and waiters are not in it.
// Closing the child's copy of a lock file leaves the parent's byte lock
// alone: the parent still has the file open.
void afterForkInChild() {
    for (SharedSemaphore *s = registry; s != nullptr; s = s->next) {
        gateReset(s->gate);
        closeLock(s);
    }
    pthread_mutex_unlock(&registryLock);
}

pthread_once_t forkHandlersOnce = PTHREAD_ONCE_INIT;

void installForkHandlers() {
    pthread_atfork(beforeFork, afterForkInParent, afterForkInChild);
}

} // namespace

void *semaphoreOpen(const char *name) {
    Handle *handle = static_cast<Handle *>(malloc(sizeof(Handle)));
    if (handle == nullptr) {
        return nullptr;
    }
    pthread_once(&forkHandlersOnce, installForkHandlers);
    pthread_mutex_lock(&registryLock);
    SharedSemaphore *s = findShared(name);
    if (s == nullptr) {
        s = createShared(name);
    }
    if (s != nullptr) {
        ++s->opens;
    }
    pthread_mutex_unlock(&registryLock);
    if (s == nullptr) {
        free(handle);
        return nullptr;
    }
    handle->shared = s;
    return handle;
}

int semaphoreWait(void *semaphore) {
    SharedSemaphore *s = static_cast<Handle *>(semaphore)->shared;
    gateEnter(s->gate);
    // Other processes are waited for with the gate held, so that threads of
    // this process queue on the gate meanwhile.
    if (lockName(s) == 0) {
        return 0;
    }
    gateOpen(s->gate);
    return -1;
}

int semaphoreRelease(void *semaphore) {
    SharedSemaphore *s = static_cast<Handle *>(semaphore)->shared;
    // Like a Windows semaphore at its maximum count, one not taken cannot
    // be released.
    if (!gateBeginRelease(s->gate)) {
        return -1;
    }
    releaseWord(s->page);
    gateOpen(s->gate);
    return 0;
}

void semaphoreClose(void *semaphore) {
    Handle *handle = static_cast<Handle *>(semaphore);
    pthread_mutex_lock(&registryLock);
    if (--handle->shared->opens == 0) {
        destroyShared(handle->shared);
    }
    pthread_mutex_unlock(&registryLock);
    free(handle);
}

} // namespace backend

const char *runtimeDirectoryRoot = "/run/user";
const char *lockFallbackRoot = "/tmp";

} // namespace platform
} // namespace tavms
