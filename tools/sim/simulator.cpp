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
    error_code ec;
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
    error_code ec;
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
    acceptors[side]->async_accept([this, side](error_code ec, tcp::socket s) {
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
    error_code ec;
    tcp::endpoint peer = s.remote_endpoint(ec);
    std::string who = ec ? "?" : peer.address().to_string() + ":" + std::to_string(peer.port());
    log.line("side %c: connection from %s", "XY"[side], who.c_str());
    tcp::endpoint local = s.local_endpoint(ec);
    int flow = pcap.opened(peer.address().to_v4().to_uint(), peer.port(),
                           local.address().to_v4().to_uint(), local.port());
    Request request;
    Traffic traffic;
    while (action == int(ConnectionAction::kKept) && readRequest(side, s, flow, request) &&
           answer(side, connection, s, flow, action, request, traffic)) {
    }
    if (action == int(ConnectionAction::kStalled)) {
        log.line("side %c: connection from %s stalled: no more answers", "XY"[side], who.c_str());
        ignoreRequests(side, connection, s, flow);
    }
    if (traffic.slowCloseMs) {
        log.line("side %c: closing the connection from %s in %d ms", "XY"[side], who.c_str(),
                 traffic.slowCloseMs);
        sleepFor(traffic.slowCloseMs);
    }
    endConnection(s, traffic.reset ? int(ConnectionAction::kReset) : int(action));
    pcap.closed(flow);
    state.connectionEnded(connection);
    log.line("side %c: connection from %s ended", "XY"[side], who.c_str());
}

// One whole request: its header, body and raw data; false when the client
// left, or sent a size no client sends.
bool Simulator::Impl::readRequest(int side, tcp::socket &s, int flow, Request &r) {
    uint8_t head[kHeaderSize];
    if (!receive(s, flow, head, kHeaderSize)) {
        return false;
    }
    r.header = decodeHeader(head);
    if (r.header.dataSize > kMaxIncoming || r.header.addDataSize > kMaxIncoming) {
        log.line("side %c: oversized message (%u + %u bytes), closing", "XY"[side],
                 r.header.dataSize, r.header.addDataSize);
        return false;
    }
    r.body.assign(r.header.dataSize, 0);
    r.raw.assign(r.header.addDataSize, 0);
    return (r.body.empty() || receive(s, flow, r.body.data(), r.body.size())) &&
           (r.raw.empty() || receive(s, flow, r.raw.data(), r.raw.size()));
}

// The requests of a connection that answers no more (blackholed, stalled,
// a stall fault, a recorded server that went silent): each is still in
// the journal, until the client leaves or the side's change ends it.
void Simulator::Impl::ignoreRequests(int side, int connection, tcp::socket &s, int flow) {
    Request request;
    while (readRequest(side, s, flow, request)) {
        arrived(side, connection, request);
    }
    drain(s);
}

// Logs and journals a request and lets the scenario act on it; the
// journal entry's number.
uint64_t Simulator::Impl::arrived(int side, int connection, const Request &r) {
    const Header &request = r.header;
    log.line("side %c: %s (command %u%s, %u body bytes%s)", "XY"[side],
             commandName(request.commandType), request.commandType,
             request.cancelFlag ? ", cancel" : "", request.dataSize,
             r.raw.empty() ? "" : (", " + std::to_string(r.raw.size()) + " raw").c_str());
    JournalEntry entry;
    entry.side = side;
    entry.connection = connection;
    entry.command = request.commandType;
    entry.cancel = request.cancelFlag != 0;
    entry.requestId = request.requestId;
    entry.fields = requestFields(request, r.body);
    const uint64_t number = journal.record(std::move(entry));
    scenario.requestArrived(request.commandType, api, log);
    return number;
}

// Journals the request, lets the scenario act on it, and answers unless
// the scenario's change of the side ended or stalled this connection.
bool Simulator::Impl::answer(int side, int connection, tcp::socket &s, int flow,
                             std::atomic<int> &action, const Request &r, Traffic &traffic) {
    if (!requestFaults(side, connection, s, flow, r, traffic)) {
        return false;
    }
    const uint64_t number = arrived(side, connection, r);
    if (action != int(ConnectionAction::kKept)) {
        return false;
    }
    CurrentRequest current(journal, number);
    std::optional<Reply> reply = replyTo(side, connection, s, flow, r);
    return reply && deliver(side, connection, s, flow, number, r.header, *reply, traffic);
}

// The state's answer, or the capture's when replaying; none when the
// connection is to end instead.
std::optional<Reply> Simulator::Impl::replyTo(int side, int connection, tcp::socket &s, int flow,
                                              const Request &r) {
    if (!replay) {
        return state.handle(side, connection, r.header, r.body, r.raw);
    }
    ReplayAnswer recorded = replay->answer(side, r.header, r.body, r.raw);
    switch (recorded.kind) {
    case ReplayAnswer::kAnswer: return std::move(recorded.reply);
    case ReplayAnswer::kCut: send(s, flow, recorded.wire, recorded.wire.size(), 0, 0); break;
    case ReplayAnswer::kSilent: ignoreRequests(side, connection, s, flow); break;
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
    error_code ec;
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

// How an answer goes out once its faults have played: whole or in timed
// pieces, and how much of it before the connection closes.
struct Simulator::Impl::AnswerPlan {
    size_t piece = 0;
    int pieceDelayMs = 0;
    uint64_t limit = UINT64_MAX;  // bytes of the answer sent before closing
    int64_t delayedMs = 0;        // what latencies waited, for the journal
};

// One fault on an answer; false when the connection ends instead.
bool Simulator::Impl::playOnAnswer(int side, int connection, tcp::socket &s, int flow,
                                   const Fault &f, const Header &request, Reply &reply,
                                   AnswerPlan &plan, Traffic &traffic) {
    switch (f.kind) {
    case Fault::kFail: reply.header.errorCode = f.errorCode; return true;
    case Fault::kDelay: return sleepFor(f.delayMs);
    case Fault::kStall:
        log.line("side %c: stalling on %s", "XY"[side], commandName(request.commandType));
        ignoreRequests(side, connection, s, flow);
        return false;
    case Fault::kCloseMid: plan.limit = std::min<uint64_t>(plan.limit, kCloseMidShare); return true;
    case Fault::kBadSize: reply.body.push_back(0); return true;
    case Fault::kPieces:
        plan.piece = f.pieceSize;
        plan.pieceDelayMs = f.delayMs;
        return true;
    case Fault::kLatency:
        plan.delayedMs += f.delayMs;
        return sleepFor(f.delayMs);
    case Fault::kBandwidth:
        // A tenth of a second's bytes each tenth of a second; one byte at a
        // time below ten a second.
        plan.piece = size_t(std::max<uint64_t>(1, f.bytes / 10));
        plan.pieceDelayMs = f.bytes >= 10 ? 100 : int(1000 / f.bytes);
        return true;
    case Fault::kSlowClose: traffic.slowCloseMs = std::max(traffic.slowCloseMs, f.delayMs); return true;
    case Fault::kLimitData:
        plan.limit = std::min(plan.limit, f.bytes > traffic.sent ? f.bytes - traffic.sent : 0);
        return true;
    case Fault::kTimeout: return timeOut(side, connection, s, flow, f.delayMs);
    case Fault::kReset: return resetAfter(f.delayMs, traffic);
    }
    return true;
}

// Nothing more on the connection: closed after `ms`, or, with 0, left
// open, its requests read and journalled, until the client leaves.
bool Simulator::Impl::timeOut(int side, int connection, tcp::socket &s, int flow, int ms) {
    if (ms == 0) {
        ignoreRequests(side, connection, s, flow);
    } else {
        sleepFor(ms);
    }
    return false;
}

bool Simulator::Impl::resetAfter(int ms, Traffic &traffic) {
    sleepFor(ms);
    traffic.reset = true;
    return false;
}

// One network fault on a request, before the server sees it; false when
// the connection ends instead.
bool Simulator::Impl::playOnRequest(int side, int connection, tcp::socket &s, int flow,
                                    const Fault &f, uint64_t size, Traffic &traffic) {
    switch (f.kind) {
    case Fault::kLatency: return sleepFor(f.delayMs);
    case Fault::kBandwidth: return sleepFor(int(std::min<uint64_t>(size * 1000 / f.bytes, kMaxDelayMs)));
    case Fault::kSlowClose: traffic.slowCloseMs = std::max(traffic.slowCloseMs, f.delayMs); return true;
    case Fault::kLimitData: return traffic.received <= f.bytes;
    case Fault::kTimeout: return timeOut(side, connection, s, flow, f.delayMs);
    case Fault::kReset: return resetAfter(f.delayMs, traffic);
    default: return true;  // the answers' faults have no request direction
    }
}

// The network faults of the request's direction, in the order they were added.
bool Simulator::Impl::requestFaults(int side, int connection, tcp::socket &s, int flow,
                                    const Request &r, Traffic &traffic) {
    const uint64_t size = kHeaderSize + r.body.size() + r.raw.size();
    traffic.received += size;
    for (const Fault &f : settings.takeFaults(side, r.header.commandType, Fault::kRequests)) {
        if (!playOnRequest(side, connection, s, flow, f, size, traffic)) {
            log.line("side %c: %s fault on the request: the connection ends", "XY"[side],
                     faultName(f.kind));
            return false;
        }
    }
    return true;
}

// Plays the faults on the answer and sends it. The journal has the answer
// before the client can: a test that got it finds it there.
bool Simulator::Impl::deliver(int side, int connection, tcp::socket &s, int flow,
                              uint64_t number, const Header &request, Reply &reply,
                              Traffic &traffic) {
    std::vector<std::string> played;
    AnswerPlan plan;
    // --pieces and --piece-delay are faults of the command line, and touch
    // the sides --fault-side names, as the others do.
    const bool touched = (config.faultSides & (1 << side)) != 0;
    plan.piece = touched ? config.pieceSize : 0;
    plan.pieceDelayMs = touched ? config.pieceDelayMs : 0;
    for (const Fault &f : settings.takeFaults(side, request.commandType)) {
        played.push_back(faultName(f.kind));
        if (!playOnAnswer(side, connection, s, flow, f, request, reply, plan, traffic)) {
            return false;
        }
    }
    reply.header.dataSize = uint32_t(reply.body.size());
    nlohmann::json fields = answerFields(request, reply.body);
    if (plan.delayedMs) fields["delayMs"] = plan.delayedMs;
    journal.answered(number, reply.header.errorCode, reply.body.size() + reply.raw.size(),
                     played, fields);
    Bytes wire = encodeHeader(reply.header);
    wire.insert(wire.end(), reply.body.begin(), reply.body.end());
    wire.insert(wire.end(), reply.raw.begin(), reply.raw.end());
    // A close in the middle sends half the answer.
    const uint64_t limit = plan.limit == kCloseMidShare ? wire.size() / 2 : plan.limit;
    if (limit < wire.size()) {
        log.line("side %c: closing after %llu bytes of the answer to %s", "XY"[side],
                 (unsigned long long)limit, commandName(request.commandType));
        send(s, flow, wire, size_t(limit), plan.piece, plan.pieceDelayMs);
        traffic.sent += limit;
        return false;
    }
    traffic.sent += wire.size();
    return send(s, flow, wire, wire.size(), plan.piece, plan.pieceDelayMs);
}

// Sends the first `limit` bytes, in pieces when told to.
bool Simulator::Impl::send(tcp::socket &s, int flow, const Bytes &wire, size_t limit,
                           size_t piece, int pieceDelayMs) {
    piece = piece ? piece : std::max<size_t>(limit, 1);
    for (size_t at = 0; at < limit; at += piece) {
        if (pieceDelayMs && !sleepFor(pieceDelayMs)) {
            return false;
        }
        error_code ec;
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
    error_code ec;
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
            error_code ec;
            if (a) a->close(ec);
        }
        for (auto &d : droppers) {
            d.reset();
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
            error_code ec;
            c.socket->shutdown(tcp::socket::shutdown_both, ec);
        }
    }
    for (Connection &c : ending) {
        c.thread.join();
    }
    // One that never started, refused at its files, says only why.
    if (started) {
        log.line("stopped");
    }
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
        // Each call is checked as the control API checks it, so a mistake
        // stops the start instead of failing later in a log line.
        auto check = [this](const Scenario::Action &a) {
            return api.problem(a.method, a.path, a.body.dump());
        };
        require("--scenario", config.scenarioFile, scenario.load(config.scenarioFile, check));
    }
    checkCapture();
    openReplay();
}

// The capture is checked before the sides listen but opened only once they
// do: a simulator that cannot start leaves an earlier capture as it was.
void Simulator::Impl::checkCapture() {
    const std::string &capture = config.pcapFile;
    if (capture.empty()) {
        return;
    }
    const std::string problem = streamProblem(capture);
    const bool regular = problem.empty() && outputProblem(capture).empty();
    // Opening a FIFO to check it would wait for its reader.
    require("--pcap", capture, regular ? creationProblem(capture) : problem);
}

void Simulator::Impl::openCapture() {
    std::string error;
    if (!config.pcapFile.empty() && !pcap.open(config.pcapFile, error)) {
        throw FileError("--pcap " + error);
    }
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
    i.started = true;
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
    i.openCapture();
    i.ioThread = std::thread([&i] { i.io.run(); });
    if (i.config.controlWanted) {
        HttpSettings settings;
        settings.idleMs = i.config.controlIdleMs;
        settings.requestMs = i.config.controlRequestMs;
        settings.allowCrossOrigin = i.config.controlCrossOrigin;
        i.controlPort = i.http.start(i.config.controlAddress, i.config.controlPort, settings);
    }
    i.scenario.start(i.api, i.log);
}

void Simulator::stop() { impl_->stop(); }

ServerState &Simulator::state() { return impl_->state; }

ControlApi &Simulator::control() { return impl_->api; }

Journal &Simulator::journal() { return impl_->journal; }

Logger &Simulator::log() { return impl_->log; }

unsigned short Simulator::controlPort() const { return impl_->controlPort; }

} // namespace tavsim
