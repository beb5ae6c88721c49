#include "peer.h"

#include "listening.h"

#include <asio.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace tavtest {

using asio::ip::tcp;

namespace {
constexpr unsigned short kPort = 34485;
Step makeStep(Step::Kind kind) {
    Step s;
    s.kind = kind;
    return s;
}
}

Script &Script::readMessage(int n) {
    for (int i = 0; i < n; ++i) {
        steps.push_back(makeStep(Step::kReadMessage));
    }
    return *this;
}

Script &Script::read(size_t bytes) {
    Step s = makeStep(Step::kRead);
    s.count = bytes;
    steps.push_back(s);
    return *this;
}

Script &Script::send(const Bytes &bytes, size_t piece, int delayMs) {
    Step s = makeStep(Step::kSend);
    s.data = bytes;
    s.piece = piece;
    s.delayMs = delayMs;
    steps.push_back(s);
    return *this;
}

Script &Script::sleep(int ms) {
    Step s = makeStep(Step::kSleep);
    s.delayMs = ms;
    steps.push_back(s);
    return *this;
}

Script &Script::close() {
    steps.push_back(makeStep(Step::kClose));
    return *this;
}

Script &Script::reset() {
    steps.push_back(makeStep(Step::kReset));
    return *this;
}

Script &Script::stall() {
    steps.push_back(makeStep(Step::kStall));
    return *this;
}

Script &Script::login(uint32_t statusX, uint32_t statusY, uint32_t clientWord,
                      uint32_t tailWord, uint64_t errorCode) {
    readMessage();
    return send(response(1, loginBody(statusX, statusY, clientWord, tailWord),
                         errorCode));
}

Script &Script::answer(uint8_t commandType, const Bytes &body, uint64_t errorCode) {
    readMessage();
    return send(response(commandType, body, errorCode));
}

// Handlers refer to the state by plain pointer: the state outlives them,
// since destroying the io_context destroys every pending handler first.
struct ScriptedPeer::State {
    mutable std::mutex lock;
    mutable std::condition_variable changed;
    std::deque<Script> scripts;
    std::vector<Bytes> records;
    // Grows together with `records`, so one index serves both.
    std::vector<bool> ended;

    // Members are destroyed in reverse order: the acceptor and fillers go before the io_context
    // they use, and the io_context goes before the records and lock that its handlers point to.
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::vector<std::unique_ptr<tcp::socket>> fillers;
    std::thread thread;

    void record(size_t index, const uint8_t *data, size_t n) {
        std::lock_guard<std::mutex> guard(lock);
        records[index].insert(records[index].end(), data, data + n);
    }
    void end(size_t index) {
        std::lock_guard<std::mutex> guard(lock);
        ended[index] = true;
        changed.notify_all();
    }
    void acceptNext();
};

namespace {

// One accepted connection playing its script.
struct Session : std::enable_shared_from_this<Session> {
    // `this->socket` is needed because the plain name means the parameter, which has been moved
    // from by then. The member is declared before the timer and so is ready when the timer asks
    // for its executor.
    Session(ScriptedPeer::State *peer, tcp::socket socket, Script script,
            size_t index)
        : peer(peer), socket(std::move(socket)), timer(this->socket.get_executor()),
          script(std::move(script)), index(index) {}

    ScriptedPeer::State *peer;
    tcp::socket socket;
    asio::steady_timer timer;
    Script script;
    size_t index;
    size_t step = 0;
    // Bytes of the current send step already written.
    size_t sent = 0;
    Bytes buffer;
    bool finished = false;

    // Closes the socket before marking the end, so a test woken by waitClosed() finds the
    // connection already closed on this side.
    void finish() {
        if (finished) {
            return;
        }
        finished = true;
        asio::error_code ignored;
        socket.close(ignored);
        peer->end(index);
    }

    void next() {
        if (step == script.steps.size()) {
            stall();
            return;
        }
        // The reference stays valid across asynchronous sends because the Session owns the script
        // and does not change its steps while playing.
        const Step &s = script.steps[step++];
        switch (s.kind) {
        case Step::kRead: readExactly(s.count, [self = shared_from_this()] { self->next(); }); break;
        case Step::kReadMessage: readMessage(); break;
        case Step::kSend: sent = 0; sendPieces(s); break;
        case Step::kSleep: after(s.delayMs, [self = shared_from_this()] { self->next(); }); break;
        case Step::kClose: {
            asio::error_code ignored;
            socket.shutdown(tcp::socket::shutdown_both, ignored);
            finish();
            break;
        }
        case Step::kReset: {
            asio::error_code ignored;
            // Lingering for zero seconds makes the close in finish() drop unsent data and send a
            // reset instead of an orderly end.
            socket.set_option(asio::socket_base::linger(true, 0), ignored);
            finish();
            break;
        }
        case Step::kStall: stall(); break;
        }
    }

    // If the wait ends with an error, `then` is not run and the script goes no further.
    template <class Then> void after(int ms, Then then) {
        timer.expires_after(std::chrono::milliseconds(ms));
        timer.async_wait([self = shared_from_this(), then](asio::error_code ec) {
            if (!ec) {
                then();
            }
        });
    }

    template <class Then> void readExactly(size_t n, Then then) {
        buffer.assign(n, 0);
        if (n == 0) {
            then();
            return;
        }
        // What arrived is recorded before the error is looked at, so a client that closes after 10
        // of 64 bytes still leaves those 10 in the record.
        asio::async_read(socket, asio::buffer(buffer),
                         [self = shared_from_this(), then](asio::error_code ec, size_t got) {
                             self->peer->record(self->index, self->buffer.data(), got);
                             if (ec) {
                                 self->finish();
                                 return;
                             }
                             then();
                         });
    }

    void readMessage() {
        readExactly(64, [self = shared_from_this()] {
            // The 64-byte header holds two lengths, at offsets 40 and 44: with 100 and 28, another
            // 128 bytes are read. They are added up before the next readExactly(), which
            // overwrites the buffer.
            size_t rest = size_t(le32(&self->buffer[40])) + le32(&self->buffer[44]);
            self->readExactly(rest, [self] { self->next(); });
        });
    }

    void sendPieces(const Step &s) {
        if (sent == s.data.size()) {
            next();
            return;
        }
        // Ten bytes with a piece size of 4 go out as 4, 4 and 2, each after its own delay. A piece
        // size of 0 sends all that is left at once.
        size_t n = s.piece == 0 ? s.data.size() - sent
                                : std::min(s.piece, s.data.size() - sent);
        auto write = [self = shared_from_this(), &s, n] {
            asio::async_write(self->socket, asio::buffer(&s.data[self->sent], n),
                              [self, &s](asio::error_code ec, size_t done) {
                                  if (ec) {
                                      self->finish();
                                      return;
                                  }
                                  self->sent += done;
                                  self->sendPieces(s);
                              });
        };
        if (s.delayMs > 0) {
            after(s.delayMs, write);
        } else {
            write();
        }
    }

    // Runs until the read reports an error, which includes the client's orderly close. A client
    // that stays connected keeps the session here until the peer is destroyed.
    void stall() {
        buffer.assign(65536, 0);
        socket.async_read_some(asio::buffer(buffer),
                               [self = shared_from_this()](asio::error_code ec, size_t got) {
                                   self->peer->record(self->index, self->buffer.data(), got);
                                   if (ec) {
                                       self->finish();
                                       return;
                                   }
                                   self->stall();
                               });
    }
};

} // namespace

void ScriptedPeer::State::acceptNext() {
    // One accept is pending at a time, and each success starts the next. An error ends the chain.
    acceptor.async_accept([self = this](asio::error_code ec, tcp::socket socket) {
        if (ec) {
            return;
        }
        Script script;
        size_t index;
        {
            std::lock_guard<std::mutex> guard(self->lock);
            // With no script queued the connection gets an empty one, and so goes straight to
            // stall().
            if (!self->scripts.empty()) {
                script = self->scripts.front();
                self->scripts.pop_front();
            }
            // Index, record and end flag are made under one lock, before the session starts, so a
            // connection is visible to the test before any of its bytes are.
            index = self->records.size();
            self->records.emplace_back();
            self->ended.push_back(false);
            self->changed.notify_all();
        }
        // Without this, small pieces could be held back and merged, which would undo the cutting a
        // script asks for.
        socket.set_option(tcp::no_delay(true));
        std::make_shared<Session>(self, std::move(socket), std::move(script), index)->next();
        self->acceptNext();
    });
}

ScriptedPeer::ScriptedPeer(const std::string &address, Mode mode)
    : state_(new State) {
    tcp::endpoint endpoint(asio::ip::make_address_v4(address), kPort);
    if (mode == kBlackhole) {
        // With a backlog of 0 one completed connection fills the accept
        // queue; the kernel then drops every further SYN.
        if (!listenOn(state_->acceptor, endpoint, 0)) {
            return;
        }
        auto filler = std::make_unique<tcp::socket>(state_->io);
        asio::error_code ec;
        filler->connect(endpoint, ec);
        EXPECT_FALSE(ec) << "filling the accept queue of " << address << ": " << ec.message();
        state_->fillers.push_back(std::move(filler));
        return;
    }
    // A peer that cannot listen has failed its test already and accepts
    // nothing.
    if (listenOn(state_->acceptor, endpoint)) {
        state_->acceptNext();
    }
    state_->thread = std::thread([state = state_.get()] { state->io.run(); });
}

ScriptedPeer::~ScriptedPeer() {
    asio::post(state_->io, [state = state_.get()] {
        asio::error_code ignored;
        state->acceptor.close(ignored);
    });
    // stop() lets run() return without waiting for open connections. The state may be freed after
    // the join, when no handler can be running; sessions still pending are destroyed with it and
    // do not reach finish().
    state_->io.stop();
    if (state_->thread.joinable()) {
        state_->thread.join();
    }
    state_.reset();
}

void ScriptedPeer::addScript(const Script &script) {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->scripts.push_back(script);
}

size_t ScriptedPeer::connections() const {
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->records.size();
}

// Returns a copy, as the connection may still be receiving; an index not accepted yet gives empty
// bytes.
Bytes ScriptedPeer::received(size_t index) const {
    std::lock_guard<std::mutex> guard(state_->lock);
    return index < state_->records.size() ? state_->records[index] : Bytes();
}

std::vector<Message> ScriptedPeer::messagesOf(size_t index) const {
    return messages(received(index));
}

bool ScriptedPeer::waitClosed(size_t index, std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> guard(state_->lock);
    // Also covers a connection that has not been accepted yet: the wait goes on until it arrives
    // and ends, or the limit passes.
    return state_->changed.wait_for(guard, limit, [&] {
        return index < state_->ended.size() && state_->ended[index];
    });
}

} // namespace tavtest
