// Steps the simulator takes by itself, read from a JSON file: after a
// time, or when the Nth request of a command arrives, it makes control
// API calls (change a side, a word, a fault). For example:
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
        int command = -1;
        uint64_t nth = 0;
        std::vector<Action> actions;
        bool taken = false;
    };

    // What the control API would refuse in an action, empty when nothing.
    using Checker = std::function<std::string(const Action &)>;

    ~Scenario();
    // Reads the file; the reason when it cannot be read or is no scenario
    // (a step without a trigger, an unknown command, a call the control
    // API does not have, or one that `check` refuses), empty when it is
    // one.
    std::string load(const std::string &path, const Checker &check = nullptr);
    // Starts the clock of the timed steps.
    void start(ControlApi &api, Logger &log);
    // Counts a request of `command`, and takes the steps it triggers
    // before the request is answered.
    void requestArrived(uint8_t command, ControlApi &api, Logger &log);
    void stop();

private:
    void runTimed(ControlApi &api, Logger &log);
    static void take(const Step &step, ControlApi &api, Logger &log);

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::vector<Step> steps_;
    std::map<int, uint64_t> seen_;  // requests per command
    std::thread clock_;
};

} // namespace tavsim

#endif
