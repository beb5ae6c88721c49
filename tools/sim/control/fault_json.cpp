/*
 * Turns a request body into a LiveFault and a LiveFault back into JSON, with one table of fields
 * per kind steering both directions. Parsing finds the kind first, checks the body's field names
 * against that kind's row, and only then converts the values. Whatever is refused is thrown, so
 * the caller gets a whole fault or none. A new field needs its name in the table and a line in
 * both faultOf and faultJson.
 */
#include "control/fault_json.h"

#include "control/call_values.h"
#include "wire/protocol.h"

#include <random>
#include <string>
#include <vector>

namespace tavsim {

using nlohmann::json;

namespace {
// The fields each kind of fault takes beside kind, command, side and
// count: those it needs, and those it may have. The network faults may act
// on the requests instead of the answers, and all may play on a share of
// the answers only, with a seed that repeats a run.
struct FaultFields {
    Fault::Kind kind;
    std::vector<const char *> needed, optional;
};
// Indexed directly by the kind's value, so the rows must stay in the order of Fault::Kind, with
// none left out.
const FaultFields kFaultFields[] = {
    {Fault::kFail, {"code"}, {}},
    {Fault::kDelay, {"delayMs"}, {}},
    {Fault::kStall, {}, {}},
    {Fault::kCloseMid, {}, {}},
    {Fault::kBadSize, {}, {}},
    {Fault::kPieces, {"pieceSize"}, {"delayMs"}},
    {Fault::kLatency, {"delayMs"}, {"jitterMs"}},
    {Fault::kBandwidth, {"bytesPerSecond"}, {}},
    {Fault::kSlowClose, {"delayMs"}, {}},
    {Fault::kLimitData, {"bytes"}, {}},
    {Fault::kTimeout, {"delayMs"}, {}},
    {Fault::kReset, {}, {"delayMs"}},
};

// Rests on the order of the enum: kLatency and every kind declared after it accept a direction.
bool networkFault(Fault::Kind kind) { return kind >= Fault::kLatency; }

std::string fieldList(const std::vector<const char *> &names) {
    std::string text;
    for (const char *name : names) text += (text.empty() ? "" : ", ") + std::string(name);
    return text;
}

// Refuses a field the kind does not take and one it needs that is missing.
void checkFaultFields(const json &body, Fault::Kind kind) {
    const FaultFields &f = kFaultFields[kind];
    std::vector<const char *> optional = f.optional;
    optional.insert(optional.end(), {"probability", "seed"});
    if (networkFault(kind)) optional.push_back("direction");
    // For kLatency this reads "latency takes delayMs, and optionally jitterMs, probability, seed,
    // direction".
    const std::string wants = std::string(faultName(kind)) + " takes " +
                              (f.needed.empty() ? "no value" : fieldList(f.needed)) +
                              ", and optionally " + fieldList(optional);
    // Runs before the search for unknown fields, so a misspelt needed field is reported as
    // missing.
    for (const char *name : f.needed) {
        if (!body.contains(name)) throw badRequest(wants + "; " + name + " is missing");
    }
    for (const auto &item : body.items()) {
        const std::string &key = item.key();
        bool known = key == "kind" || key == "command" || key == "side" || key == "count";
        // A const view, so that both pointers in the list below have the same type; the braces
        // would not compile with a mix of const and non-const.
        const std::vector<const char *> &mayHave = optional;
        for (const auto *list : {&f.needed, &mayHave}) {
            for (const char *name : *list) known = known || key == name;
        }
        if (!known) throw badRequest(wants + "; not " + key);
    }
}

// The match is exact, case included. The message spells the names out by hand, so a new kind has
// to be added there too.
Fault::Kind faultKind(const std::string &name) {
    for (const FaultFields &f : kFaultFields) {
        if (name == faultName(f.kind)) {
            return f.kind;
        }
    }
    throw badRequest("kind: '" + name + "' is not fail, delay, stall, closeMid, badSize, pieces, "
                     "latency, bandwidth, slowClose, limitData, timeout or reset");
}
} // namespace

json faultJson(const LiveFault &f) {
    const Fault &fault = f.fault;
    // Negative numbers stand for no restriction: command -1 is listed as "all", a negative
    // remaining as a null count.
    json j = {{"id", f.id},
              {"kind", faultName(fault.kind)},
              {"command", fault.command < 0 ? "all" : commandName(uint8_t(fault.command))},
              {"side", sidesName(f.sides)},
              {"count", f.remaining < 0 ? json(nullptr) : json(f.remaining)},
              {"probability", f.probability},
              {"seed", f.seed}};
    const FaultFields &fields = kFaultFields[fault.kind];
    for (const auto *list : {&fields.needed, &fields.optional}) {
        // Copied into a std::string so that == compares the text, not the pointers.
        for (const std::string name : *list) {
            if (name == "code") j[name] = fault.errorCode;
            if (name == "delayMs") j[name] = fault.delayMs;
            if (name == "pieceSize") j[name] = fault.pieceSize;
            if (name == "jitterMs") j[name] = fault.jitterMs;
            if (name == "bytesPerSecond" || name == "bytes") j[name] = fault.bytes;
        }
    }
    if (networkFault(fault.kind)) {
        j["direction"] = fault.direction == Fault::kAnswers ? "answers" : "requests";
    }
    return j;
}

// A fault from its body, each field checked against what its kind takes
// (kFaultFields).
LiveFault faultOf(const json &b) {
    // A body that is not an object contains no key, so it is refused here as well.
    if (!b.contains("kind")) {
        throw badRequest("kind: missing");
    }
    LiveFault f;
    Fault &fault = f.fault;
    fault.kind = faultKind(textIn(b["kind"], "kind"));
    // Past this check a field that is present belongs to the kind, so the reads below need not
    // look at the kind again.
    checkFaultFields(b, fault.kind);
    fault.command = b.contains("command") ? commandIn(textIn(b["command"], "command")) : -1;
    f.sides = b.contains("side") ? sidesMask(textIn(b["side"], "side")) : kBothSides;
    // The INT32_MAX limit keeps the cast to int from overflowing; without a count the fault has no
    // limit.
    f.remaining = b.contains("count") ? int(numberIn(b["count"], "count", INT32_MAX)) : -1;
    if (f.remaining == 0) {
        throw badRequest("count: 0 would never play the fault");
    }
    if (b.contains("code")) fault.errorCode = numberIn(b["code"], "code", kMaxFaultCode);
    if (b.contains("delayMs")) fault.delayMs = int(numberIn(b["delayMs"], "delayMs", kMaxDelayMs));
    if (b.contains("jitterMs")) fault.jitterMs = int(numberIn(b["jitterMs"], "jitterMs", kMaxDelayMs));
    if (b.contains("pieceSize")) fault.pieceSize = size_t(numberIn(b["pieceSize"], "pieceSize", kMaxChunk));
    if (b.contains("pieceSize") && fault.pieceSize == 0) {
        throw badRequest("pieceSize: 0 would send nothing");
    }
    // Both names fill the same member, which works because no kind takes both.
    for (const char *name : {"bytesPerSecond", "bytes"}) {
        if (b.contains(name)) fault.bytes = numberIn(b[name], name, UINT32_MAX);
    }
    // Only bandwidth refuses 0 here; limitData may have 0 bytes.
    if (fault.kind == Fault::kBandwidth && fault.bytes == 0) {
        throw badRequest("bytesPerSecond: 0 would send nothing; a timeout fault does that");
    }
    if (b.contains("direction")) {
        const std::string direction = textIn(b["direction"], "direction");
        if (direction != "answers" && direction != "requests") {
            throw badRequest("direction: '" + direction + "' is not answers or requests");
        }
        fault.direction = direction == "answers" ? Fault::kAnswers : Fault::kRequests;
    }
    if (b.contains("probability")) f.probability = probabilityIn(b["probability"]);
    // Without a seed, one of its own, which the fault's listing shows so
    // that a run can be repeated.
    f.seed = b.contains("seed") ? numberIn(b["seed"], "seed", UINT64_MAX) : std::random_device{}();
    return f;
}

} // namespace tavsim
