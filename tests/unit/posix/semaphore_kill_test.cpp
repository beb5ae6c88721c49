// A process that dies while it holds the request semaphore must not leave
// it taken: the next process gets it as soon as the holder is gone.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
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

// A holder killed while nobody waits: the next process to wait must find
// the semaphore free instead of waiting for a release that never comes.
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
