// A process forked while an access object exists must still queue behind
// its parent for the request semaphore: the child inherits the object, not
// the parent's hold on the lock.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "access_test.h"
#include "platform/platform.h"
#include "session.h"

using TAV::MTL::TavMsAccessTest;
namespace p = tavms::platform;

namespace {

// Forks a child that, once told to go, takes the object's semaphore, writes
// 'T' on a pipe, releases it and exits.
pid_t forkTaker(TAV::MTL::TavMsAccess &access, int &goPipe, int &takenPipe) {
    int fds[2], go[2];
    if (pipe(fds) != 0 || pipe(go) != 0) {
        return -1;
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        close(go[1]);
        char byte = 0;
        if (read(go[0], &byte, 1) != 1) {
            _exit(5);
        }
        void *semaphore = TavMsAccessTest::semaphore(access);
        if (p::sys.semaphoreWait(semaphore) != 0) {
            _exit(3);
        }
        const char taken = 'T';
        const bool told = write(fds[1], &taken, 1) == 1;
        p::sys.semaphoreRelease(semaphore);
        _exit(told ? 0 : 4);
    }
    close(fds[1]);
    close(go[0]);
    goPipe = go[1];
    takenPipe = fds[0];
    return pid;
}

bool takenWithin(int fd, int ms) {
    struct pollfd wait = {fd, POLLIN, 0};
    char taken = 0;
    return poll(&wait, 1, ms) == 1 && read(fd, &taken, 1) == 1 && taken == 'T';
}

} // namespace

// The parent takes the semaphore after the fork, or holds it when it forks
// (on the forking thread or on another one); in every case the child waits
// until the parent releases it.
TEST(SemaphoreFork, ChildOfALiveObjectWaitsForItsParent) {
    enum Holder { kAfterFork, kForkingThread, kOtherThread };
    const struct {
        Holder holder;
        const char *name;
    } cases[] = {{kAfterFork, "taken after the fork"},
                 {kForkingThread, "held by the forking thread"},
                 {kOtherThread, "held by another thread"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TAV::MTL::TavMsAccess access(tavtest::testGuid());
        void *semaphore = TavMsAccessTest::semaphore(access);
        ASSERT_NE(semaphore, nullptr);
        if (c.holder == kOtherThread) {
            // The holder has ended before the fork, still holding: a thread
            // the child does not have.
            std::thread holder([&] { EXPECT_EQ(p::sys.semaphoreWait(semaphore), 0); });
            holder.join();
        } else if (c.holder == kForkingThread) {
            ASSERT_EQ(p::sys.semaphoreWait(semaphore), 0);
        }
        int goPipe = -1, takenPipe = -1;
        const pid_t child = forkTaker(access, goPipe, takenPipe);
        ASSERT_GT(child, 0);
        if (c.holder == kAfterFork) {
            EXPECT_EQ(p::sys.semaphoreWait(semaphore), 0);
        }
        const char go = 'G';
        EXPECT_EQ(write(goPipe, &go, 1), 1);
        close(goPipe);
        EXPECT_FALSE(takenWithin(takenPipe, 400)) << "parent and child held it at once";
        EXPECT_EQ(p::sys.semaphoreRelease(semaphore), 0);
        const bool taken = takenWithin(takenPipe, 5000);
        EXPECT_TRUE(taken) << "the child never got the semaphore";
        close(takenPipe);
        if (!taken) {
            kill(child, SIGKILL);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        if (taken) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
    }
}

// A holder killed mid-request must not leave the semaphore taken, also when
// it had forked a child that never uses the library and lives on: the
// child must not keep the holder's lock alive through the file it
// inherited.
TEST(SemaphoreFork, ForkedChildDoesNotKeepAKilledHoldersLock) {
    TAV::MTL::TavMsAccess access(tavtest::testGuid());
    void *semaphore = TavMsAccessTest::semaphore(access);
    ASSERT_NE(semaphore, nullptr);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        close(ready[0]);
        if (p::sys.semaphoreWait(semaphore) != 0) {
            _exit(3);
        }
        if (fork() == 0) {
            // Outlives the holder without touching the library; tells the
            // test its pid once the holder has the semaphore.
            const pid_t self = getpid();
            if (write(ready[1], &self, sizeof self) != sizeof self) {
                _exit(4);
            }
            sleep(60);
            _exit(0);
        }
        pause();
        _exit(0);
    }
    ASSERT_GT(holder, 0);
    close(ready[1]);
    struct pollfd wait = {ready[0], POLLIN, 0};
    pid_t grandchild = -1;
    const bool told = poll(&wait, 1, 10000) == 1 &&
                      read(ready[0], &grandchild, sizeof grandchild) == sizeof grandchild;
    close(ready[0]);
    kill(holder, SIGKILL);
    int status = 0;
    EXPECT_EQ(waitpid(holder, &status, 0), holder);
    ASSERT_TRUE(told) << "the holder never took the semaphore and forked";

    std::future<int> taken = std::async(std::launch::async,
                                        [&] { return p::sys.semaphoreWait(semaphore); });
    const bool inTime =
        taken.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // Ending the grandchild closes whatever it still has open, so that the
    // wait ends either way.
    kill(grandchild, SIGKILL);
    EXPECT_TRUE(inTime) << "the forked child kept the killed holder's lock";
    EXPECT_EQ(taken.get(), 0);
    EXPECT_EQ(p::sys.semaphoreRelease(semaphore), 0);
}

namespace {

// `threads` threads that each take the semaphore `rounds` times and, while
// holding it, add one to `counter` in two steps (a read, a pause, a write):
// two holders at once lose an addition.
void countUnderSemaphore(void *semaphore, int threads, int rounds, long *counter) {
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([=] {
            for (int i = 0; i < rounds; ++i) {
                if (p::sys.semaphoreWait(semaphore) != 0) {
                    return;
                }
                const long seen = __atomic_load_n(counter, __ATOMIC_RELAXED);
                if (i % 16 == 0) {
                    std::this_thread::yield();
                }
                __atomic_store_n(counter, seen + 1, __ATOMIC_RELAXED);
                p::sys.semaphoreRelease(semaphore);
            }
        });
    }
    for (std::thread &worker : workers) {
        worker.join();
    }
}

} // namespace

// Threads of a process and of its forked child take the semaphore over and
// over at once: at no time may two of them hold it, and every wait ends.
TEST(SemaphoreFork, ThreadsOfParentAndChildNeverHoldItAtOnce) {
    constexpr int kThreads = 4, kRounds = 1500;
    std::random_device random;
    const std::string name = "TavMtlCommCount-" + std::to_string(random());
    void *semaphore = p::sys.semaphoreOpen(name.c_str());
    ASSERT_NE(semaphore, nullptr);
    void *shared = mmap(nullptr, sizeof(long), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    long *counter = static_cast<long *>(shared);
    *counter = 0;
    const pid_t child = fork();
    if (child == 0) {
        countUnderSemaphore(semaphore, kThreads, kRounds, counter);
        _exit(0);
    }
    ASSERT_GT(child, 0);
    std::future<void> mine = std::async(std::launch::async, [&] {
        countUnderSemaphore(semaphore, kThreads, kRounds, counter);
    });
    const bool finished = mine.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
    if (!finished) {
        kill(child, SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(finished) << "a wait never ended";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(*counter, 2L * kThreads * kRounds) << "two holders at once";
    munmap(shared, sizeof(long));
    p::sys.semaphoreClose(semaphore);
}
