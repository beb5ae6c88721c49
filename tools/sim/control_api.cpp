/*
 * Carries out the control API's calls on the simulator behind sim_. dispatch splits the target at
 * its '?', finds the handler in kRoutes, parses query and body into a Call and runs the handler,
 * which checks its fields before it changes anything. A refusal is thrown as CallError from any
 * depth and becomes a status with an error text in dispatch. A dry run takes the same path but
 * stops short of the change; problem() uses it, and so do the steps of a scenario loaded through
 * the API.
 */
#include "control_api.h"

#include "journal_verify.h"
#include "number.h"
#include "simulator_impl.h"

#include <random>
#include <stdexcept>
#include <vector>

namespace tavsim {

using nlohmann::json;

namespace {
// A call the API cannot carry out, with the status that says why.
struct CallError : std::runtime_error {
    CallError(int status, const std::string &what) : std::runtime_error(what), status(status) {}
    // Becomes the answer's status: 400 for a bad field or value, 404 for an unknown path, side or
    // fault, 405 for a method the path lacks, 409 when a side cannot be changed as asked.
    int status;
};

CallError badRequest(const std::string &what) { return CallError(400, what); }

// Keeps empty parts and gives at least one: "/sides/x" becomes "", "sides" and "x", and an empty
// text one empty part.
std::vector<std::string> split(const std::string &text, char separator) {
    std::vector<std::string> parts;
    size_t at = 0;
    for (size_t next; (next = text.find(separator, at)) != std::string::npos; at = next + 1) {
        parts.push_back(text.substr(at, next - at));
    }
    parts.push_back(text.substr(at));
    return parts;
}
} // namespace

// A call as the handlers see it: the path's {side} or {id}, the query's
// fields and the body's object.
struct ControlApi::Call {
    // Taken from the path as it stands, with no percent-decoding; the handler has to check it.
    std::string parameter;
    // In the order given, repeated names included.
    std::vector<std::pair<std::string, std::string>> query;
    // An object even when the request has no body, so that handlers can look up fields without a
    // test.
    json body = json::object();
    // Checked as a call would be, and not carried out: how a scenario's
    // steps are checked before the simulator starts.
    bool dryRun = false;
};

namespace {
using Handler = ApiAnswer (ControlApi::*)(const ControlApi::Call &);

struct Route {
    const char *method;
    const char *path;  // a segment in braces matches any one segment
    Handler handler;
};

// Patterns match segment by segment, so "/faults/7" fits "/faults/{id}" and sets the parameter to
// "7". A segment in braces also matches an empty one, as in "/faults/". Without braces in the
// pattern the parameter is left as it was.
bool pathMatches(const std::string &pattern, const std::string &path, std::string &parameter) {
    std::vector<std::string> want = split(pattern, '/'), have = split(path, '/');
    if (want.size() != have.size()) {
        return false;
    }
    for (size_t i = 0; i < want.size(); ++i) {
        if (!want[i].empty() && want[i].front() == '{') {
            parameter = have[i];
        } else if (want[i] != have[i]) {
            return false;
        }
    }
    return true;
}

// A number as JSON gives it, or as text: decimal, or hex after 0x.
uint64_t numberIn(const json &value, const char *name, uint64_t max) {
    uint64_t number = 0;
    // A negative or fractional JSON number is neither unsigned nor a string, and so is refused as
    // not a number in the range.
    if (value.is_number_unsigned()) {
        number = value.get<uint64_t>();
    } else if (!value.is_string() || !parseNumber(value.get<std::string>(), 0, max, number)) {
        throw badRequest(std::string(name) + ": not a number from 0 to " + std::to_string(max));
    }
    // parseNumber is given the limit for text; a JSON number meets it first here.
    if (number > max) {
        throw badRequest(std::string(name) + ": more than " + std::to_string(max));
    }
    return number;
}

std::string textIn(const json &value, const char *name) {
    if (!value.is_string()) {
        throw badRequest(std::string(name) + ": expected a string");
    }
    return value.get<std::string>();
}

// Refuses a body field the call does not know, so that a misspelt one is
// not ignored silently.
void onlyFields(const json &body, std::initializer_list<const char *> known) {
    // An empty list of known names refuses every field, which is how a call that takes no body
    // says so.
    for (const auto &item : body.items()) {
        bool found = false;
        for (const char *name : known) {
            found = found || item.key() == name;
        }
        if (!found) {
            throw badRequest("unknown field '" + item.key() + "'");
        }
    }
}

// Gives the index used for a side throughout: 0 for x, 1 for y. The masks that faults use are
// numbered differently, see kSideNames.
int sideIndex(const std::string &name) {
    if (name != "x" && name != "y") {
        throw CallError(404, "no side '" + name + "' (x or y)");
    }
    return name == "x" ? 0 : 1;
}

// -1 stands for all commands, but a negative number from commandFromText means an unknown one, so
// "all" has to be told apart by its text.
int commandIn(const std::string &text) {
    int command = text == "all" ? -1 : commandFromText(text);
    if (text != "all" && command < 0) {
        throw badRequest("unknown command '" + text + "'");
    }
    return command;
}

// Indexed by mask - 1, with bit 0 for x and bit 1 for y: 1 is x, 2 is y, 3 is both.
const char *const kSideNames[] = {"x", "y", "both"};

// The mask must be from 1 to 3; 0 would read before the table.
std::string sidesName(int mask) { return kSideNames[mask - 1]; }

int sidesMask(const std::string &name) {
    for (int mask = 1; mask <= 3; ++mask) {
        if (name == kSideNames[mask - 1]) {
            return mask;
        }
    }
    throw badRequest("side: '" + name + "' is not x, y or both");
}

// The fields each kind of fault takes beside kind, command, side and
// count: those it needs, and those it may have. The network faults may act
// on the requests instead of the answers, and all may play on a share of
// the answers only, with a seed that repeats a run.
struct FaultFields {
    // Has to equal the row's place in kFaultFields, which is indexed by kind.
    Fault::Kind kind;
    std::vector<const char *> needed, optional;
};
// One row for each kind, in the order of Fault::Kind, since checkFaultFields and faultJson index
// it by kind. A new field name also needs a line in faultOf to read it and one in faultJson to
// show it.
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

// Relies on the order of the enum: the network kinds start at kLatency and run to its end, so a
// new kind that is not one belongs before it.
bool networkFault(Fault::Kind kind) { return kind >= Fault::kLatency; }

std::string fieldList(const std::vector<const char *> &names) {
    std::string text;
    for (const char *name : names) text += (text.empty() ? "" : ", ") + std::string(name);
    return text;
}

// Refuses a field the kind does not take and one it needs that is missing.
void checkFaultFields(const json &body, Fault::Kind kind) {
    const FaultFields &f = kFaultFields[kind];
    // A copy, as the fields common to all kinds, and the direction of the network ones, are added
    // for this check alone.
    std::vector<const char *> optional = f.optional;
    optional.insert(optional.end(), {"probability", "seed"});
    if (networkFault(kind)) optional.push_back("direction");
    // Put together ahead of both checks, so that either refusal tells the whole of what the kind
    // takes, as in "fail takes code, and optionally probability, seed; code is missing".
    const std::string wants = std::string(faultName(kind)) + " takes " +
                              (f.needed.empty() ? "no value" : fieldList(f.needed)) +
                              ", and optionally " + fieldList(optional);
    for (const char *name : f.needed) {
        if (!body.contains(name)) throw badRequest(wants + "; " + name + " is missing");
    }
    for (const auto &item : body.items()) {
        const std::string &key = item.key();
        bool known = key == "kind" || key == "command" || key == "side" || key == "count";
        // A const view of the list, so that both pointers in the braces below have one type; with
        // differing types the loop would not compile.
        const std::vector<const char *> &mayHave = optional;
        for (const auto *list : {&f.needed, &mayHave}) {
            for (const char *name : *list) known = known || key == name;
        }
        if (!known) throw badRequest(wants + "; not " + key);
    }
}

// Shows just the fields its kind takes, optional ones included even when the request left them
// out. A fault without a limit, held as a negative remaining, has the count null.
json faultJson(const LiveFault &f) {
    const Fault &fault = f.fault;
    json j = {{"id", f.id},
              {"kind", faultName(fault.kind)},
              {"command", fault.command < 0 ? "all" : commandName(uint8_t(fault.command))},
              {"side", sidesName(f.sides)},
              {"count", f.remaining < 0 ? json(nullptr) : json(f.remaining)},
              {"probability", f.probability},
              {"seed", f.seed}};
    const FaultFields &fields = kFaultFields[fault.kind];
    for (const auto *list : {&fields.needed, &fields.optional}) {
        // Made a std::string so that == compares the text and not the pointers.
        for (const std::string name : *list) {
            if (name == "code") j[name] = fault.errorCode;
            if (name == "delayMs") j[name] = fault.delayMs;
            if (name == "pieceSize") j[name] = fault.pieceSize;
            if (name == "jitterMs") j[name] = fault.jitterMs;
            // The two names share one member, as no kind takes both.
            if (name == "bytesPerSecond" || name == "bytes") j[name] = fault.bytes;
        }
    }
    if (networkFault(fault.kind)) {
        j["direction"] = fault.direction == Fault::kAnswers ? "answers" : "requests";
    }
    return j;
}

// Names are looked up through the table, but the list in the error text is written by hand and has
// to follow a new kind.
Fault::Kind faultKind(const std::string &name) {
    for (const FaultFields &f : kFaultFields) {
        if (name == faultName(f.kind)) {
            return f.kind;
        }
    }
    throw badRequest("kind: '" + name + "' is not fail, delay, stall, closeMid, badSize, pieces, "
                     "latency, bandwidth, slowClose, limitData, timeout or reset");
}

// A share from 0 to 1, as a JSON number.
double probabilityIn(const json &value) {
    // Whole numbers 0 and 1 pass as well as 0.25; text does not. The type is tested first because
    // get<double>() throws on a value that is not a number.
    if (!value.is_number() || value.get<double>() < 0 || value.get<double>() > 1) {
        throw badRequest("probability: not a number from 0 to 1");
    }
    return value.get<double>();
}

JournalFilter filterOf(const ControlApi::Call &c) {
    JournalFilter filter;
    // A field given twice takes its last value. A stray '&' at the end makes a field with an empty
    // name, which is refused as unknown.
    for (const auto &field : c.query) {
        if (field.first == "command") {
            filter.command = commandIn(field.second);
        } else if (field.first == "side") {
            filter.side = sideIndex(field.second);
        } else if (field.first == "since") {
            // The text becomes a JSON string on the way in, so decimal and 0x forms both work.
            filter.since = numberIn(field.second, "since", UINT64_MAX);
        } else {
            throw badRequest("unknown query field '" + field.first + "'");
        }
    }
    return filter;
}

// Served calls are looked up here, scenario steps' among them. A handler that changes anything has
// to check its input first and return on dryRun before the change, as problem() runs it for a step
// that is merely being loaded.
const Route kRoutes[] = {
    {"GET", "/state", &ControlApi::state},
    {"PUT", "/sides/{side}", &ControlApi::setSide},
    {"PUT", "/words", &ControlApi::setWords},
    {"GET", "/faults", &ControlApi::listFaults},
    {"POST", "/faults", &ControlApi::addFault},
    {"DELETE", "/faults", &ControlApi::clearFaults},
    {"DELETE", "/faults/{id}", &ControlApi::removeFault},
    {"GET", "/journal", &ControlApi::listJournal},
    {"DELETE", "/journal", &ControlApi::clearJournal},
    {"GET", "/journal/count", &ControlApi::countJournal},
    {"POST", "/journal/verify", &ControlApi::verifyJournal},
    {"POST", "/reset", &ControlApi::reset},
    {"GET", "/scenario", &ControlApi::listScenario},
    {"POST", "/scenario", &ControlApi::loadScenario},
    {"DELETE", "/scenario", &ControlApi::clearScenario},
};

// The route of `method` on `path`; null, with `pathKnown` telling whether
// another method has the path.
const Route *routeOf(const std::string &method, const std::string &path, std::string &parameter,
                     bool &pathKnown) {
    pathKnown = false;
    for (const Route &r : kRoutes) {
        // The search goes on after a row with the right path and another method, since "/faults"
        // has one row each for GET, POST and DELETE. PUT on "/state" ends with null and pathKnown
        // true, which dispatch answers 405.
        if (pathMatches(r.path, path, parameter)) {
            pathKnown = true;
            if (method == r.method) {
                return &r;
            }
        }
    }
    return nullptr;
}

ControlApi::Call parseCall(const std::string &query, const std::string &body) {
    ControlApi::Call c;
    // Splitting an empty query would give one field with no name, which the journal calls would
    // refuse.
    if (!query.empty()) {
        for (const std::string &field : split(query, '&')) {
            // Split at the first '=' alone: "since=5" gives "since" and "5", and "since" without
            // one gives an empty value. Nothing is percent-decoded.
            size_t equals = field.find('=');
            c.query.emplace_back(field.substr(0, equals),
                                 equals == std::string::npos ? "" : field.substr(equals + 1));
        }
    }
    // A body that is missing or blank leaves the empty object in place.
    if (body.find_first_not_of(" \t\r\n") != std::string::npos) {
        // With exceptions off, a syntax error gives a discarded value, which is no object either,
        // so both mistakes get the same 400.
        c.body = json::parse(body, nullptr, false);
        if (!c.body.is_object()) {
            throw badRequest("the body is not a JSON object");
        }
    }
    return c;
}
} // namespace

ControlApi::ControlApi(Simulator::Impl &sim) : sim_(sim) {}

// Takes a path without its query; one left on is matched as part of the last segment.
bool ControlApi::serves(const std::string &method, const std::string &path) {
    std::string parameter;
    bool pathKnown = false;
    return routeOf(method, path, parameter, pathKnown) != nullptr;
}

ApiAnswer ControlApi::call(const std::string &method, const std::string &target,
                           const std::string &body) {
    return dispatch(method, target, body, false);
}

std::string ControlApi::problem(const std::string &method, const std::string &target,
                                const std::string &body) {
    ApiAnswer answer = dispatch(method, target, body, true);
    // A status from 300 up comes from dispatch's catch, whose body is an object with the error
    // text.
    return answer.status < 300 ? "" : answer.body.value("error", "status " + std::to_string(answer.status));
}

ApiAnswer ControlApi::dispatch(const std::string &method, const std::string &target,
                               const std::string &body, bool dryRun) {
    const size_t mark = target.find('?');
    // Without a '?', mark is npos and the path is the whole target.
    const std::string path = target.substr(0, mark);
    std::string parameter;
    bool pathKnown = false;
    const Route *route = routeOf(method, path, parameter, pathKnown);
    try {
        // Thrown within the try so that it is answered like a handler's refusal. It comes before
        // the body is parsed: an unknown path gets 404 even with a malformed body.
        if (!route) {
            throw pathKnown ? CallError(405, method + " is not a method of " + path)
                            : CallError(404, "no such path: " + path);
        }
        Call c = parseCall(mark == std::string::npos ? "" : target.substr(mark + 1), body);
        c.parameter = parameter;
        c.dryRun = dryRun;
        return (this->*route->handler)(c);
    } catch (const CallError &e) {
        return {e.status, {{"error", e.what()}}};
    }
}

json ControlApi::sideJson(int side) {
    // Read once, so that mode and listening in one answer agree.
    const SideMode mode = sim_.mode(side);
    return {{"side", side == 0 ? "x" : "y"},
            {"address", side == 0 ? sim_.config.addressX : sim_.config.addressY},
            {"mode", modeName(mode)},
            {"listening", mode == SideMode::kUp || mode == SideMode::kBlackholed},
            {"status", sim_.settings.words().status[side]},
            {"connections", sim_.openConnections(side)}};
}

// The names are those setWords takes, so an answer can be edited and sent back.
json ControlApi::wordsJson() {
    const LoginWords w = sim_.settings.words();
    return {{"statusX", w.status[0]}, {"statusY", w.status[1]},
            {"clientWord", w.clientWord}, {"tailWord", w.tailWord}};
}

ApiAnswer ControlApi::state(const Call &) {
    json pair = sim_.state.summary();
    // The braces make an array of two objects here. json turns a braced list into an object when
    // each element is a pair led by a string, as in the answers below.
    pair["sides"] = {sideJson(0), sideJson(1)};
    pair["words"] = wordsJson();
    pair["port"] = sim_.config.port;
    // Here faults and journal are counts; their own calls give the lists.
    pair["faults"] = sim_.settings.faults().size();
    pair["journal"] = sim_.journal.entries(JournalFilter{}).size();
    return {200, pair};
}

// A down side resets its open connections unless told otherwise, as a PC
// switched off would; any other change keeps them.
ApiAnswer ControlApi::setSide(const Call &c) {
    const int side = sideIndex(c.parameter);
    onlyFields(c.body, {"mode", "connections", "status"});
    // Starts from the present mode, which stays when the body names none.
    SideMode mode = sim_.mode(side);
    if (c.body.contains("mode") && !modeFromName(textIn(c.body["mode"], "mode"), mode)) {
        throw badRequest("mode: not up, refusing, blackholed, dropping or down");
    }
    // Only a body that itself asks for down gets the reset: {"mode": "down"} resets the
    // connections, while {"status": "0x23"} on a side already down keeps them. An explicit
    // connections field replaces either default.
    ConnectionAction action = mode == SideMode::kDown && c.body.contains("mode")
                                  ? ConnectionAction::kReset
                                  : ConnectionAction::kKept;
    if (c.body.contains("connections") &&
        !actionFromName(textIn(c.body["connections"], "connections"), action)) {
        throw badRequest("connections: not kept, closed, reset or stalled");
    }
    const bool newStatus = c.body.contains("status");
    const uint32_t status =
        newStatus ? uint32_t(numberIn(c.body["status"], "status", UINT32_MAX)) : 0;
    // Up to here settings were only read, so a dry run has checked every field and changed
    // nothing.
    if (c.dryRun) {
        return {200, nullptr};
    }
    // The side first: a side that cannot listen again refuses the whole
    // call, its status word included.
    const std::string problem = sim_.setSide(side, mode, action);
    // 409 and not 400, since the request itself was well formed and it is the side that could not
    // follow it.
    if (!problem.empty()) {
        throw CallError(409, problem);
    }
    if (newStatus) {
        // The words are set as a whole, so the others are read back and kept.
        LoginWords words = sim_.settings.words();
        words.status[side] = status;
        sim_.settings.setWords(words);
    }
    return {200, sideJson(side)};
}

ApiAnswer ControlApi::setWords(const Call &c) {
    onlyFields(c.body, {"statusX", "statusY", "clientWord", "tailWord"});
    // Works on a copy, so a bad value in the last field leaves the words before it unset too.
    LoginWords words = sim_.settings.words();
    // The targets and the names below run in step, and the loop's bound is their common length.
    uint32_t *targets[] = {&words.status[0], &words.status[1], &words.clientWord, &words.tailWord};
    const char *names[] = {"statusX", "statusY", "clientWord", "tailWord"};
    for (int i = 0; i < 4; ++i) {
        if (c.body.contains(names[i])) {
            *targets[i] = uint32_t(numberIn(c.body[names[i]], names[i], UINT32_MAX));
        }
    }
    if (c.dryRun) {
        return {200, nullptr};
    }
    sim_.settings.setWords(words);
    return {200, wordsJson()};
}

ApiAnswer ControlApi::listFaults(const Call &) {
    json list = json::array();
    for (const LiveFault &f : sim_.settings.faults()) {
        list.push_back(faultJson(f));
    }
    return {200, {{"faults", list}}};
}

// A fault from its body, each field checked against what its kind takes
// (kFaultFields).
LiveFault faultOf(const json &b) {
    if (!b.contains("kind")) {
        throw badRequest("kind: missing");
    }
    LiveFault f;
    Fault &fault = f.fault;
    fault.kind = faultKind(textIn(b["kind"], "kind"));
    // From here on each field in the body is one that this kind takes, so the lines below can go
    // by name without asking for the kind.
    checkFaultFields(b, fault.kind);
    fault.command = b.contains("command") ? commandIn(textIn(b["command"], "command")) : -1;
    f.sides = b.contains("side") ? sidesMask(textIn(b["side"], "side")) : kBothSides;
    // -1 plays without limit, which is why a written 0 needs the refusal below.
    f.remaining = b.contains("count") ? int(numberIn(b["count"], "count", INT32_MAX)) : -1;
    if (f.remaining == 0) {
        throw badRequest("count: 0 would never play the fault");
    }
    if (b.contains("code")) fault.errorCode = numberIn(b["code"], "code", kMaxFaultCode);
    if (b.contains("delayMs")) fault.delayMs = int(numberIn(b["delayMs"], "delayMs", kMaxDelayMs));
    if (b.contains("jitterMs")) fault.jitterMs = int(numberIn(b["jitterMs"], "jitterMs", kMaxDelayMs));
    if (b.contains("pieceSize")) fault.pieceSize = size_t(numberIn(b["pieceSize"], "pieceSize", kMaxChunk));
    // numberIn has no lower limit but 0, so the zero is refused apart.
    if (b.contains("pieceSize") && fault.pieceSize == 0) {
        throw badRequest("pieceSize: 0 would send nothing");
    }
    for (const char *name : {"bytesPerSecond", "bytes"}) {
        if (b.contains(name)) fault.bytes = numberIn(b[name], name, UINT32_MAX);
    }
    // Tied to the kind because limitData stores its bytes in the same member and may have 0 there.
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

ApiAnswer ControlApi::addFault(const Call &c) {
    // Throws on a bad body, so a dry run that gets past this line has had the whole fault checked.
    LiveFault f = faultOf(c.body);
    if (c.dryRun) {
        return {201, nullptr};
    }
    // The settings choose the id; it is stored first so that the log and the answer show it, along
    // with the seed the fault got.
    f.id = sim_.settings.addFault(f);
    sim_.log.line("fault %d added: %s", f.id, faultJson(f).dump().c_str());
    return {201, faultJson(f)};
}

ApiAnswer ControlApi::removeFault(const Call &c) {
    uint64_t id = 0;
    // Ids run from 1 to INT32_MAX. Text that is no such number gets the same 404 as an id no fault
    // has.
    const bool number = parseNumber(c.parameter, 1, INT32_MAX, id);
    if (number && c.dryRun) {
        return {200, nullptr};  // the fault may be there by the time the call is made
    }
    if (!number || !sim_.settings.removeFault(int(id))) {
        throw CallError(404, "no fault " + c.parameter);
    }
    return {200, {{"removed", id}}};
}

// A body is not looked at, and clearing an empty list answers the same.
ApiAnswer ControlApi::clearFaults(const Call &c) {
    if (c.dryRun) {
        return {200, nullptr};
    }
    sim_.settings.clearFaults();
    return {200, {{"faults", json::array()}}};
}

ApiAnswer ControlApi::listJournal(const Call &c) {
    json list = json::array();
    // The filter comes from the query; an unknown field or command in it throws before anything is
    // listed.
    for (const JournalEntry &e : sim_.journal.entries(filterOf(c))) {
        list.push_back(toJson(e));
    }
    return {200, {{"entries", list}}};
}

// The count of the filter's entries, and of each command among them.
ApiAnswer ControlApi::countJournal(const Call &c) {
    // An object from the start, as value() would throw on null. A command without entries does not
    // appear; two entries of one command take its number from 0 to 1 to 2.
    json commands = json::object();
    const std::vector<JournalEntry> entries = sim_.journal.entries(filterOf(c));
    for (const JournalEntry &e : entries) {
        const char *name = commandName(e.command);
        commands[name] = commands.value(name, 0) + 1;
    }
    return {200, {{"count", entries.size()}, {"commands", commands}}};
}

// The entries of the query's filter against the body's matchers and count.
ApiAnswer ControlApi::verifyJournal(const Call &c) {
    std::vector<json> listed;
    for (const JournalEntry &e : sim_.journal.entries(filterOf(c))) {
        listed.push_back(toJson(e));
    }
    try {
        // Qualified because the member function of the same name hides the free one. A dry run
        // verifies too, which is how a bad matcher is found, and just drops the result.
        json answer = tavsim::verifyJournal(listed, c.body);
        return {200, c.dryRun ? json(nullptr) : answer};
    } catch (const BadVerification &e) {
        // A malformed body gets 400; a well-formed one gets 200 with the verdict in the answer.
        throw badRequest(e.what());
    }
}

ApiAnswer ControlApi::clearJournal(const Call &c) {
    if (c.dryRun) {
        return {200, nullptr};
    }
    // Entries are dropped for good; the faults, words and sides are not touched by this call.
    sim_.journal.clear();
    return {200, {{"entries", json::array()}}};
}

ApiAnswer ControlApi::listScenario(const Call &) { return {200, sim_.scenario.listing()}; }

// Replaces the steps with the body's, checked as a file's are, and starts
// them at once.
ApiAnswer ControlApi::loadScenario(const Call &c) {
    // A scenario's steps do not get here, as actionOf refuses "/scenario" before it asks the
    // checker.
    if (c.dryRun) {
        return {200, nullptr};
    }
    // The lambda runs each step's calls dry. It is used during the load alone and not kept, and
    // load calls it before it locks its mutex.
    const std::string problem = sim_.scenario.load(c.body, [this](const Scenario::Action &a) {
        return this->problem(a.method, a.path, a.body.dump());
    });
    // After a refusal the earlier steps are still in force.
    if (!problem.empty()) {
        throw badRequest(problem);
    }
    // Reached only when load has accepted the body, so steps is there and is a list.
    sim_.log.line("scenario loaded: %u steps", unsigned(c.body["steps"].size()));
    return {200, sim_.scenario.listing()};
}

ApiAnswer ControlApi::clearScenario(const Call &c) {
    if (!c.dryRun) {
        sim_.scenario.clear();
    }
    // The listing comes after the clear and so shows no steps, with the state as it was left.
    return {200, c.dryRun ? json(nullptr) : sim_.scenario.listing()};
}

ApiAnswer ControlApi::reset(const Call &c) {
    // A body with any field at all is refused, so a reset meant to be partial does not wipe more
    // than was asked.
    onlyFields(c.body, {});
    if (c.dryRun) {
        return {200, nullptr};
    }
    sim_.reset();
    // Answers with the state as it is after the reset.
    return state(c);
}

} // namespace tavsim
