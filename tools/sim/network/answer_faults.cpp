// The faults played on a connection, as a network or a failing server
// would play them: on each request before the pair sees it, and on each
// answer before it goes out.
#include "network/simulator_impl.h"

#include "wire/request_fields.h"

#include <algorithm>

namespace tavsim {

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

} // namespace tavsim
