#include "control/control_api.h"

#include "base/number.h"
#include "control/call_values.h"
#include "control/fault_json.h"
#include "record/journal_verify.h"

#include <vector>

namespace tavsim {

using nlohmann::json;

namespace {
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
    std::string parameter;
    std::vector<std::pair<std::string, std::string>> query;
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

JournalFilter filterOf(const ControlApi::Call &c) {
    JournalFilter filter;
    for (const auto &field : c.query) {
        if (field.first == "command") {
            filter.command = commandIn(field.second);
        } else if (field.first == "side") {
            filter.side = sideIndex(field.second);
        } else if (field.first == "since") {
            filter.since = numberIn(field.second, "since", UINT64_MAX);
        } else {
            throw badRequest("unknown query field '" + field.first + "'");
        }
    }
    return filter;
}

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
    if (!query.empty()) {
        for (const std::string &field : split(query, '&')) {
            size_t equals = field.find('=');
            c.query.emplace_back(field.substr(0, equals),
                                 equals == std::string::npos ? "" : field.substr(equals + 1));
        }
    }
    if (body.find_first_not_of(" \t\r\n") != std::string::npos) {
        c.body = json::parse(body, nullptr, false);
        if (!c.body.is_object()) {
            throw badRequest("the body is not a JSON object");
        }
    }
    return c;
}
} // namespace

ControlApi::ControlApi(const ControlTargets &pair) : pair_(pair) {}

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
    return answer.status < 300 ? "" : answer.body.value("error", "status " + std::to_string(answer.status));
}

ApiAnswer ControlApi::dispatch(const std::string &method, const std::string &target,
                               const std::string &body, bool dryRun) {
    const size_t mark = target.find('?');
    const std::string path = target.substr(0, mark);
    std::string parameter;
    bool pathKnown = false;
    const Route *route = routeOf(method, path, parameter, pathKnown);
    try {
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
    const SideMode mode = pair_.sides.mode(side);
    return {{"side", side == 0 ? "x" : "y"},
            {"address", side == 0 ? pair_.config.addressX : pair_.config.addressY},
            {"mode", modeName(mode)},
            {"listening", listens(mode)},
            {"status", pair_.settings.words().status[side]},
            {"connections", pair_.sides.openConnections(side)}};
}

json ControlApi::wordsJson() {
    const LoginWords w = pair_.settings.words();
    return {{"statusX", w.status[0]}, {"statusY", w.status[1]},
            {"clientWord", w.clientWord}, {"tailWord", w.tailWord}};
}

ApiAnswer ControlApi::state(const Call &) {
    json pair = pair_.state.summary();
    pair["sides"] = {sideJson(0), sideJson(1)};
    pair["words"] = wordsJson();
    pair["port"] = pair_.config.port;
    pair["faults"] = pair_.settings.faults().size();
    pair["journal"] = pair_.journal.entries(JournalFilter{}).size();
    return {200, pair};
}

// A down side resets its open connections unless told otherwise, as a PC
// switched off would; any other change keeps them.
ApiAnswer ControlApi::setSide(const Call &c) {
    const int side = sideIndex(c.parameter);
    onlyFields(c.body, {"mode", "connections", "status"});
    SideMode mode = pair_.sides.mode(side);
    if (c.body.contains("mode") && !modeFromName(textIn(c.body["mode"], "mode"), mode)) {
        throw badRequest("mode: not up, refusing, blackholed, dropping or down");
    }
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
    if (c.dryRun) {
        return {200, nullptr};
    }
    // The side first: a side that cannot listen again refuses the whole
    // call, its status word included.
    const std::string problem = pair_.sides.setSide(side, mode, action);
    if (!problem.empty()) {
        throw CallError(409, problem);
    }
    if (newStatus) {
        LoginWords words = pair_.settings.words();
        words.status[side] = status;
        pair_.settings.setWords(words);
    }
    return {200, sideJson(side)};
}

ApiAnswer ControlApi::setWords(const Call &c) {
    onlyFields(c.body, {"statusX", "statusY", "clientWord", "tailWord"});
    LoginWords words = pair_.settings.words();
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
    pair_.settings.setWords(words);
    return {200, wordsJson()};
}

ApiAnswer ControlApi::listFaults(const Call &) {
    json list = json::array();
    for (const LiveFault &f : pair_.settings.faults()) {
        list.push_back(faultJson(f));
    }
    return {200, {{"faults", list}}};
}

ApiAnswer ControlApi::addFault(const Call &c) {
    LiveFault f = faultOf(c.body);
    if (c.dryRun) {
        return {201, nullptr};
    }
    f.id = pair_.settings.addFault(f);
    pair_.log.line("fault %d added: %s", f.id, faultJson(f).dump().c_str());
    return {201, faultJson(f)};
}

ApiAnswer ControlApi::removeFault(const Call &c) {
    uint64_t id = 0;
    const bool number = parseNumber(c.parameter, 1, INT32_MAX, id);
    if (number && c.dryRun) {
        return {200, nullptr};  // the fault may be there by the time the call is made
    }
    if (!number || !pair_.settings.removeFault(int(id))) {
        throw CallError(404, "no fault " + c.parameter);
    }
    return {200, {{"removed", id}}};
}

ApiAnswer ControlApi::clearFaults(const Call &c) {
    if (c.dryRun) {
        return {200, nullptr};
    }
    pair_.settings.clearFaults();
    return {200, {{"faults", json::array()}}};
}

ApiAnswer ControlApi::listJournal(const Call &c) {
    json list = json::array();
    for (const JournalEntry &e : pair_.journal.entries(filterOf(c))) {
        list.push_back(toJson(e));
    }
    return {200, {{"entries", list}}};
}

// The count of the filter's entries, and of each command among them.
ApiAnswer ControlApi::countJournal(const Call &c) {
    json commands = json::object();
    const std::vector<JournalEntry> entries = pair_.journal.entries(filterOf(c));
    for (const JournalEntry &e : entries) {
        const char *name = commandName(e.command);
        commands[name] = commands.value(name, 0) + 1;
    }
    return {200, {{"count", entries.size()}, {"commands", commands}}};
}

// The entries of the query's filter against the body's matchers and count.
ApiAnswer ControlApi::verifyJournal(const Call &c) {
    std::vector<json> listed;
    for (const JournalEntry &e : pair_.journal.entries(filterOf(c))) {
        listed.push_back(toJson(e));
    }
    try {
        json answer = tavsim::verifyJournal(listed, c.body);
        return {200, c.dryRun ? json(nullptr) : answer};
    } catch (const BadVerification &e) {
        throw badRequest(e.what());
    }
}

ApiAnswer ControlApi::clearJournal(const Call &c) {
    if (c.dryRun) {
        return {200, nullptr};
    }
    pair_.journal.clear();
    return {200, {{"entries", json::array()}}};
}

ApiAnswer ControlApi::listScenario(const Call &) { return {200, pair_.scenario.listing()}; }

// Replaces the steps with the body's, checked as a file's are, and starts
// them at once.
ApiAnswer ControlApi::loadScenario(const Call &c) {
    if (c.dryRun) {
        return {200, nullptr};
    }
    const std::string problem = pair_.scenario.load(c.body, [this](const Scenario::Action &a) {
        return this->problem(a.method, a.path, a.body.dump());
    });
    if (!problem.empty()) {
        throw badRequest(problem);
    }
    pair_.log.line("scenario loaded: %u steps", unsigned(c.body["steps"].size()));
    return {200, pair_.scenario.listing()};
}

ApiAnswer ControlApi::clearScenario(const Call &c) {
    if (!c.dryRun) {
        pair_.scenario.clear();
    }
    return {200, c.dryRun ? json(nullptr) : pair_.scenario.listing()};
}

ApiAnswer ControlApi::reset(const Call &c) {
    onlyFields(c.body, {});
    if (c.dryRun) {
        return {200, nullptr};
    }
    resetPair();
    return state(c);
}

// Words, faults, the pair's data and the journal as at the start; a side
// listens again when it did at the start. Open connections stay.
void ControlApi::resetPair() {
    pair_.settings.reset();
    pair_.state.reset();
    pair_.journal.clear();
    pair_.scenario.rearm();
    for (int side = 0; side < 2; ++side) {
        const bool served = pair_.config.serve & (1 << side);
        pair_.sides.setSide(side, served ? SideMode::kUp : SideMode::kRefusing,
                            ConnectionAction::kKept);
    }
    pair_.log.line("reset to the start-up state");
}

} // namespace tavsim
