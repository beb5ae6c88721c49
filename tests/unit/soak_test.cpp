// Soak: many requests and many connect/disconnect cycles in one process,
// with the Y side flapping (listening, then refusing, then listening
// again), while the process's open descriptors, threads and resident memory
// must stay flat. The normal suite runs a shortened soak; TAVMTL_SOAK=full
// runs 100,000 requests and 1,000 cycles.
//
// The server here serves any number of requests per connection and records
// nothing, so the process's own memory stays a fair measure.
#include <gtest/gtest.h>

#include <asio.hpp>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "listening.h"
#include "session.h"

using namespace tavtest;
using TAV::MTL::TavMsAccess;
namespace App = TAV::R01::App;
using asio::ip::tcp;

namespace {

constexpr unsigned short kPort = 34485;
constexpr size_t kChunkSize = 512;

// The answer of a healthy server to one request.
Bytes answerTo(const uint8_t *head) {
    const uint8_t command = head[36];
    const bool cancel = head[37] != 0;
    switch (command) {
    case 1: return response(1, loginBody(0x55, 0x61));
    case 11: return response(11, Bytes(1376, 0));
    case 12: return response(12, Bytes(1592, 0));
    case 13: case 15: case 17: return response(command, Bytes(24, 0));
    case 16: return response(16, Bytes(2 * 328, 0));  // two accounts, zero key
    case 18: return response(18, Bytes(2 * 64, 0));
    case 19: return response(19, Bytes(6176, 0));
    case 21: return response(21, Bytes(552, 0));
    case 204: return response(204, Bytes(48, 0));
    case 205: return response(205, Bytes(4, 0));
    case 206: {
        if (cancel) {
            return response(206, Bytes(24, 0));
        }
        Bytes body(24, 0);
        putLE64(body, 0, kChunkSize);
        Bytes wire = response(206, body);
        wire.resize(wire.size() + kChunkSize, 0x5A);
        return wire;
    }
    default: return response(command, Bytes());
    }
}

// One connection: read a request, answer it, until the client goes away.
struct Serving : std::enable_shared_from_this<Serving> {
    explicit Serving(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    uint8_t head[64];
    Bytes rest;
    Bytes answer;

    void readHead() {
        asio::async_read(socket, asio::buffer(head),
                         [self = shared_from_this()](asio::error_code ec, size_t) {
                             if (!ec) {
                                 self->readRest();
                             }
                         });
    }
    void readRest() {
        rest.resize(size_t(le32(&head[40])) + le32(&head[44]));
        asio::async_read(socket, asio::buffer(rest),
                         [self = shared_from_this()](asio::error_code ec, size_t) {
                             if (!ec) {
                                 self->reply();
                             }
                         });
    }
    void reply() {
        answer = answerTo(head);
        asio::async_write(socket, asio::buffer(answer),
                          [self = shared_from_this()](asio::error_code ec, size_t) {
                              if (!ec) {
                                  self->readHead();
                              }
                          });
    }
};

// A server on one address that can stop and start listening.
class ServingPeer {
public:
    explicit ServingPeer(const std::string &address)
        : endpoint_(asio::ip::make_address_v4(address), kPort), work_(io_.get_executor()) {
        thread_ = std::thread([this] { io_.run(); });
        up();
    }
    ~ServingPeer() {
        down();
        work_.reset();
        io_.stop();
        thread_.join();
    }

    void up() {
        onServer([this] {
            acceptor_.reset(new tcp::acceptor(io_));
            ++listenings_;
            if (listenOn(*acceptor_, endpoint_)) {
                accept();
            }
        });
    }
    // Stops listening: connection attempts are refused from now on.
    void down() {
        onServer([this] { acceptor_.reset(); });
    }

private:
    // Accepts until the acceptor is reset. A completion queued just before
    // down() ran still arrives with success, after the acceptor is gone (or
    // replaced by the next up()): its connection is served, and the next
    // accept is started only on the acceptor it came from.
    void accept() {
        acceptor_->async_accept([this, listening = listenings_](asio::error_code ec,
                                                                tcp::socket s) {
            if (ec) {
                return;
            }
            s.set_option(tcp::no_delay(true), ec);
            std::make_shared<Serving>(std::move(s))->readHead();
            if (acceptor_ && listening == listenings_) {
                accept();
            }
        });
    }
    // Runs `f` on the server's thread and waits for it.
    template <class F> void onServer(F f) {
        std::promise<void> done;
        asio::post(io_, [&] {
            f();
            done.set_value();
        });
        done.get_future().wait();
    }

    tcp::endpoint endpoint_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::unique_ptr<tcp::acceptor> acceptor_;
    unsigned listenings_ = 0;  // acceptors made so far, on the server's thread
    std::thread thread_;
};

// ---------------------------------------------------------------------------
// What the process holds, where the system tells (Linux's /proc).

struct Usage {
    long descriptors = 0;
    long threads = 0;
    long residentKb = 0;
    long virtualKb = 0;  // a thread never joined keeps its stack here
};

bool usageKnown() { return std::filesystem::exists("/proc/self/status"); }

long statusField(const std::string &name) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(name + ":", 0) == 0) {
            return atol(line.c_str() + name.size() + 1);
        }
    }
    return -1;
}

Usage usage() {
    Usage u;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++u.descriptors;
    }
    u.threads = statusField("Threads");
    u.residentKb = statusField("VmRSS");
    u.virtualKb = statusField("VmSize");
    return u;
}

// Descriptors and threads of connections and workers that have just ended
// may take a moment to go (the test's own server closes its side of each
// connection on its thread, which a loaded machine, under Wine above all,
// can hold back for a while); waits up to 5 s for them before comparing.
Usage settledUsage(const Usage &baseline) {
    Usage u = usage();
    for (int i = 0; i < 250 && (u.descriptors > baseline.descriptors ||
                               u.threads > baseline.threads);
         ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        u = usage();
    }
    return u;
}

// AddressSanitizer keeps freed blocks in quarantine, so resident memory
// grows under it whatever the library does; there the count of the
// library's heap blocks (and the sanitizer's own leak check) stand in.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMemoryMeasurable = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kMemoryMeasurable = false;
#else
constexpr bool kMemoryMeasurable = true;
#endif
#else
constexpr bool kMemoryMeasurable = true;
#endif

// Memory may settle into its allocator's pools; anything beyond this grows
// with the work done. glibc reserves 64 MiB of address space for each malloc
// arena it adds when threads contend, which a loaded machine does at any
// time; a thread never joined would leave 8 MiB of stack per cycle, far more.
constexpr long kResidentSlackKb = 6 * 1024;
constexpr long kVirtualSlackKb = 4 * 64 * 1024;

// The library's heap blocks outstanding, counted through its allocator.
std::atomic<long> liveBlocks{0};

void countBlocks() {
    tavms::platform::sys.memAlloc = [](size_t size) {
        void *block = tavms::platform::kSystem.memAlloc(size);
        liveBlocks += block != nullptr ? 1 : 0;
        return block;
    };
    tavms::platform::sys.memFree = [](void *block) {
        liveBlocks -= block != nullptr ? 1 : 0;
        tavms::platform::kSystem.memFree(block);
    };
}

void expectFlat(const Usage &baseline, const char *phase) {
    EXPECT_EQ(liveBlocks.load(), 0) << phase << ": heap blocks of the library left";
    if (!usageKnown()) {
        return;
    }
    const Usage now = settledUsage(baseline);
    printf("%s: descriptors %ld -> %ld, threads %ld -> %ld, resident %ld -> %ld KB, "
           "virtual %ld -> %ld KB\n",
           phase, baseline.descriptors, now.descriptors, baseline.threads, now.threads,
           baseline.residentKb, now.residentKb, baseline.virtualKb, now.virtualKb);
    EXPECT_LE(now.descriptors, baseline.descriptors) << phase;
    EXPECT_LE(now.threads, baseline.threads) << phase;
    if (kMemoryMeasurable) {
        EXPECT_LE(now.residentKb, baseline.residentKb + kResidentSlackKb) << phase;
        EXPECT_LE(now.virtualKb, baseline.virtualKb + kVirtualSlackKb) << phase;
    }
}

bool fullSoak() {
    const char *mode = getenv("TAVMTL_SOAK");
    return mode != nullptr && strcmp(mode, "full") == 0;
}

// ---------------------------------------------------------------------------

class Soak : public ::testing::Test {
protected:
    Soak() : sides(sidesForCurrentTest()), x(sides.xText()), y(sides.yText()) {
        liveBlocks = 0;
        countBlocks();
    }

    // Both sides, so each connect runs the two workers; X alone qualifies.
    void connectBoth(TavMsAccess &access) {
        ConnectResult r = connectTo(access, sides, 0, 0, tune(2));
        ASSERT_EQ(r.rc, 0) << std::hex << r.err.code;
        ASSERT_EQ(r.side, 0);
    }

    // The Y side listens in two cycles of three and refuses in the third.
    void flap(long i) {
        if (i % 3 == 0) {
            y.down();
        } else if (i % 3 == 1) {
            y.up();
        }
    }

    // One request of a rotating mix; buffers handed over go back.
    void request(TavMsAccess &access, long i) {
        int status = -9;
        TAV::ErrCode err, freed;
        int rc = 0;
        switch (i % 5) {
        case 0: {
            App::_TavOperation operation;
            memset(&operation, 1, sizeof operation);
            rc = access.requestOperation(operation, status, err);
            break;
        }
        case 1: {
            App::_TavConfig config;
            int word = 0;
            rc = access.getConfig(config, word, status, err);
            break;
        }
        case 2: {
            App::_TavGroup *groups = nullptr;
            int count = 0;
            rc = access.getAllGroups(count, &groups, status, err);
            EXPECT_EQ(access.freeData(reinterpret_cast<void **>(&groups), freed), 0);
            break;
        }
        case 3: {
            App::_TavAccount *accounts = nullptr;
            int count = 0;
            rc = access.getAccounts(0, "soak", 0, count, &accounts, status, err);
            EXPECT_EQ(access.freeData(reinterpret_cast<void **>(&accounts), freed), 0);
            break;
        }
        case 4: {
            _GUID id;
            memset(&id, 2, sizeof id);
            App::_TavDivideRequestStatus chunkStatus;
            void *chunk = nullptr;
            int word = 0;
            rc = access.nextBackupGuestOS(id, chunkStatus, word, &chunk, status, err);
            EXPECT_EQ(access.freeData(&chunk, freed), 0);
            break;
        }
        }
        ASSERT_EQ(rc, 0) << "request " << i << ": " << std::hex << err.code;
    }

    SeamScope scope;
    SidePair sides;
    ServingPeer x;
    ServingPeer y;
};

TEST_F(Soak, RequestsStayFlat) {
    const long total = fullSoak() ? 100000 : 5000;
    const long warmUp = total / 10;
    const long reconnectEvery = total / 20;
    TavMsAccess access(testGuid());
    connectBoth(access);
    Usage baseline;
    for (long i = 0; i < total && !HasFatalFailure(); ++i) {
        if (i == warmUp && usageKnown()) {
            baseline = settledUsage(usage());
        }
        if (i > 0 && i % reconnectEvery == 0) {
            // A reconnect while Y flaps: both workers run again.
            flap(i / reconnectEvery);
            int side = -9, clientWord = -9, connectStatus = -9, tailWord = -9;
            TAV::ErrCode err;
            ASSERT_EQ(access.reconnect(side, clientWord, connectStatus, tailWord, err), 0)
                << std::hex << err.code;
        }
        request(access, i);
    }
    TAV::ErrCode err;
    EXPECT_EQ(access.disconnect(err), 0);
    expectFlat(baseline, "requests");
}

TEST_F(Soak, ConnectCyclesStayFlat) {
    const long total = fullSoak() ? 1000 : 100;
    const long warmUp = total / 10;
    TavMsAccess access(testGuid());
    Usage baseline;
    for (long i = 0; i < total && !HasFatalFailure(); ++i) {
        if (i == warmUp && usageKnown()) {
            baseline = settledUsage(usage());
        }
        flap(i);
        connectBoth(access);
        request(access, i);
        TAV::ErrCode err;
        ASSERT_EQ(access.disconnect(err), 0) << std::hex << err.code;
    }
    expectFlat(baseline, "connect cycles");
}

} // namespace
