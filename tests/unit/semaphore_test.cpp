// The request semaphore: every object of every process that opens the same
// name shares one count, so a request waits while another one holds it.
#include <gtest/gtest.h>

#include <stdio.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "platform/platform.h"
#include "session.h"

using TAV::MTL::TavMsAccess;
using namespace tavtest;
namespace p = tavms::platform;
using Clock = std::chrono::steady_clock;

namespace {

// Runs `work` on a thread of its own. A thread that has not finished when
// the test ends is left behind, holding on to what `work` captured, rather
// than blocking the test.
class Background {
public:
    template <class Work>
    explicit Background(Work work)
        : done_(std::make_shared<std::atomic<bool>>(false)),
          thread_([done = done_, work] {
              work();
              *done = true;
          }) {}
    ~Background() {
        if (*done_) {
            thread_.join();
        } else {
            thread_.detach();
        }
    }
    bool finishedWithin(int ms) const {
        const auto until = Clock::now() + std::chrono::milliseconds(ms);
        while (!*done_ && Clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return *done_;
    }

private:
    std::shared_ptr<std::atomic<bool>> done_;
    std::thread thread_;
};

// A request that needs no server: on an object that is not connected it
// fails with code 16 right after taking the semaphore.
int plainRequest(TavMsAccess &access) {
    TAV::R01::App::_TavConfig config;
    int word = 0;
    int connectStatus = 0;
    TAV::ErrCode err{};
    access.getConfig(config, word, connectStatus, err);
    return err.code == own(16) ? 0 : -1;
}

std::string uniqueName(const char *prefix) {
    std::random_device random;
    return std::string(prefix) + std::to_string(random()) + "-" + std::to_string(random());
}

bool fileExists(const std::string &path) { return std::ifstream(path).good(); }

bool waitForFile(const std::string &path, int ms) {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (!fileExists(path) && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return fileExists(path);
}

// The directory this test program lives in, with its trailing separator.
std::string directoryOfThisProgram() { return programDirectory(); }

// The semaphore holder program, started from beside this test program.
class Holder : public ChildProcess {
public:
    Holder(const std::string &name, int holdMs, const std::string &readyFile)
        : ChildProcess(programDirectory() + TAVMTL_SEMAPHORE_HOLDER,
                       {name, std::to_string(holdMs), readyFile}) {}
};

// The holder program taking it again and again for `keepMs`.
class Keeper : public ChildProcess {
public:
    Keeper(const std::string &name, int keepMs, const std::string &readyFile)
        : ChildProcess(programDirectory() + TAVMTL_SEMAPHORE_HOLDER,
                       {"--keep", name, std::to_string(keepMs), readyFile}) {}
};

// Makes the objects constructed meanwhile open the semaphore of `name`.
class SemaphoreNamed {
public:
    explicit SemaphoreNamed(const std::string &name) : saved_(p::semaphoreName), name_(name) {
        p::semaphoreName = name_.c_str();
    }
    ~SemaphoreNamed() { p::semaphoreName = saved_; }

private:
    const char *saved_;
    std::string name_;
};

} // namespace

TEST(Semaphore, RequestWaitsWhileAnotherHandleOfTheNameHoldsIt) {
    auto first = std::make_shared<TavMsAccess>(testGuid());
    auto second = std::make_shared<TavMsAccess>(testGuid());
    void *holder = p::sys.semaphoreOpen(p::semaphoreName);
    ASSERT_NE(holder, nullptr);
    ASSERT_EQ(p::sys.semaphoreWait(holder), 0);
    auto results = std::make_shared<std::atomic<int>>(0);
    Background requests([first, second, results] {
        *results += plainRequest(*first) == 0;
        *results += plainRequest(*second) == 0;
    });
    EXPECT_FALSE(requests.finishedWithin(300)) << "the requests did not wait";
    EXPECT_EQ(p::sys.semaphoreRelease(holder), 0);
    EXPECT_TRUE(requests.finishedWithin(3000));
    EXPECT_EQ(*results, 2);
    // Both requests released it again.
    ASSERT_TRUE(Background([holder] { p::sys.semaphoreWait(holder); }).finishedWithin(3000));
    EXPECT_EQ(p::sys.semaphoreRelease(holder), 0);
    p::sys.semaphoreClose(holder);
}

// Threads that take it again the moment they release it, as threads making
// request after request do, never hold it together and do not keep a
// thread that waits for it out: it gets its turn within milliseconds (the
// bound leaves room for a loaded or instrumented build).
TEST(Semaphore, ThreadsThatKeepTakingItLetAWaiterHaveItsTurn) {
    const std::string name = uniqueName("TavMtlCommTurns-");
    void *handle = p::sys.semaphoreOpen(name.c_str());
    ASSERT_NE(handle, nullptr);
    std::atomic<int> inside{0}, together{0}, taken{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> keepers;
    for (int t = 0; t < 2; ++t) {
        keepers.emplace_back([&] {
            while (!stop) {
                if (p::sys.semaphoreWait(handle) != 0) {
                    continue;
                }
                together += inside++ != 0;
                const auto until = Clock::now() + std::chrono::microseconds(200);
                while (Clock::now() < until) {
                }
                --inside;
                ++taken;
                p::sys.semaphoreRelease(handle);
            }
        });
    }
    const auto keeping = Clock::now() + std::chrono::seconds(5);
    while (taken < 100 && Clock::now() < keeping) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto start = Clock::now();
    const int took = p::sys.semaphoreWait(handle);
    const auto waited = Clock::now() - start;
    if (took == 0) {
        together += inside != 0;
        EXPECT_EQ(p::sys.semaphoreRelease(handle), 0);
    }
    stop = true;
    for (std::thread &t : keepers) {
        t.join();
    }
    EXPECT_GE(taken, 100) << "the threads did not keep taking it";
    EXPECT_EQ(took, 0);
    EXPECT_EQ(together, 0) << "two threads held it at once";
    EXPECT_LT(waited, std::chrono::seconds(1)) << "the waiter was kept out";
    p::sys.semaphoreClose(handle);
}

// The same between processes: a process that keeps taking it does not keep
// another process out.
TEST(Semaphore, AProcessThatKeepsTakingItLetsAnotherHaveItsTurn) {
    const std::string name = uniqueName("TavMtlCommProcessTurns-");
    const std::string ready =
        directoryOfThisProgram() + uniqueName("semaphore-keeping-") + ".tmp";
    Keeper keeper(name, 1500, ready);
    ASSERT_TRUE(keeper.started());
    ASSERT_TRUE(waitForFile(ready, 5000)) << "the other process never took it";
    void *mine = p::sys.semaphoreOpen(name.c_str());
    ASSERT_NE(mine, nullptr);
    const auto start = Clock::now();
    ASSERT_EQ(p::sys.semaphoreWait(mine), 0);
    const auto waited = Clock::now() - start;
    EXPECT_EQ(p::sys.semaphoreRelease(mine), 0);
    p::sys.semaphoreClose(mine);
    EXPECT_LT(waited, std::chrono::seconds(1)) << "this process was kept out";
    EXPECT_EQ(keeper.waitExit(10000), 0);
    remove(ready.c_str());
}

class SemaphoreSession : public SessionTest {};

TEST_F(SemaphoreSession, RequestOnASecondObjectWaitsForTheRequestInProgress) {
    const Bytes body = pattern(1592);
    connectX(Script().readMessage().sleep(600).send(response(12, body)));
    std::shared_ptr<TavMsAccess> first(access.release());
    auto firstResult = std::make_shared<std::atomic<int>>(-1);
    Background inProgress([first, firstResult] {
        TAV::R01::App::_TavConfig config;
        int word = 0;
        int connectStatus = 0;
        TAV::ErrCode err{};
        *firstResult = first->getConfig(config, word, connectStatus, err);
    });
    for (int i = 0; i < 400 && peerX->messagesOf(0).size() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(peerX->messagesOf(0).size(), 2u) << "the first request was not sent";

    TavMsAccess second(testGuid());
    const auto start = Clock::now();
    EXPECT_EQ(plainRequest(second), 0);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_TRUE(inProgress.finishedWithin(3000));
    EXPECT_EQ(*firstResult, 0);
}

TEST(Semaphore, ObjectsOfTwoProcessesShareOneSemaphore) {
    const std::string name = uniqueName("TavMtlCommCross-");
    const std::string ready =
        directoryOfThisProgram() + uniqueName("semaphore-ready-") + ".tmp";
    SemaphoreNamed named(name);
    TavMsAccess access(testGuid());

    // This process holds it: the other one cannot take it.
    void *mine = p::sys.semaphoreOpen(name.c_str());
    ASSERT_NE(mine, nullptr);
    ASSERT_EQ(p::sys.semaphoreWait(mine), 0);
    Holder holder(name, 800, ready);
    ASSERT_TRUE(holder.started());
    EXPECT_FALSE(waitForFile(ready, 500)) << "the other process took it while held";
    ASSERT_EQ(p::sys.semaphoreRelease(mine), 0);
    p::sys.semaphoreClose(mine);

    // The other process holds it: a request of this process waits.
    ASSERT_TRUE(waitForFile(ready, 5000)) << "the other process never took it";
    const auto start = Clock::now();
    EXPECT_EQ(plainRequest(access), 0);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(400));
    EXPECT_EQ(holder.waitExit(5000), 0);
    remove(ready.c_str());
}
