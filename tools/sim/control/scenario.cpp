/*
 * Turns a scenario's JSON into steps and takes them, as control API calls, when their time comes
 * or their request arrives. A load reads the whole document into a list of its own before that
 * list replaces the running steps and everything is re-armed. Timed steps are taken by the thread
 * that start() begins, request steps by whichever thread calls requestArrived; both choose their
 * steps under mutex_ and make the calls after letting go of it. Steps, counts, state and clock are
 * shared under that mutex, and stop() ends the thread before they are destroyed.
 */
#include "control/scenario.h"

#include "base/logger.h"
#include "control/control_api.h"
#include "wire/protocol.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <stdexcept>

namespace tavsim {

using nlohmann::json;

namespace {
// Carries a reason, with its place such as "steps[1].do[0]", up through the nested readers to
// parse, which returns it as text.
struct Malformed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The readers call this first because it also settles that the value is an object: json's value()
// on anything else throws an exception of its own, which parse does not catch.
void onlyKeys(const json &object, const std::vector<std::string> &known, const std::string &what) {
    if (!object.is_object()) {
        throw Malformed(what + " is not an object");
    }
    for (const auto &item : object.items()) {
        if (std::find(known.begin(), known.end(), item.key()) == known.end()) {
            throw Malformed(what + ": unknown key '" + item.key() + "'");
        }
    }
}

// Accepts a JSON integer from 0 up; -1, 5.0 and the text "5" are all refused.
uint64_t wholeNumber(const json &value, const std::string &what) {
    if (!value.is_number_unsigned()) {
        throw Malformed(what + " is not a whole number");
    }
    return value.get<uint64_t>();
}

Scenario::Action actionOf(const json &j, const std::string &what,
                          const Scenario::Checker &check) {
    onlyKeys(j, {"method", "path", "body"}, what);
    // A missing key reads as null here and so fails the same test as one of the wrong type. The
    // plain look-ups by key below rely on both being present.
    if (!j.value("method", json()).is_string() || !j.value("path", json()).is_string()) {
        throw Malformed(what + " needs a method and a path");
    }
    Scenario::Action a{j["method"], j["path"], j.value("body", json::object())};
    // The path is matched as written, with no query cut off, so "/journal?side=x" is refused here.
    if (!ControlApi::serves(a.method, a.path)) {
        throw Malformed(what + ": the control API has no " + a.method + " " + a.path);
    }
    // Tested before the checker runs, so checking a step cannot lead into loading another
    // scenario.
    if (a.path == "/scenario") {
        throw Malformed(what + ": a scenario cannot load or clear scenarios");
    }
    if (!a.body.is_object()) {
        throw Malformed(what + ".body is not an object");
    }
    // Without a checker the call's fields go unexamined; only its method, path and the body's
    // being an object have been tested.
    const std::string problem = check ? check(a) : "";
    if (!problem.empty()) {
        throw Malformed(what + ": " + a.method + " " + a.path + " " + a.body.dump() + ": " +
                        problem);
    }
    return a;
}

std::string stateName(const json &j, const char *key, const std::string &what) {
    if (!j.contains(key)) return "";
    // An empty name is refused because Step uses the empty text for "any state" and "no change".
    if (!j[key].is_string() || j[key].get<std::string>().empty()) {
        throw Malformed(what + "." + key + " is not a state's name");
    }
    return j[key];
}

Scenario::Step stepOf(const json &j, const std::string &what, const Scenario::Checker &check) {
    onlyKeys(j, {"afterMs", "everyMs", "when", "inState", "toState", "do"}, what);
    Scenario::Step step;
    // Equal means both or neither: a step has exactly one kind of trigger.
    if (j.contains("afterMs") == j.contains("when")) {
        throw Malformed(what + " needs either afterMs or when");
    }
    if (j.contains("afterMs")) {
        step.afterMs = int64_t(wholeNumber(j["afterMs"], what + ".afterMs"));
        step.everyMs = j.contains("everyMs") ? int64_t(wholeNumber(j["everyMs"], what + ".everyMs")) : 0;
        // In a Step, everyMs 0 means once, so a written 0 has to be told apart from a missing key
        // here.
        if (j.contains("everyMs") && step.everyMs == 0) {
            throw Malformed(what + ".everyMs: 0 would repeat without end");
        }
    } else {
        if (j.contains("everyMs")) {
            throw Malformed(what + ".everyMs goes with afterMs; a request step repeats with when.every");
        }
        const json &when = j["when"];
        onlyKeys(when, {"command", "nth", "every"}, what + ".when");
        step.command = commandFromText(when.value("command", ""));
        // With nth left out, the first request of the command triggers the step.
        step.nth = when.contains("nth") ? wholeNumber(when["nth"], what + ".when.nth") : 1;
        step.every = when.contains("every") ? wholeNumber(when["every"], what + ".when.every") : 0;
        if (step.command < 0 || step.nth == 0 || (when.contains("every") && step.every == 0)) {
            throw Malformed(what + ".when needs a known command, an nth from 1 and an every from 1");
        }
    }
    step.inState = stateName(j, "inState", what);
    step.toState = stateName(j, "toState", what);
    if (!j.value("do", json()).is_array()) {
        throw Malformed(what + ".do is not a list of calls");
    }
    for (size_t i = 0; i < j["do"].size(); ++i) {
        step.actions.push_back(actionOf(j["do"][i], what + ".do[" + std::to_string(i) + "]", check));
    }
    // For a request step this is -1, like its afterMs, and runTimed passes over it by the latter.
    step.dueMs = step.afterMs;
    return step;
}

bool repeats(const Scenario::Step &step) { return step.every || step.everyMs; }
} // namespace

Scenario::~Scenario() { stop(); }

// On a refusal `steps` may hold the steps read before the bad one, so the caller has to drop the
// list.
std::string Scenario::parse(const json &file, const Checker &check, std::vector<Step> &steps) {
    try {
        onlyKeys(file, {"steps"}, "the scenario");
        if (!file.value("steps", json()).is_array()) {
            throw Malformed("steps is not a list");
        }
        for (size_t i = 0; i < file["steps"].size(); ++i) {
            steps.push_back(stepOf(file["steps"][i], "steps[" + std::to_string(i) + "]", check));
        }
    } catch (const Malformed &e) {
        return e.what();
    }
    return "";
}

std::string Scenario::load(const std::string &path, const Checker &check) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return "cannot read the file";
    }
    // With exceptions turned off, a syntax error comes back as a discarded value.
    const json file = json::parse(in, nullptr, false);
    if (file.is_discarded()) {
        return "not JSON";
    }
    return load(file, check);
}

std::string Scenario::load(const json &scenario, const Checker &check) {
    std::vector<Step> steps;
    // Parsed into a local list, so that a refused scenario leaves the running one as it was.
    const std::string problem = parse(scenario, check, steps);
    if (!problem.empty()) {
        return problem;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Both change under one lock because listing() pairs steps_[i] with the i-th step of
        // source_.
        steps_ = std::move(steps);
        source_ = scenario;
    }
    // Locks mutex_ itself, so the block above has to release it first.
    rearm();
    return "";
}

// To be called once, since assigning over a running std::thread ends the program. The API and the
// log are kept as pointers and must outlive the thread. Times count from here, not from an earlier
// load.
void Scenario::start(ControlApi &api, Logger &log) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        api_ = &api;
        log_ = &log;
        begin_ = std::chrono::steady_clock::now();
    }
    clock_ = std::thread([this] { runTimed(); });
}

int64_t Scenario::elapsedMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 begin_)
        .count();
}

bool Scenario::inState(const Step &step, const std::string &state) {
    return step.inState.empty() || step.inState == state;
}

// A step taken: the next time of a repeating timed step, the state it
// moves to. A step that does not repeat is not taken again until re-armed.
void Scenario::taken(Step &step, int64_t nowMs) {
    // A repeating step stays untaken, and so is listed with taken false however often it has run.
    step.taken = !repeats(step);
    if (step.everyMs) {
        // A late step does not make up for each time it missed: with everyMs 100, due at 100 but
        // taken at 350, it is next due at 350 and, if taken then, at 450.
        step.dueMs = std::max(step.dueMs + step.everyMs, nowMs);
    }
    if (!step.toState.empty()) {
        state_ = step.toState;
        wake_.notify_all();  // timed steps waiting for the state
    }
}

// The timed steps in the order of their times, each when its time has come
// and the scenario is in its state. The wait ends early when the steps,
// the state or the clock change (a load, a re-arm, a step taken).
void Scenario::runTimed() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        const int64_t now = elapsedMs();
        Step *due = nullptr;
        int64_t next = INT64_MAX;
        for (Step &step : steps_) {
            if (step.afterMs < 0 || step.taken || !inState(step, state_)) continue;
            // Of several steps due, the first in the list is taken; the loop then looks again, so
            // that its change of state counts for the others.
            if (step.dueMs <= now && !due) due = &step;
            next = std::min(next, step.dueMs);
        }
        if (!due) {
            // With nothing to wait for, the day is just a long wait: when it runs out, the loop
            // looks again and waits anew.
            const auto until = next == INT64_MAX ? std::chrono::steady_clock::now() + std::chrono::hours(24)
                                                 : begin_ + std::chrono::milliseconds(next);
            wake_.wait_until(lock, until);
            continue;
        }
        // A copy, as a load or a clear may replace steps_ while the lock is released. It is
        // released because the calls can take long, and one that came back into this class would
        // lock mutex_ a second time.
        const Step step = *due;
        taken(*due, now);
        ControlApi *api = api_;
        Logger *log = log_;
        lock.unlock();
        take(step, *api, *log);
        lock.lock();
    }
}

void Scenario::requestArrived(uint8_t command, ControlApi &api, Logger &log) {
    std::vector<Step> due;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Counted whether or not a step waits for the command. With nth 3 and every 2, requests 3,
        // 5 and 7 match. A step without every whose nth request comes in another state has missed
        // its turn until a re-arm.
        const uint64_t count = ++seen_[command];
        // The state as the request found it: a step it triggers moves the
        // scenario on for the next request, not for the other steps of this one.
        const std::string state = state_;
        for (Step &step : steps_) {
            const bool counted = count == step.nth || (step.every && count > step.nth &&
                                                       (count - step.nth) % step.every == 0);
            if (step.command == command && counted && !step.taken && inState(step, state)) {
                // Copied under the lock and carried out after it, in list order, before this
                // returns.
                due.push_back(step);
                taken(step, elapsedMs());
            }
        }
    }
    for (const Step &step : due) {
        take(step, api, log);
    }
}

void Scenario::rearm() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Step &step : steps_) {
        step.taken = false;
        step.dueMs = step.afterMs;
    }
    seen_.clear();
    state_ = kStartState;
    begin_ = std::chrono::steady_clock::now();
    // The clock thread may be waiting for a time reckoned from the old begin_.
    wake_.notify_all();
}

// Counts, state and clock are left for the next re-arm, which a load brings with it.
void Scenario::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    steps_.clear();
    source_ = nullptr;
    wake_.notify_all();
}

json Scenario::listing() {
    std::lock_guard<std::mutex> lock(mutex_);
    json steps = json::array();
    for (size_t i = 0; i < steps_.size(); ++i) {
        json step = source_["steps"][i];
        step["taken"] = steps_[i].taken;
        steps.push_back(step);
    }
    return {{"steps", steps}, {"state", state_}, {"elapsedMs", elapsedMs()}};
}

void Scenario::take(const Step &step, ControlApi &api, Logger &log) {
    // A refused call is logged with its answer's body, and the calls after it are still made.
    for (const Action &a : step.actions) {
        ApiAnswer answer = api.call(a.method, a.path, a.body.dump());
        log.line("scenario: %s %s %s: %d%s%s", a.method.c_str(), a.path.c_str(),
                 a.body.dump().c_str(), answer.status, answer.status < 300 ? "" : " ",
                 answer.status < 300 ? "" : answer.body.dump().c_str());
    }
}

void Scenario::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the lock, so that the clock thread cannot test the flag, miss the wake-up and
        // then go to sleep.
        stopping_ = true;
    }
    wake_.notify_all();
    // The join waits for a step under way to finish its calls, and is made without mutex_, which
    // the thread needs to leave its loop. A second stop() finds nothing to join.
    if (clock_.joinable()) {
        clock_.join();
    }
}

} // namespace tavsim
