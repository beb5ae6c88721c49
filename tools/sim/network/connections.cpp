// The connections of the sides: each accepted one served on a thread of its
// own, request by request, until the client leaves or a side's change
// ends it; what it reads and sends goes to the capture too.
#include "network/simulator_impl.h"

#include "record/replay.h"
#include "wire/request_fields.h"

#include <algorithm>
#include <optional>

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

} // namespace tavsim
