// Steps the simulator takes by itself, read from a JSON file or loaded
// through the control API: after a time, or when the Nth request of a
// command arrives, it makes control API calls (change a side, a word, a
// fault). A step may repeat (every N ms, or every Nth request after its
// first), and steps may be tied to named states, as WireMock's scenarios
// are: taken only in a state, and moving the scenario to another. For
// example:
//
//   {"steps": [
//     {"when": {"command": "nextBackupGuestOS", "nth": 3},
//      "do": [{"method": "PUT", "path": "/sides/x",
//              "body": {"status": "0x23", "connections": "reset"}},
//             {"method": "PUT", "path": "/sides/y", "body": {"status": "0x55"}}]},
//     {"afterMs": 5000, "do": [{"method": "POST", "path": "/reset"}]}]}
#ifndef TAVMS_SIM_SCENARIO_H
#define TAVMS_SIM_SCENARIO_H

#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace tavsim {

class ControlApi;
class Logger;

class Scenario {
public:
    struct Action {
        std::string method, path;
        nlohmann::json body;
    };
    struct Step {
        int64_t afterMs = -1;  // a timed step; -1 when it waits for a request
        int64_t everyMs = 0;   // a timed step repeats this often (0: once)
        int command = -1;
        uint64_t nth = 0;
        uint64_t every = 0;    // a request step repeats at every this many after nth (0: once)
        std::string inState, toState;  // empty: any state; no change
        std::vector<Action> actions;
        // Run state, back to the start on re-arming.
        bool taken = false;
        int64_t dueMs = -1;  // the timed step's next time
    };
    // What the control API would refuse in an action, empty when nothing.
    using Checker = std::function<std::string(const Action &)>;
    static constexpr const char *kStartState = "Started";

    ~Scenario();
    // Reads the file; the reason when it cannot be read or is no scenario
    // (a step without a trigger, an unknown command, a call the control
    // API does not have, or one that `check` refuses), empty when it is
    // one.
    std::string load(const std::string &path, const Checker &check = nullptr);
    // The same for a scenario already parsed (the control API's), which
    // replaces the steps there are and starts at once.
    std::string load(const nlohmann::json &scenario, const Checker &check);
    // Starts the clock of the timed steps.
    void start(ControlApi &api, Logger &log);
    // Counts a request of `command`, and takes the steps it triggers
    // before the request is answered.
    void requestArrived(uint8_t command, ControlApi &api, Logger &log);
    // Every step untaken, every count and the clock from zero, the state
    // the start state: the scenario as when it was loaded.
    void rearm();
    void clear();
    // The steps as the control API lists them, with the state.
    nlohmann::json listing();
    void stop();

private:
    void runTimed();
    std::string parse(const nlohmann::json &file, const Checker &check,
                      std::vector<Step> &steps);
    static bool inState(const Step &step, const std::string &state);
    void taken(Step &step, int64_t nowMs);
    int64_t elapsedMs() const;
    void take(const Step &step, ControlApi &api, Logger &log);

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::vector<Step> steps_;
    nlohmann::json source_;  // the steps as loaded, for the listing
    std::map<int, uint64_t> seen_;  // requests per command
    std::string state_ = kStartState;
    std::chrono::steady_clock::time_point begin_ = std::chrono::steady_clock::now();
    ControlApi *api_ = nullptr;
    Logger *log_ = nullptr;
    std::thread clock_;
};

} // namespace tavsim

#endif
