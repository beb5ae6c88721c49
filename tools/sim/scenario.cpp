/*
 * Reads a JSON list of steps and carries out their control API calls, either at a time after the
 * start or when a command has arrived a given number of times. load checks the steps; start then
 * runs a thread for the timed ones, while requestArrived fires the others on the thread that
 * reports the request. Both mark a step taken under the mutex, so it runs once, and make its calls
 * with the mutex released. stop ends the thread.
 */
#include "scenario.h"

#include "control_api.h"
#include "logger.h"
#include "protocol.h"

#include <chrono>
#include <fstream>
#include <stdexcept>

namespace tavsim {

using nlohmann::json;

namespace {
struct Malformed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A misspelt key is refused instead of ignored. The object check also has to come before the
// callers' value calls, which throw on anything but an object.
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

// The parser stores a non-negative integer as unsigned, so -1, 2.0 and a quoted 2 are all refused.
uint64_t wholeNumber(const json &value, const std::string &what) {
    if (!value.is_number_unsigned()) {
        throw Malformed(what + " is not a whole number");
    }
    return value.get<uint64_t>();
}

Scenario::Action actionOf(const json &j, const std::string &what,
                          const Scenario::Checker &check) {
    onlyKeys(j, {"method", "path", "body"}, what);
    // A missing key yields null, so one test covers absent and wrongly typed values.
    if (!j.value("method", json()).is_string() || !j.value("path", json()).is_string()) {
        throw Malformed(what + " needs a method and a path");
    }
    Scenario::Action a{j["method"], j["path"], j.value("body", json::object())};
    if (!ControlApi::serves(a.method, a.path)) {
        throw Malformed(what + ": the control API has no " + a.method + " " + a.path);
    }
    if (!a.body.is_object()) {
        throw Malformed(what + ".body is not an object");
    }
    const std::string problem = check ? check(a) : "";
    if (!problem.empty()) {
        throw Malformed(what + ": " + a.method + " " + a.path + " " + a.body.dump() + ": " +
                        problem);
    }
    return a;
}

Scenario::Step stepOf(const json &j, const std::string &what, const Scenario::Checker &check) {
    onlyKeys(j, {"afterMs", "when", "do"}, what);
    Scenario::Step step;
    if (j.contains("afterMs") == j.contains("when")) {
        throw Malformed(what + " needs either afterMs or when");
    }
    if (j.contains("afterMs")) {
        step.afterMs = int64_t(wholeNumber(j["afterMs"], what + ".afterMs"));
    } else {
        const json &when = j["when"];
        onlyKeys(when, {"command", "nth"}, what + ".when");
        step.command = commandFromText(when.value("command", ""));
        step.nth = when.contains("nth") ? wholeNumber(when["nth"], what + ".when.nth") : 1;
        // requestArrived counts from 1, so an nth of 0 would never match.
        if (step.command < 0 || step.nth == 0) {
            throw Malformed(what + ".when needs a known command and an nth from 1");
        }
    }
    if (!j.value("do", json()).is_array()) {
        throw Malformed(what + ".do is not a list of calls");
    }
    for (size_t i = 0; i < j["do"].size(); ++i) {
        step.actions.push_back(actionOf(j["do"][i], what + ".do[" + std::to_string(i) + "]", check));
    }
    return step;
}
} // namespace

Scenario::~Scenario() { stop(); }

std::string Scenario::load(const std::string &path, const Checker &check) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return "cannot read the file";
    }
    const json file = json::parse(in, nullptr, false);
    if (file.is_discarded()) {
        return "not JSON";
    }
    try {
        onlyKeys(file, {"steps"}, "the scenario");
        if (!file.value("steps", json()).is_array()) {
            throw Malformed("steps is not a list");
        }
        for (size_t i = 0; i < file["steps"].size(); ++i) {
            steps_.push_back(stepOf(file["steps"][i], "steps[" + std::to_string(i) + "]", check));
        }
    } catch (const Malformed &e) {
        return e.what();
    }
    return "";
}

// The thread keeps references to api and log, so both must live until stop returns; load must have
// finished before.
void Scenario::start(ControlApi &api, Logger &log) {
    for (const Step &step : steps_) {
        if (step.afterMs >= 0) {
            clock_ = std::thread([this, &api, &log] { runTimed(api, log); });
            return;
        }
    }
}

// The timed steps in the order of their times, each after its time from
// the start.
void Scenario::runTimed(ControlApi &api, Logger &log) {
    const auto begin = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        Step *next = nullptr;
        for (Step &step : steps_) {
            // The strict comparison lets the earlier step in the file go first when times are
            // equal.
            if (step.afterMs >= 0 && !step.taken && (!next || step.afterMs < next->afterMs)) {
                next = &step;
            }
        }
        if (!next) {
            return;
        }
        // Times count from the start, not from the previous step: with steps at 500 and 800 ms, a
        // first one whose calls take 400 ms ends at 900, and the second follows at once.
        const auto due = begin + std::chrono::milliseconds(next->afterMs);
        if (wake_.wait_until(lock, due, [this] { return stopping_; })) {
            return;
        }
        next->taken = true;
        const Step step = *next;
        lock.unlock();
        take(step, api, log);
        lock.lock();
    }
}

void Scenario::requestArrived(uint8_t command, ControlApi &api, Logger &log) {
    std::vector<Step> due;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const uint64_t count = ++seen_[command];
        for (Step &step : steps_) {
            if (step.command == command && step.nth == count && !step.taken) {
                step.taken = true;
                due.push_back(step);
            }
        }
    }
    // Outside the lock, so that a call which leads to another requestArrived does not deadlock;
    // the steps were copied for this.
    for (const Step &step : due) {
        take(step, api, log);
    }
}

// A call answered with status 300 or above is logged with the answer's body, and the next one is
// still made.
void Scenario::take(const Step &step, ControlApi &api, Logger &log) {
    for (const Action &a : step.actions) {
        ApiAnswer answer = api.call(a.method, a.path, a.body.dump());
        log.line("scenario: %s %s %s: %d%s%s", a.method.c_str(), a.path.c_str(),
                 a.body.dump().c_str(), answer.status, answer.status < 300 ? "" : " ",
                 answer.status < 300 ? "" : answer.body.dump().c_str());
    }
}

void Scenario::stop() {
    {
        // Set under the mutex so that the clock thread cannot miss it between testing stopping_
        // and going to sleep.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // False when no thread was started or an earlier stop joined it, so the destructor may call
    // stop again.
    if (clock_.joinable()) {
        clock_.join();
    }
}

} // namespace tavsim
