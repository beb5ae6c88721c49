// A process that dies while it holds the request semaphore must not leave
// it taken: the next process gets it as soon as the holder is gone.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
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
    auto taken = std::make_shared<std::atomic<bool>>(false);
    std::thread waiter([semaphore, taken] {
        if (p::sys.semaphoreWait(semaphore) == 0) {
            *taken = true;
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(*taken) << "taken while the child held it";

    ASSERT_EQ(kill(holder, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    EXPECT_TRUE(WIFSIGNALED(status));

    for (int i = 0; i < 600 && !*taken; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!*taken) {
        waiter.detach();
        FAIL() << "the killed holder still blocks the semaphore";
    }
    waiter.join();
    EXPECT_EQ(p::sys.semaphoreRelease(semaphore), 0);
    p::sys.semaphoreClose(semaphore);
}
