// A process that dies while it holds the request semaphore must not leave
// it taken: the next process gets it as soon as the holder is gone.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "platform/platform.h"

namespace p = tavms::platform;

namespace {

std::string uniqueName() {
    std::random_device random;
    return "TavMtlCommKill-" + std::to_string(random()) + "-" + std::to_string(random());
}

// A child process that takes the semaphore, says so on a pipe and then
// waits to be killed (a minute at most).
pid_t forkHolder(const std::string &name, int &readyPipe) {
    int fds[2];
    if (pipe(fds) != 0) {
        return -1;
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        void *semaphore = p::sys.semaphoreOpen(name.c_str());
        if (semaphore == nullptr || p::sys.semaphoreWait(semaphore) != 0) {
            _exit(3);
        }
        const char held = 'H';
        if (write(fds[1], &held, 1) != 1) {
            _exit(4);
        }
        sleep(60);
        _exit(0);
    }
    close(fds[1]);
    readyPipe = fds[0];
    return pid;
}

bool readyWithin(int fd, int ms) {
    struct pollfd wait = {fd, POLLIN, 0};
    char held = 0;
    return poll(&wait, 1, ms) == 1 && read(fd, &held, 1) == 1 && held == 'H';
}

// A thread of this process that waits for the semaphore. One still waiting
// at the end is left behind, holding its own share of what it uses.
class Waiter {
public:
    explicit Waiter(void *semaphore)
        : taken_(std::make_shared<std::atomic<bool>>(false)),
          thread_([semaphore, taken = taken_] {
              if (p::sys.semaphoreWait(semaphore) == 0) {
                  *taken = true;
              }
          }) {}
    ~Waiter() {
        if (*taken_) {
            thread_.join();
        } else {
            thread_.detach();
        }
    }
    bool taken() const { return *taken_; }
    bool takenWithin(int ms) const {
        for (int waited = 0; waited < ms && !*taken_; waited += 5) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return *taken_;
    }

private:
    std::shared_ptr<std::atomic<bool>> taken_;
    std::thread thread_;
};

} // namespace

TEST(SemaphoreKill, HolderKilledWithSigkillDoesNotBlockTheNextOne) {
    const std::string name = uniqueName();
    int readyPipe = -1;
    const pid_t holder = forkHolder(name, readyPipe);
    ASSERT_GT(holder, 0);
    const bool held = readyWithin(readyPipe, 5000);
    close(readyPipe);
    if (!held) {
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
        FAIL() << "the child never took the semaphore";
    }

    void *semaphore = p::sys.semaphoreOpen(name.c_str());
    ASSERT_NE(semaphore, nullptr);
    // A waiter left behind on failure keeps the handle: never closed then.
    Waiter waiter(semaphore);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(waiter.taken()) << "taken while the child held it";

    ASSERT_EQ(kill(holder, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    EXPECT_TRUE(WIFSIGNALED(status));

    ASSERT_TRUE(waiter.takenWithin(3000)) << "the killed holder still blocks the semaphore";
    EXPECT_EQ(p::sys.semaphoreRelease(semaphore), 0);
    p::sys.semaphoreClose(semaphore);
}

// A holder killed while nobody waits leaves the lock file marked as held
// by a process that is gone: the next process to wait must see that the
// holder is dead instead of waiting for a release that never comes.
TEST(SemaphoreKill, HolderKilledBeforeAnyoneWaitsLeavesItFree) {
    const std::string name = uniqueName();
    void *semaphore = p::sys.semaphoreOpen(name.c_str());
    ASSERT_NE(semaphore, nullptr);
    int readyPipe = -1;
    const pid_t holder = forkHolder(name, readyPipe);
    ASSERT_GT(holder, 0);
    const bool held = readyWithin(readyPipe, 5000);
    close(readyPipe);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    ASSERT_TRUE(held) << "the child never took the semaphore";

    Waiter waiter(semaphore);
    ASSERT_TRUE(waiter.takenWithin(3000)) << "the dead holder's mark still blocks the semaphore";
    EXPECT_EQ(p::sys.semaphoreRelease(semaphore), 0);
    p::sys.semaphoreClose(semaphore);
}

namespace {

// The tests that look for lock files give this process and the holders it
// starts a runtime directory of their own, made once per process.
const std::string &runtimeFolder() {
    // Never destroyed, so that the removal at exit can still read it.
    static const std::string *folder = [] {
        char path[] = "/tmp/TavMtlCommRun-XXXXXX";
        const std::string *made = new std::string(mkdtemp(path) != nullptr ? path : "");
        atexit([] {
            rmdir((runtimeFolder() + "/TavMtlComm").c_str());
            rmdir(runtimeFolder().c_str());
        });
        return made;
    }();
    return *folder;
}
void useOwnRuntimeFolder() { setenv("XDG_RUNTIME_DIR", runtimeFolder().c_str(), 1); }

std::string lockFileOf(const std::string &name) {
    return runtimeFolder() + "/TavMtlComm/" + name + ".lock";
}

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// The semaphore holder program beside this test: takes `name`, creates
// `ready`, holds for `holdMs` and releases.
pid_t spawnHolder(const std::string &name, int holdMs, const std::string &ready) {
    char self[4096] = {0};
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir(self, n > 0 ? size_t(n) : 0);
    std::string path = dir.substr(0, dir.find_last_of('/') + 1) + TAVMTL_SEMAPHORE_HOLDER;
    std::string hold = std::to_string(holdMs);
    char *argv[] = {const_cast<char *>(path.c_str()), const_cast<char *>(name.c_str()),
                    const_cast<char *>(hold.c_str()), const_cast<char *>(ready.c_str()),
                    nullptr};
    pid_t pid = -1;
    return posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) == 0 ? pid : -1;
}

bool appearsWithin(const std::string &path, int ms) {
    for (int waited = 0; waited < ms; waited += 5) {
        if (exists(path)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return exists(path);
}

int exitOf(pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

TEST(SemaphoreFiles, LastCloseOfANameRemovesItsLockFile) {
    useOwnRuntimeFolder();
    const std::string name = uniqueName();
    void *first = p::sys.semaphoreOpen(name.c_str());
    void *second = p::sys.semaphoreOpen(name.c_str());
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(exists(lockFileOf(name)));
    p::sys.semaphoreClose(first);
    EXPECT_TRUE(exists(lockFileOf(name))) << "removed while a handle is open";
    p::sys.semaphoreClose(second);
    EXPECT_FALSE(exists(lockFileOf(name)));
}

namespace {

// Takes `semaphore` here, then starts a newcomer process on `name`, which
// must wait until this process releases it and only then take it.
void expectNewcomerQueuesBehind(void *semaphore, const std::string &name,
                                const std::string &ready) {
    ASSERT_EQ(p::sys.semaphoreWait(semaphore), 0);
    pid_t newcomer = spawnHolder(name, 0, ready);
    ASSERT_GT(newcomer, 0);
    EXPECT_FALSE(appearsWithin(ready, 400)) << "two holders at once";
    EXPECT_EQ(p::sys.semaphoreRelease(semaphore), 0);
    EXPECT_TRUE(appearsWithin(ready, 5000));
    EXPECT_EQ(exitOf(newcomer), 0);
    remove(ready.c_str());
}

} // namespace

// This process keeps the name open while another process removes its lock
// file on the way out; taking the semaphore afterwards must still exclude a
// third process, which creates the name's file anew.
TEST(SemaphoreFiles, AWaiterWhoseLockFileWasRemovedStillExcludesNewcomers) {
    useOwnRuntimeFolder();
    const std::string name = uniqueName();
    const std::string readyA = "/tmp/" + name + ".a";
    const std::string readyC = "/tmp/" + name + ".c";
    void *semaphore = p::sys.semaphoreOpen(name.c_str());
    ASSERT_NE(semaphore, nullptr);

    pid_t a = spawnHolder(name, 50, readyA);
    ASSERT_GT(a, 0);
    ASSERT_EQ(exitOf(a), 0);
    ASSERT_FALSE(exists(lockFileOf(name))) << "the other process left its lock file";

    expectNewcomerQueuesBehind(semaphore, name, readyC);
    p::sys.semaphoreClose(semaphore);
    remove(readyA.c_str());
}

// Someone removes the lock file by hand (or a cleaner of old files does)
// while this process has the name open: a newcomer makes the name's file
// anew, and this process, taking the semaphore afterwards, must hold that
// file's lock, not the removed one's.
TEST(SemaphoreFiles, ALockFileRemovedByHandIsFollowed) {
    useOwnRuntimeFolder();
    const std::string name = uniqueName();
    const std::string ready = "/tmp/" + name + ".c";
    void *semaphore = p::sys.semaphoreOpen(name.c_str());
    ASSERT_NE(semaphore, nullptr);
    ASSERT_EQ(unlink(lockFileOf(name).c_str()), 0);

    expectNewcomerQueuesBehind(semaphore, name, ready);
    p::sys.semaphoreClose(semaphore);
}
