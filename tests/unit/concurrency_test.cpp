// Requests from several threads, on one object and on two objects, against
// a server that answers each request by its command type and echoes a value
// of the request body back. Whole messages must arrive one after another,
// each thread must get the answer to its own request, and no two requests
// may be in progress at once.
#include <gtest/gtest.h>

#include <string.h>

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "listening.h"
#include "session.h"

using namespace tavtest;
using TAV::ErrCode;
namespace App = TAV::R01::App;
using asio::ip::tcp;

namespace {

constexpr int kRounds = 20;

const Bytes &displayBody() {
    static const Bytes body = pattern(1376, 61);
    return body;
}

// A server on the test's X address that accepts `connections` clients and
// answers every request of each on a thread of its own.
class Responder {
public:
    Responder(const SidePair &sides, int connections)
        : endpoint_(asio::ip::make_address_v4(sides.xText()), 34485),
          acceptor_(io_), expected_(connections), streams_(size_t(connections)) {
        if (listenOn(acceptor_, endpoint_)) {
            acceptThread_ = std::thread([this] { acceptAll(); });
        }
    }

    // Clients that never came are replaced by connections of our own, so
    // that the accepting thread always ends.
    ~Responder() {
        while (acceptThread_.joinable() && accepted_.load() < expected_) {
            asio::io_context io;
            tcp::socket filler(io);
            asio::error_code ignored;
            filler.connect(endpoint_, ignored);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (acceptThread_.joinable()) {
            acceptThread_.join();
        }
        for (std::thread &t : workers_) {
            t.join();
        }
    }

    // What connection `index` received, once its client has gone.
    std::vector<Message> messagesOf(size_t index) {
        std::lock_guard<std::mutex> guard(lock_);
        return messages(streams_[index]);
    }
    int mostInProgress() const { return mostInProgress_.load(); }
    // Waits until every client has closed its connection.
    bool waitAllGone(std::chrono::milliseconds limit) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!allGone() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return allGone();
    }
    bool allGone() const { return gone_.load() == expected_; }

private:
    void acceptAll() {
        for (int i = 0; i < expected_; ++i) {
            auto socket = std::make_shared<tcp::socket>(io_);
            asio::error_code ec;
            acceptor_.accept(*socket, ec);
            ++accepted_;
            if (ec) {
                continue;
            }
            socket->set_option(tcp::no_delay(true));
            std::lock_guard<std::mutex> guard(lock_);
            workers_.emplace_back([this, socket, i] { serve(*socket, size_t(i)); });
        }
    }

    void serve(tcp::socket &socket, size_t index) {
        for (;;) {
            Bytes head(64);
            asio::error_code ec;
            asio::read(socket, asio::buffer(head), ec);
            if (ec) {
                break;
            }
            Bytes body(size_t(le32(&head[40])) + le32(&head[44]));
            asio::read(socket, asio::buffer(body), ec);
            {
                std::lock_guard<std::mutex> guard(lock_);
                streams_[index].insert(streams_[index].end(), head.begin(), head.end());
                streams_[index].insert(streams_[index].end(), body.begin(), body.end());
            }
            if (ec) {
                break;
            }
            const Bytes answer = answerTo(head[36], body);
            asio::write(socket, asio::buffer(answer), ec);
            if (ec) {
                break;
            }
        }
        ++gone_;
    }

    // The request counts as in progress from its arrival until just before
    // its answer goes out: no client can send its next request earlier.
    Bytes answerTo(uint8_t commandType, const Bytes &body) {
        if (commandType == 1) {
            return response(1, loginBody(0x55, 0x45));
        }
        const int now = ++inProgress_;
        int most = mostInProgress_.load();
        while (now > most && !mostInProgress_.compare_exchange_weak(most, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        --inProgress_;
        if (commandType == 11) {
            return response(11, displayBody());
        }
        // setDomain: the flag set, and as Y's code this library's code
        // numbered by the first byte of the domain sent.
        Bytes result(24, 0);
        result[0] = 1;
        putLE64(result, 16, own(body.empty() ? 0 : body[0]));
        return response(15, result);
    }

    asio::io_context io_;
    tcp::endpoint endpoint_;
    tcp::acceptor acceptor_;
    const int expected_;
    std::atomic<int> accepted_{0};
    std::atomic<int> gone_{0};
    std::atomic<int> inProgress_{0};
    std::atomic<int> mostInProgress_{0};
    std::mutex lock_;
    std::vector<Bytes> streams_;
    std::thread acceptThread_;
    std::vector<std::thread> workers_;
};

// setDomain rounds whose domains are filled with `first`, `first` + step,
// ...; each must come back with the code numbered by its own value.
void domainRounds(TAV::MTL::TavMsAccess &access, uint8_t first, uint8_t step,
                  std::atomic<int> &wrong) {
    for (int i = 0; i < kRounds; ++i) {
        const uint8_t value = uint8_t(first + i * step);
        App::_TavDomain domain;
        memset(&domain, value, sizeof domain);
        bool flag = false;
        ErrCode codes[2];
        ErrCode err;
        int connectStatus = 0;
        if (access.setDomain(domain, flag, codes, connectStatus, err) != 0 || !flag ||
            codes[0].code != kOk || codes[1].code != own(value)) {
            ++wrong;
        }
    }
}

void displayRounds(TAV::MTL::TavMsAccess &access, std::atomic<int> &wrong) {
    for (int i = 0; i < kRounds; ++i) {
        App::_TavDisplayData display;
        ErrCode err;
        int connectStatus = 0;
        if (access.getDisplayData(display, connectStatus, err) != 0 ||
            memcmp(display.bytes, displayBody().data(), sizeof display) != 0) {
            ++wrong;
        }
    }
}

// Every message on the connection is a whole request: a known command,
// and for setDomain a body of one repeated value.
void expectWholeMessages(const std::vector<Message> &msgs, size_t expected) {
    ASSERT_EQ(msgs.size(), expected);
    for (size_t i = 1; i < msgs.size(); ++i) {
        const Message &m = msgs[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(le32(&m.head[16]), 1u);
        if (m.commandType() == 15) {
            ASSERT_EQ(m.body.size(), 268u);
            EXPECT_EQ(Bytes(m.body.size(), m.body[0]), m.body);
        } else {
            EXPECT_EQ(m.commandType(), 11);
            EXPECT_EQ(m.dataSize(), 0u);
        }
    }
}

class Concurrency : public SessionTest {};

} // namespace

TEST_F(Concurrency, ThreadsSharingOneObject) {
    Responder responder(sides, 1);
    ConnectResult r = connectTo(*access, sides, 1, 0, tune(2));
    ASSERT_EQ(r.rc, 0) << std::hex << r.err.code;

    std::atomic<int> wrong{0};
    std::thread odd([&] { domainRounds(*access, 1, 2, wrong); });
    std::thread even([&] { domainRounds(*access, 2, 2, wrong); });
    std::thread display([&] { displayRounds(*access, wrong); });
    odd.join();
    even.join();
    display.join();
    EXPECT_EQ(wrong.load(), 0);

    access.reset();
    ASSERT_TRUE(responder.waitAllGone(kCloseLimit));
    expectWholeMessages(responder.messagesOf(0), 1 + 3 * kRounds);
    EXPECT_EQ(responder.mostInProgress(), 1);
}

// Two objects share the request semaphore: their requests take turns even
// though they travel on two connections.
TEST_F(Concurrency, TwoObjectsTakeTurns) {
    Responder responder(sides, 2);
    TAV::MTL::TavMsAccess second(testGuid());
    ConnectResult r = connectTo(*access, sides, 1, 0, tune(2));
    ASSERT_EQ(r.rc, 0) << std::hex << r.err.code;
    r = connectTo(second, sides, 1, 0, tune(2));
    ASSERT_EQ(r.rc, 0) << std::hex << r.err.code;

    std::atomic<int> wrong{0};
    std::thread first([&] { domainRounds(*access, 1, 2, wrong); });
    std::thread other([&] { domainRounds(second, 2, 2, wrong); });
    first.join();
    other.join();
    EXPECT_EQ(wrong.load(), 0);

    ErrCode e;
    access->disconnect(e);
    second.disconnect(e);
    ASSERT_TRUE(responder.waitAllGone(kCloseLimit));
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        expectWholeMessages(responder.messagesOf(i), 1 + kRounds);
    }
    EXPECT_EQ(responder.mostInProgress(), 1);
}
