#include "simulator.h"

#include "files.h"
#include "replay.h"
#include "request_fields.h"
#include "simulator_impl.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <stdexcept>

namespace tavsim {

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

Simulator::Impl::Impl(const SimConfig &c)
    : config(c), log(c.logPath(), !c.quiet), settings(config), state(config, settings, log),
      api(*this), http(api, log) {}

// Opens the side's listener; the reason when it cannot be opened.
std::string Simulator::Impl::listen(int side) {
    const std::string &address = side == 0 ? config.addressX : config.addressY;
    std::error_code ec;
    auto acceptor = std::make_unique<tcp::acceptor>(io);
    tcp::endpoint endpoint(asio::ip::make_address_v4(address, ec), config.port);
    if (!ec) acceptor->open(tcp::v4(), ec);
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        return std::string("cannot listen on side ") + "XY"[side] + " " + address + ":" +
               std::to_string(config.port) + ": " + ec.message();
    }
    log.line("side %c listening on %s:%u", "XY"[side], address.c_str(), config.port);
    acceptors[side] = std::move(acceptor);
    accept(side);
    return "";
}

void Simulator::Impl::accept(int side) {
    acceptors[side]->async_accept([this, side](std::error_code ec, tcp::socket s) {
        // The listener was closed. A connection accepted just before the
        // close still completes with success after it; accepting again on
        // the closed listener would fail at once, again and again, and
        // keep the I/O thread from ever ending.
        if (ec == asio::error::operation_aborted || !acceptors[side] ||
            !acceptors[side]->is_open()) {
            return;
        }
        if (ec) {
            accept(side);
            return;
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
    c.side = side;
    c.number = ++connectionsAccepted;
    c.socket = std::make_shared<tcp::socket>(std::move(socket));
    c.done = std::make_shared<std::atomic<bool>>(false);
    // A blackholed side takes the connection and never answers on it.
    const bool stalled = modes[side] == SideMode::kBlackholed;
    c.action = std::make_shared<std::atomic<int>>(
        int(stalled ? ConnectionAction::kStalled : ConnectionAction::kKept));
    auto s = c.socket;
    auto done = c.done;
    auto action = c.action;
    const int number = c.number;
    c.thread = std::thread([this, side, number, s, done, action] {
        serve(side, number, *s, *action);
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

void Simulator::Impl::serve(int side, int connection, tcp::socket &s,
                            std::atomic<int> &action) {
    std::error_code ec;
    tcp::endpoint peer = s.remote_endpoint(ec);
    std::string who = ec ? "?" : peer.address().to_string() + ":" + std::to_string(peer.port());
    log.line("side %c: connection from %s", "XY"[side], who.c_str());
    tcp::endpoint local = s.local_endpoint(ec);
    int flow = pcap.opened(peer.address().to_v4().to_uint(), peer.port(),
                           local.address().to_v4().to_uint(), local.port());
    uint8_t head[kHeaderSize];
    while (action == int(ConnectionAction::kKept) && receive(s, flow, head, kHeaderSize)) {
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
        if (!answer(side, connection, s, flow, action, request, body, raw)) {
            break;
        }
    }
    if (action == int(ConnectionAction::kStalled)) {
        log.line("side %c: connection from %s stalled: no more answers", "XY"[side], who.c_str());
        drain(s);
    }
    endConnection(s, action);
    pcap.closed(flow);
    state.connectionEnded(connection);
    log.line("side %c: connection from %s ended", "XY"[side], who.c_str());
}

// Journals the request, lets the scenario act on it, and answers unless
// the scenario's change of the side ended or stalled this connection.
bool Simulator::Impl::answer(int side, int connection, tcp::socket &s, int flow,
                             std::atomic<int> &action, const Header &request,
                             const Bytes &body, const Bytes &raw) {
    log.line("side %c: %s (command %u%s, %u body bytes%s)", "XY"[side],
             commandName(request.commandType), request.commandType,
             request.cancelFlag ? ", cancel" : "", request.dataSize,
             raw.empty() ? "" : (", " + std::to_string(raw.size()) + " raw").c_str());
    JournalEntry entry;
    entry.side = side;
    entry.connection = connection;
    entry.command = request.commandType;
    entry.cancel = request.cancelFlag != 0;
    entry.requestId = request.requestId;
    entry.fields = requestFields(request, body);
    const uint64_t number = journal.record(std::move(entry));
    scenario.requestArrived(request.commandType, api, log);
    if (action != int(ConnectionAction::kKept)) {
        return false;
    }
    CurrentRequest current(journal, number);
    std::optional<Reply> reply = replyTo(side, connection, s, flow, request, body, raw);
    return reply && deliver(side, s, flow, number, request, *reply);
}

// The state's answer, or the capture's when replaying; none when the
// connection is to end instead.
std::optional<Reply> Simulator::Impl::replyTo(int side, int connection, tcp::socket &s, int flow,
                                              const Header &request, const Bytes &body,
                                              const Bytes &raw) {
    if (!replay) {
        return state.handle(side, connection, request, body, raw);
    }
    ReplayAnswer recorded = replay->answer(side, request, body, raw);
    switch (recorded.kind) {
    case ReplayAnswer::kAnswer: return std::move(recorded.reply);
    case ReplayAnswer::kCut: send(s, flow, recorded.wire, recorded.wire.size(), 0, 0); break;
    case ReplayAnswer::kSilent: drain(s); break;
    case ReplayAnswer::kNone: break;
    }
    return std::nullopt;
}

// What the replay has to say about a request, or about the capture: in the
// log, and on the journal's entry of the request being answered.
void Simulator::Impl::replayNote(int side, const std::string &sentence) {
    log.line("side %c: replay: %s", "XY"[side], sentence.c_str());
    noteOnCurrentRequest(sentence);
}

// Closes the socket as the side's change asked: a reset sends RST.
void Simulator::Impl::endConnection(tcp::socket &s, int how) {
    std::error_code ec;
    // stop() shuts the socket down from another thread under the same
    // lock; closing it meanwhile would race with that.
    std::lock_guard<std::mutex> lock(mutex);
    if (how == int(ConnectionAction::kReset)) {
        s.set_option(asio::socket_base::linger(true, 0), ec);
    } else {
        s.shutdown(tcp::socket::shutdown_both, ec);
    }
    s.close(ec);
}

// Reads exactly `size` bytes, and puts them in the capture as the client's.
bool Simulator::Impl::receive(tcp::socket &s, int flow, uint8_t *data, size_t size) {
    if (!readExact(s, data, size)) {
        return false;
    }
    pcap.fromClient(flow, data, size);
    return true;
}

// Plays the faults on the answer and sends it. The journal has the answer
// before the client can: a test that got it finds it there.
bool Simulator::Impl::deliver(int side, tcp::socket &s, int flow, uint64_t number,
                              const Header &request, Reply &reply) {
    std::vector<std::string> played;
    bool closeMid = false;
    size_t piece = config.pieceSize;
    int pieceDelayMs = config.pieceDelayMs;
    for (const Fault &f : settings.takeFaults(side, request.commandType)) {
        played.push_back(faultName(f.kind));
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
        case Fault::kPieces:
            piece = f.pieceSize;
            pieceDelayMs = f.delayMs;
            break;
        }
    }
    reply.header.dataSize = uint32_t(reply.body.size());
    journal.answered(number, reply.header.errorCode, reply.body.size() + reply.raw.size(),
                     played);
    Bytes wire = encodeHeader(reply.header);
    wire.insert(wire.end(), reply.body.begin(), reply.body.end());
    wire.insert(wire.end(), reply.raw.begin(), reply.raw.end());
    if (closeMid) {
        log.line("side %c: closing in the middle of the answer to %s", "XY"[side],
                 commandName(request.commandType));
        send(s, flow, wire, wire.size() / 2, piece, pieceDelayMs);
        return false;
    }
    return send(s, flow, wire, wire.size(), piece, pieceDelayMs);
}

// Sends the first `limit` bytes, in pieces when told to.
bool Simulator::Impl::send(tcp::socket &s, int flow, const Bytes &wire, size_t limit,
                           size_t piece, int pieceDelayMs) {
    piece = piece ? piece : std::max<size_t>(limit, 1);
    for (size_t at = 0; at < limit; at += piece) {
        if (pieceDelayMs && !sleepFor(pieceDelayMs)) {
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
    http.stop();
    scenario.stop();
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
    work.reset();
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
    if (!config.scenarioFile.empty()) {
        require("--scenario", config.scenarioFile, scenario.load(config.scenarioFile));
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
    Impl &i = *impl_;
    i.openFiles();
    for (int side = 0; side < 2; ++side) {
        if (i.config.serve & (1 << side)) {
            const std::string problem = i.listen(side);
            if (!problem.empty()) {
                throw std::runtime_error(problem);
            }
        } else {
            i.modes[side] = SideMode::kRefusing;
            i.log.line("side %c is dead: not listening", "XY"[side]);
        }
    }
    i.ioThread = std::thread([&i] { i.io.run(); });
    if (i.config.controlWanted) {
        i.http.start(i.config.controlAddress, i.config.controlPort);
    }
    i.scenario.start(i.api, i.log);
}

void Simulator::stop() { impl_->stop(); }

ServerState &Simulator::state() { return impl_->state; }

ControlApi &Simulator::control() { return impl_->api; }

Journal &Simulator::journal() { return impl_->journal; }

Logger &Simulator::log() { return impl_->log; }

} // namespace tavsim
