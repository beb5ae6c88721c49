// The control API's calls on the running simulator, apart from HTTP: the
// HTTP server and the scenario both go through call().
#ifndef TAVMS_SIM_CONTROL_API_H
#define TAVMS_SIM_CONTROL_API_H

#include <nlohmann/json.hpp>
#include <string>

#include "base/logger.h"
#include "config/config.h"
#include "control/scenario.h"
#include "pair/live_settings.h"
#include "pair/side_control.h"
#include "pair/state.h"
#include "record/journal.h"

namespace tavsim {

// What the calls read and change, each part owned by the simulator; the
// sides only through their interface.
struct ControlTargets {
    const SimConfig &config;
    Logger &log;
    LiveSettings &settings;
    ServerState &state;
    Journal &journal;
    Scenario &scenario;
    SideControl &sides;
};

struct ApiAnswer {
    int status = 200;
    nlohmann::json body;  // null: no body
};

class ControlApi {
public:
    explicit ControlApi(const ControlTargets &pair);

    // One call: the method, the target (path and query) and the body as
    // received. A failure answers {"error": "..."} with 400 (a bad body or
    // query), 404 (no such path or fault), 405 (a method the path does
    // not take) or 409 (a side cannot listen).
    ApiAnswer call(const std::string &method, const std::string &target,
                   const std::string &body);
    // What call() would refuse in the same call, without carrying it out:
    // the refusal's reason, empty when it would be carried out (a side
    // that cannot listen again is found out only by the call itself).
    std::string problem(const std::string &method, const std::string &target,
                        const std::string &body);
    // Whether the API has `method` on `path` (ids and sides as in a call).
    static bool serves(const std::string &method, const std::string &path);

    // The calls, one per route of the table in control_api.cpp.
    struct Call;
    ApiAnswer state(const Call &c);
    ApiAnswer setSide(const Call &c);
    ApiAnswer setWords(const Call &c);
    ApiAnswer listFaults(const Call &c);
    ApiAnswer addFault(const Call &c);
    ApiAnswer removeFault(const Call &c);
    ApiAnswer clearFaults(const Call &c);
    ApiAnswer listJournal(const Call &c);
    ApiAnswer countJournal(const Call &c);
    ApiAnswer verifyJournal(const Call &c);
    ApiAnswer clearJournal(const Call &c);
    ApiAnswer reset(const Call &c);
    ApiAnswer listScenario(const Call &c);
    ApiAnswer loadScenario(const Call &c);
    ApiAnswer clearScenario(const Call &c);

private:
    ApiAnswer dispatch(const std::string &method, const std::string &target,
                       const std::string &body, bool dryRun);
    nlohmann::json sideJson(int side);
    nlohmann::json wordsJson();
    void resetPair();

    ControlTargets pair_;
};

} // namespace tavsim

#endif
