#include "simulator.h"

#include "files.h"
#include "pcap.h"
#include "replay.h"

#include <asio.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace tavsim {

using asio::ip::tcp;

namespace {
// Larger bodies or raw chunks than this end the connection: no client of
// the pair sends them, and a garbage header must not make us allocate.
constexpr size_t kMaxIncoming = size_t(256) << 20;

bool readExact(tcp::socket &s, uint8_t *data, size_t size) {
    std::error_code ec;
    asio::read(s, asio::buffer(data, size), ec);
    return !ec;
}
} // namespace

struct Simulator::Impl {
    explicit Impl(const SimConfig &c)
        : config(c), log(c.logPath(), !c.quiet), state(config, log) {}

    struct Connection {
        std::shared_ptr<tcp::socket> socket;
        std::shared_ptr<std::atomic<bool>> done;
        std::thread thread;
    };

    SimConfig config;
    Logger log;
    ServerState state;
    asio::io_context io;
    std::unique_ptr<tcp::acceptor> acceptors[2];
    std::thread ioThread;
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::list<Connection> connections;
    int connectionsAccepted = 0;
    PcapWriter pcap;
    std::unique_ptr<Replay> replay;  // answers from a capture instead of the state's

    void openFiles();
    void checkImage();
    void openReplay();
    void replayNote(int side, const std::string &sentence);
    std::optional<Reply> answer(int side, int connection, tcp::socket &s, int flow,
                                const Header &request, const Bytes &body, const Bytes &raw);
    void listen(int side);
    void accept(int side);
    void spawn(int side, tcp::socket socket);
    void reapFinished();
    void serve(int side, int connection, tcp::socket &s);
    bool receive(tcp::socket &s, int flow, uint8_t *data, size_t size);
    bool deliver(int side, tcp::socket &s, int flow, const Header &request, Reply &reply);
    bool send(tcp::socket &s, int flow, const Bytes &wire, size_t limit);
    std::vector<Fault> faultsFor(int side, uint8_t command) const;
    bool sleepFor(int ms);
    void drain(tcp::socket &s);
    void stop();
};

void Simulator::Impl::listen(int side) {
    const std::string &address = side == 0 ? config.addressX : config.addressY;
    std::error_code ec;
    auto acceptor = std::make_unique<tcp::acceptor>(io);
    tcp::endpoint endpoint(asio::ip::make_address_v4(address, ec), config.port);
    if (!ec) acceptor->open(tcp::v4(), ec);
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        throw std::runtime_error(std::string("cannot listen on side ") + "XY"[side] +
                                 " " + address + ":" + std::to_string(config.port) +
                                 ": " + ec.message());
    }
    log.line("side %c listening on %s:%u", "XY"[side], address.c_str(), config.port);
    acceptors[side] = std::move(acceptor);
    accept(side);
}

void Simulator::Impl::accept(int side) {
    acceptors[side]->async_accept([this, side](std::error_code ec, tcp::socket s) {
        if (ec) {
            return;  // the listener was closed
        }
        spawn(side, std::move(s));
        accept(side);
    });
}

void Simulator::Impl::spawn(int side, tcp::socket socket) {
    std::lock_guard<std::mutex> lock(mutex);
    reapFinished();
    if (stopping) {
        return;
    }
    Connection c;
    c.socket = std::make_shared<tcp::socket>(std::move(socket));
    c.done = std::make_shared<std::atomic<bool>>(false);
    auto s = c.socket;
    auto done = c.done;
    const int number = ++connectionsAccepted;
    c.thread = std::thread([this, side, number, s, done] {
        serve(side, number, *s);
        *done = true;
    });
    connections.push_back(std::move(c));
}

// Joins the threads of connections that have ended, so that a simulator
// serving many clients one after another does not pile them up.
void Simulator::Impl::reapFinished() {
    for (auto it = connections.begin(); it != connections.end();) {
        if (*it->done) {
            it->thread.join();
            it = connections.erase(it);
        } else {
            ++it;
        }
    }
}

void Simulator::Impl::serve(int side, int connection, tcp::socket &s) {
    std::error_code ec;
    tcp::endpoint peer = s.remote_endpoint(ec);
    std::string who = ec ? "?" : peer.address().to_string() + ":" + std::to_string(peer.port());
    log.line("side %c: connection from %s", "XY"[side], who.c_str());
    tcp::endpoint local = s.local_endpoint(ec);
    int flow = pcap.opened(peer.address().to_v4().to_uint(), peer.port(),
                           local.address().to_v4().to_uint(), local.port());
    uint8_t head[kHeaderSize];
    while (receive(s, flow, head, kHeaderSize)) {
        Header request = decodeHeader(head);
        if (request.dataSize > kMaxIncoming || request.addDataSize > kMaxIncoming) {
            log.line("side %c: oversized message (%u + %u bytes), closing", "XY"[side],
                     request.dataSize, request.addDataSize);
            break;
        }
        Bytes body(request.dataSize);
        Bytes raw(request.addDataSize);
        if ((!body.empty() && !receive(s, flow, body.data(), body.size())) ||
            (!raw.empty() && !receive(s, flow, raw.data(), raw.size()))) {
            break;
        }
        log.line("side %c: %s (command %u%s, %u body bytes%s)", "XY"[side],
                 commandName(request.commandType), request.commandType,
                 request.cancelFlag ? ", cancel" : "", request.dataSize,
                 raw.empty() ? "" : (", " + std::to_string(raw.size()) + " raw").c_str());
        std::optional<Reply> reply = answer(side, connection, s, flow, request, body, raw);
        if (!reply || !deliver(side, s, flow, request, *reply)) {
            break;
        }
    }
    {
        // stop() shuts the socket down from another thread under the same
        // lock; closing it meanwhile would race with that.
        std::lock_guard<std::mutex> lock(mutex);
        s.shutdown(tcp::socket::shutdown_both, ec);
        s.close(ec);
    }
    pcap.closed(flow);
    state.connectionEnded(connection);
    log.line("side %c: connection from %s ended", "XY"[side], who.c_str());
}

// The state's answer, or the capture's when replaying; none when the
// connection is to end instead.
std::optional<Reply> Simulator::Impl::answer(int side, int connection, tcp::socket &s, int flow,
                                             const Header &request, const Bytes &body,
                                             const Bytes &raw) {
    if (!replay) {
        return state.handle(side, connection, request, body, raw);
    }
    ReplayAnswer recorded = replay->answer(side, request, body, raw);
    switch (recorded.kind) {
    case ReplayAnswer::kAnswer: return std::move(recorded.reply);
    case ReplayAnswer::kCut: send(s, flow, recorded.wire, recorded.wire.size()); break;
    case ReplayAnswer::kSilent: drain(s); break;
    case ReplayAnswer::kNone: break;
    }
    return std::nullopt;
}

// What the replay has to say about a request, or about the capture.
void Simulator::Impl::replayNote(int side, const std::string &sentence) {
    log.line("side %c: replay: %s", "XY"[side], sentence.c_str());
}

// Reads exactly `size` bytes, and puts them in the capture as the client's.
bool Simulator::Impl::receive(tcp::socket &s, int flow, uint8_t *data, size_t size) {
    if (!readExact(s, data, size)) {
        return false;
    }
    pcap.fromClient(flow, data, size);
    return true;
}

std::vector<Fault> Simulator::Impl::faultsFor(int side, uint8_t command) const {
    std::vector<Fault> found;
    if (config.faultSides & (1 << side)) {
        for (const Fault &f : config.faults) {
            if (f.command < 0 || f.command == command) {
                found.push_back(f);
            }
        }
    }
    return found;
}

bool Simulator::Impl::deliver(int side, tcp::socket &s, int flow, const Header &request,
                              Reply &reply) {
    bool closeMid = false;
    for (const Fault &f : faultsFor(side, request.commandType)) {
        switch (f.kind) {
        case Fault::kFail: reply.header.errorCode = f.errorCode; break;
        case Fault::kDelay:
            if (!sleepFor(f.delayMs)) return false;
            break;
        case Fault::kStall:
            log.line("side %c: stalling on %s", "XY"[side], commandName(request.commandType));
            drain(s);
            return false;
        case Fault::kCloseMid: closeMid = true; break;
        case Fault::kBadSize: reply.body.push_back(0); break;
        }
    }
    reply.header.dataSize = uint32_t(reply.body.size());
    Bytes wire = encodeHeader(reply.header);
    wire.insert(wire.end(), reply.body.begin(), reply.body.end());
    wire.insert(wire.end(), reply.raw.begin(), reply.raw.end());
    if (closeMid) {
        log.line("side %c: closing in the middle of the answer to %s", "XY"[side],
                 commandName(request.commandType));
        send(s, flow, wire, wire.size() / 2);
        return false;
    }
    return send(s, flow, wire, wire.size());
}

// Sends the first `limit` bytes, in pieces when told to.
bool Simulator::Impl::send(tcp::socket &s, int flow, const Bytes &wire, size_t limit) {
    size_t piece = config.pieceSize ? config.pieceSize : limit;
    for (size_t at = 0; at < limit; at += piece) {
        if (config.pieceDelayMs && !sleepFor(config.pieceDelayMs)) {
            return false;
        }
        std::error_code ec;
        size_t size = std::min(piece, limit - at);
        // What went out before a failure (a client that closed mid-answer)
        // is in the capture too: the client may have read it.
        size_t sent = asio::write(s, asio::buffer(&wire[at], size), ec);
        if (sent > 0) {
            pcap.fromServer(flow, &wire[at], sent);
        }
        if (ec) {
            return false;
        }
    }
    return true;
}

bool Simulator::Impl::sleepFor(int ms) {
    std::unique_lock<std::mutex> lock(mutex);
    return !wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping; });
}

// Reads and drops whatever comes until the client leaves or we stop.
void Simulator::Impl::drain(tcp::socket &s) {
    uint8_t sink[4096];
    std::error_code ec;
    while (!ec) {
        s.read_some(asio::buffer(sink), ec);
    }
}

void Simulator::Impl::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopping) {
            return;
        }
        stopping = true;
    }
    wake.notify_all();
    asio::post(io, [this] {
        for (auto &a : acceptors) {
            std::error_code ec;
            if (a) a->close(ec);
        }
    });
    if (ioThread.joinable()) {
        ioThread.join();
    }
    std::list<Connection> ending;
    {
        std::lock_guard<std::mutex> lock(mutex);
        ending.swap(connections);
        for (Connection &c : ending) {
            std::error_code ec;
            c.socket->shutdown(tcp::socket::shutdown_both, ec);
        }
    }
    for (Connection &c : ending) {
        c.thread.join();
    }
    log.line("stopped");
}

Simulator::Simulator(const SimConfig &config) : impl_(new Impl(config)) {}

Simulator::~Simulator() { stop(); }

namespace {
void require(const char *option, const std::string &path, const std::string &problem) {
    if (!problem.empty()) {
        throw FileError(std::string(option) + " " + path + ": " + problem);
    }
}
} // namespace

// Every file the simulator was told to use, checked before it listens.
void Simulator::Impl::openFiles() {
    require("--dir", config.dataDir, directoryProblem(config.dataDir));
    std::string error;
    if (!log.open(error)) {
        throw FileError("--log-file " + error);
    }
    checkImage();
    std::string problem = state.restoreProblem();
    if (!problem.empty()) {
        throw FileError("--restore-to " + problem);
    }
    const std::string &capture = config.pcapFile;
    if (!capture.empty()) {
        require("--pcap", capture, streamProblem(capture));
        if (!pcap.open(capture, error)) {
            throw FileError("--pcap " + error);
        }
    }
    openReplay();
}

// The capture to replay, read whole and checked before the sides listen.
void Simulator::Impl::openReplay() {
    const std::string &capture = config.replayFile;
    if (capture.empty()) {
        return;
    }
    require("--replay", capture, inputProblem(capture));
    try {
        replay = std::make_unique<Replay>(
            readCapture(capture, config.port), config.replayX, config.addressX,
            [this](int side, const std::string &sentence) { replayNote(side, sentence); });
    } catch (const CaptureError &e) {
        throw FileError("--replay " + capture + ": " + e.what());
    }
    log.line("%s", replay->summary().c_str());
}

// An image named on the command line must be there; the default one may
// come later, and until it does a backup is refused.
void Simulator::Impl::checkImage() {
    const std::string image = state.imagePath();
    const std::string problem = inputProblem(image);
    std::error_code ec;
    if (config.imageNamed || std::filesystem::exists(image, ec)) {
        require("--image", image, problem);
    } else if (!problem.empty()) {
        log.line("no image %s yet (%s): a backup is refused until there is one", image.c_str(),
                 problem.c_str());
    }
}

void Simulator::start() {
    impl_->openFiles();
    for (int side = 0; side < 2; ++side) {
        if (impl_->config.serve & (1 << side)) {
            impl_->listen(side);
        } else {
            impl_->log.line("side %c is dead: not listening", "XY"[side]);
        }
    }
    impl_->ioThread = std::thread([this] { impl_->io.run(); });
}

void Simulator::stop() { impl_->stop(); }

ServerState &Simulator::state() { return impl_->state; }

Logger &Simulator::log() { return impl_->log; }

} // namespace tavsim
