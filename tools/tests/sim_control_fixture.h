// The simulator's control calls made as a tool's own test suite makes them:
// through ControlApi (the HTTP layer has tests of its own) while the
// library talks to the sides.
#ifndef TAVMS_TOOLS_TESTS_SIM_CONTROL_FIXTURE_H
#define TAVMS_TOOLS_TESTS_SIM_CONTROL_FIXTURE_H

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "control/control_api.h"
#include "sim_fixture.h"

class SimControl : public SimTest {
protected:
    using json = nlohmann::json;

    json call(const std::string &method, const std::string &target, const json &body = nullptr,
              int status = 200) {
        tavsim::ApiAnswer a =
            sim->control().call(method, target, body.is_null() ? "" : body.dump());
        EXPECT_EQ(a.status, status) << method << " " << target << ": " << a.body.dump();
        return a.body;
    }

    tavtest::ConnectResult reconnect(TAV::MTL::TavMsAccess &a, unsigned seconds = 2) {
        TAV::ErrCode e;
        a.disconnect(e);
        return tavtest::connectTo(a, sides, 0, 0, tavtest::tune(seconds));
    }

    // Open connections of `side` once the simulator has seen every close
    // the library made: a disconnect's close reaches the simulator's thread
    // some time after the next connect may have returned, so the count is
    // read until it is `expected`, within a "did not hang" bound.
    int connectionsSettledAt(int side, int expected) {
        const auto until = std::chrono::steady_clock::now() + tavtest::kCloseLimit;
        int open = -1;
        for (;;) {
            open = call("GET", "/state")["sides"][side]["connections"].get<int>();
            if (open == expected || std::chrono::steady_clock::now() >= until) {
                return open;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    int getConfig(TAV::MTL::TavMsAccess &a) {
        TAV::R01::App::_TavConfig record;
        int word = 0;
        return a.getConfig(record, word, cs, err);
    }

    // Backup chunks until the last one or a failure; the chunk calls' results.
    std::vector<int> backup(TAV::MTL::TavMsAccess &a, tavtest::Bytes &got) {
        _GUID id;
        std::vector<int> results{a.startBackupGuestOS(id, cs, err)};
        for (int guard = 0; results.back() == 0 && guard < 50; ++guard) {
            TAV::R01::App::_TavDivideRequestStatus st{};
            void *chunk = nullptr;
            int word = 0;
            results.push_back(a.nextBackupGuestOS(id, st, word, &chunk, cs, err));
            if (chunk) {
                got.insert(got.end(), static_cast<uint8_t *>(chunk),
                           static_cast<uint8_t *>(chunk) + st.size);
                a.freeData(&chunk, err);
            }
            if (results.back() == 0 && st.partNo >= st.lastPartNo) {
                break;
            }
        }
        return results;
    }

    TAV::MTL::TavMsAccess access{tavtest::testGuid()};
    int cs = 0;
    TAV::ErrCode err{};
};

#endif
