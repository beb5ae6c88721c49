// The lock behind the request semaphore lives in the user's lock folder,
// where anything may happen to it: removed by hand or by a cleaner,
// replaced, damaged, truncated, on a full file system, in a folder turned
// read-only. None of it may let two processes hold the semaphore at once,
// or make a wait spin, hang or crash; at worst one wait fails and a later
// one works.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace p = tavms::platform;
namespace fs = std::filesystem;

namespace {

std::string uniqueName() {
    std::random_device random;
    return "TavMtlCommFiles-" + std::to_string(random()) + "-" + std::to_string(random());
}

// The lock folder of this process (and the holders it starts), under the
// private runtime folder the test's entry point gave it.
std::string lockFolder() { return std::string(getenv("XDG_RUNTIME_DIR")) + "/TavMtlComm"; }
std::string lockOf(const std::string &name) { return lockFolder() + "/" + name + ".lock.d"; }

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// The semaphore holder program beside this test, with `arguments`.
pid_t spawnHolder(const std::vector<std::string> &arguments) {
    char self[4096] = {0};
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir(self, n > 0 ? size_t(n) : 0);
    std::string path = dir.substr(0, dir.find_last_of('/') + 1) + TAVMTL_SEMAPHORE_HOLDER;
    std::vector<char *> argv{const_cast<char *>(path.c_str())};
    for (const std::string &argument : arguments) {
        argv.push_back(const_cast<char *>(argument.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    return posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ) == 0 ? pid
                                                                                        : -1;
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

void writeFile(const std::string &path, size_t size) {
    std::vector<char> bytes(size);
    std::mt19937 random(7);
    for (char &byte : bytes) {
        byte = char(random());
    }
    FILE *file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr) << path;
    if (size > 0) {
        ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
    }
    fclose(file);
}

// Takes `semaphore` here, then starts a newcomer process on `name`, which
// must wait until this process releases it and only then take it.
void expectNewcomerQueuesBehind(void *semaphore, const std::string &name) {
    const std::string ready = lockFolder() + "/../" + name + ".ready";
    ASSERT_EQ(p::sys.semaphoreWait(semaphore), 0);
    pid_t newcomer = spawnHolder({name, "0", ready});
    ASSERT_GT(newcomer, 0);
    EXPECT_FALSE(appearsWithin(ready, 400)) << "two holders at once";
    EXPECT_EQ(p::sys.semaphoreRelease(semaphore), 0);
    EXPECT_TRUE(appearsWithin(ready, 10000));
    EXPECT_EQ(exitOf(newcomer), 0);
    remove(ready.c_str());
}

// A name whose lock folder exists, as after the first open of any name.
std::string nameWithFolder() {
    const std::string name = uniqueName();
    void *semaphore = p::sys.semaphoreOpen(name.c_str());
    EXPECT_NE(semaphore, nullptr);
    p::sys.semaphoreClose(semaphore);
    fs::remove_all(lockOf(name));
    return name;
}

} // namespace

// Someone removes or replaces the lock while this process has the name
// open: a newcomer makes or opens what is now at the path, and this
// process, taking the semaphore afterwards, must hold that, not the lock it
// had open.
TEST(SemaphoreFiles, ALockRemovedOrReplacedByHandIsFollowed) {
    struct Case {
        const char *what;
        std::function<void(const std::string &lock)> damage;
    };
    const Case cases[] = {
        {"removed", [](const std::string &lock) { fs::remove_all(lock); }},
        {"replaced by an empty folder",
         [](const std::string &lock) {
             fs::remove_all(lock);
             fs::create_directory(lock);
         }},
        {"replaced by a file of garbage",
         [](const std::string &lock) {
             fs::remove_all(lock);
             writeFile(lock, 4);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = uniqueName();
        void *semaphore = p::sys.semaphoreOpen(name.c_str());
        ASSERT_NE(semaphore, nullptr);
        c.damage(lockOf(name));
        expectNewcomerQueuesBehind(semaphore, name);
        p::sys.semaphoreClose(semaphore);
    }
}

// Whatever is found at the lock's path when a process first opens it, the
// semaphore still excludes, or, where the path cannot be a lock, the wait
// fails at once and works again once the path is fixed.
TEST(SemaphoreFiles, WhateverIsAtThePathNeverLetsTwoHoldItOrHangs) {
    struct Case {
        const char *what;
        std::function<void(const std::string &lock)> damage;
        bool excludes;  // false: the wait fails until `repair`
        std::function<void(const std::string &lock)> repair;
    };
    const auto none = [](const std::string &) {};
    const auto removeIt = [](const std::string &lock) { fs::remove_all(lock); };
    const Case cases[] = {
        {"4 bytes of garbage", [](const std::string &l) { writeFile(l, 4); }, true, none},
        {"an empty file", [](const std::string &l) { writeFile(l, 0); }, true, none},
        {"a 1 MiB file of garbage", [](const std::string &l) { writeFile(l, 1 << 20); }, true,
         none},
        {"a read-only file",
         [](const std::string &l) {
             writeFile(l, 16);
             chmod(l.c_str(), 0400);
         },
         true, none},
        {"a folder whose queue is a file",
         [](const std::string &l) {
             fs::create_directory(l);
             writeFile(l + "/queue", 3);
         },
         true, none},
        {"a folder no one may write to",
         [](const std::string &l) {
             fs::create_directory(l);
             chmod(l.c_str(), 0500);
         },
         true, [](const std::string &l) { chmod(l.c_str(), 0700); }},
        {"a FIFO", [](const std::string &l) { mkfifo(l.c_str(), 0600); }, false, removeIt},
        {"a link", [](const std::string &l) { ASSERT_EQ(symlink("/tmp", l.c_str()), 0); }, false,
         removeIt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = nameWithFolder();
        c.damage(lockOf(name));
        void *semaphore = p::sys.semaphoreOpen(name.c_str());
        ASSERT_NE(semaphore, nullptr);
        if (!c.excludes) {
            EXPECT_EQ(p::sys.semaphoreWait(semaphore), -1);
            c.repair(lockOf(name));
        }
        expectNewcomerQueuesBehind(semaphore, name);
        p::sys.semaphoreClose(semaphore);
        c.repair(lockOf(name));
    }
}

// A lock folder turned read-only before the name's lock exists: the wait
// fails, without spinning, and the first wait after the folder is writable
// again makes the lock and works.
TEST(SemaphoreFiles, AReadOnlyFolderFailsTheWaitUntilItIsWritable) {
    if (geteuid() == 0) {
        GTEST_SKIP() << "root writes to read-only folders";
    }
    const std::string name = nameWithFolder();
    void *semaphore = p::sys.semaphoreOpen(name.c_str());
    ASSERT_NE(semaphore, nullptr);
    fs::remove_all(lockOf(name));
    chmod(lockFolder().c_str(), 0500);
    EXPECT_EQ(p::sys.semaphoreWait(semaphore), -1);
    chmod(lockFolder().c_str(), 0700);
    expectNewcomerQueuesBehind(semaphore, name);
    p::sys.semaphoreClose(semaphore);
}

// A lock that is a plain file (as older versions made it) may be
// truncated or written over while it is held: nothing of it is mapped or
// read, so the holder lives and the next one still queues behind it.
TEST(SemaphoreFiles, AFileLockTruncatedOrOverwrittenWhileHeldStillExcludes) {
    const std::string name = nameWithFolder();
    writeFile(lockOf(name), 4096);
    void *semaphore = p::sys.semaphoreOpen(name.c_str());
    ASSERT_NE(semaphore, nullptr);
    ASSERT_EQ(p::sys.semaphoreWait(semaphore), 0);
    ASSERT_EQ(truncate(lockOf(name).c_str(), 0), 0);
    writeFile(lockOf(name) + ".new", 1 << 20);
    ASSERT_EQ(truncate(lockOf(name).c_str(), 1 << 20), 0);
    ASSERT_EQ(p::sys.semaphoreRelease(semaphore), 0);
    expectNewcomerQueuesBehind(semaphore, name);
    p::sys.semaphoreClose(semaphore);
    remove((lockOf(name) + ".new").c_str());
}

namespace {

// In a child of its own mount namespace: a lock folder on a tmpfs of 64 KiB
// that is filled up, before (`lockFirst`) or after the lock is made. 0 when
// the semaphore works there (at once, or once space is freed); 77 when no
// tmpfs can be mounted here.
int onAFullFileSystem(bool lockFirst) {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return 77;
    }
    std::string root = std::string(getenv("XDG_RUNTIME_DIR")) + "/full-XXXXXX";
    if (mkdtemp(&root[0]) == nullptr ||
        mount("tmpfs", root.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
        return 77;
    }
    setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
    const std::string name = uniqueName();
    void *semaphore = p::sys.semaphoreOpen(name.c_str());
    if (semaphore == nullptr) {
        return 3;
    }
    if (!lockFirst) {
        fs::remove_all(lockOf(name));
    }
    const std::string filler = root + "/filler";
    FILE *file = fopen(filler.c_str(), "wb");
    char block[4096] = {1};
    while (file != nullptr && fwrite(block, 1, sizeof block, file) == sizeof block &&
           fflush(file) == 0) {
    }
    if (file != nullptr) {
        fclose(file);
    }
    if (p::sys.semaphoreWait(semaphore) != 0) {
        remove(filler.c_str());
        if (p::sys.semaphoreWait(semaphore) != 0) {
            return 4;
        }
    }
    return p::sys.semaphoreRelease(semaphore) == 0 ? 0 : 6;
}

} // namespace

TEST(SemaphoreFiles, AFullFileSystemNeverKillsAWait) {
    for (bool lockFirst : {true, false}) {
        SCOPED_TRACE(lockFirst ? "lock made before the disk filled" : "lock made after");
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            _exit(onAFullFileSystem(lockFirst));
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
        if (WEXITSTATUS(status) == 77) {
            GTEST_SKIP() << "no tmpfs can be mounted in a mount namespace of its own here";
        }
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

namespace {

bool onDevNull(int fd) {
    struct stat st, null;
    return fstat(fd, &st) == 0 && stat("/dev/null", &null) == 0 && S_ISCHR(st.st_mode) &&
           st.st_rdev == null.st_rdev;
}

// In a child with 0, 1 and 2 closed, as a host may leave them: the lock
// would be opened as 0 and what the host prints would go to it. 0 when
// the semaphore works and leaves the three on /dev/null.
int withClosedStreams() {
    close(0);
    close(1);
    close(2);
    void *semaphore = p::sys.semaphoreOpen(uniqueName().c_str());
    if (semaphore == nullptr || p::sys.semaphoreWait(semaphore) != 0) {
        return 4;
    }
    const bool streamsOnNull = onDevNull(0) && onDevNull(1) && onDevNull(2);
    return p::sys.semaphoreRelease(semaphore) == 0 && streamsOnNull ? 0 : 8;
}

} // namespace

// A host that closed its standard streams: the lock is opened above them,
// which are left on /dev/null, so what the host prints goes nowhere.
TEST(SemaphoreFiles, NoDescriptorOfTheLockIsAStandardStream) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        _exit(withClosedStreams());
    }
    EXPECT_EQ(exitOf(child), 0) << "8: a standard stream was left on something else";
}

// Short-lived processes, eight at a time, take the semaphore again and
// again while a cleaner removes every file it finds in the lock folder,
// and every empty folder, as cleaners of old files do; no two may ever
// hold it at once (each holder makes one flag folder while it holds).
TEST(SemaphoreTorture, ShortLivedProcessesAndACleanerNeverOverlap) {
    const std::string name = nameWithFolder();
    const std::string flag = lockFolder() + "/../" + name + ".inside";
    std::atomic<bool> done{false};
    std::thread cleaner([&] {
        while (!done) {
            for (const std::string &path : {lockOf(name), lockOf(name) + "/queue"}) {
                unlink(path.c_str());
            }
            rmdir(lockOf(name).c_str());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    constexpr int kProcesses = 160, kAtOnce = 8;
    std::vector<pid_t> running;
    int overlaps = 0, failures = 0;
    const auto reap = [&](pid_t pid) {
        const int code = exitOf(pid);
        overlaps += code == 7;
        failures += code != 0 && code != 7;
    };
    for (int started = 0; started < kProcesses; ++started) {
        if (running.size() == kAtOnce) {
            reap(running.front());
            running.erase(running.begin());
        }
        const pid_t pid = spawnHolder({"--torture", name, "20", flag});
        ASSERT_GT(pid, 0);
        running.push_back(pid);
    }
    for (pid_t pid : running) {
        reap(pid);
    }
    done = true;
    cleaner.join();
    EXPECT_EQ(overlaps, 0) << "processes that found another holder inside";
    EXPECT_EQ(failures, 0);
}
