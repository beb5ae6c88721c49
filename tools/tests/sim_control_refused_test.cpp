// Control calls refused: the status and reason of each, and a refused
// call that leaves the state as it was.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sim_control_fixture.h"

using namespace tavtest;
using namespace TAV::R01::App;
using nlohmann::json;

// Sends the control API calls that it turns down and checks the status of each: 404 for a path,
// side or fault it does not have, 405 for a known path with the wrong method, 400 for a bad field,
// value or body, and 409 for an address already taken. The first test runs a table of calls
// through one simulator. The second reads a side's state before and after a refusal and expects no
// difference.
TEST_F(SimControl, CallsRefusedWithTheirReasons) {
    struct Case {
        const char *method, *target;
        // A null here goes out as an empty body, because call() dumps only values that are not
        // null.
        json body;
        int status;
    } cases[] = {
        {"GET", "/nothing", nullptr, 404},
        {"POST", "/state", nullptr, 405},
        {"PUT", "/sides/z", {{"mode", "up"}}, 404},
        {"PUT", "/sides/x", {{"mode", "sleeping"}}, 400},
        {"PUT", "/sides/x", {{"connections", "dropped"}}, 400},
        {"PUT", "/sides/x", {{"status", "0x1g"}}, 400},
        {"PUT", "/sides/x", {{"stauts", 1}}, 400},
        {"PUT", "/words", {{"statusX", 4294967296}}, 400},
        {"POST", "/faults", {{"kind", "fail"}}, 400},
        {"POST", "/faults", {{"kind", "fail"}, {"code", 4294967296}}, 400},
        {"POST", "/faults", {{"kind", "fail"}, {"code", "0x100000000"}}, 400},
        {"POST", "/faults", {{"kind", "latency"}}, 400},
        {"POST", "/faults", {{"kind", "latency"}, {"delayMs", 5}, {"bytes", 3}}, 400},
        {"POST", "/faults", {{"kind", "fail"}, {"code", 1}, {"direction", "requests"}}, 400},
        {"POST", "/faults", {{"kind", "reset"}, {"direction", "upwards"}}, 400},
        {"POST", "/faults", {{"kind", "reset"}, {"probability", 1.5}}, 400},
        {"POST", "/faults", {{"kind", "bandwidth"}, {"bytesPerSecond", 0}}, 400},
        {"POST", "/faults", {{"kind", "sideways"}}, 400},
        {"POST", "/faults", {{"kind", "delay"}, {"code", 1}, {"delayMs", 5}}, 400},
        {"POST", "/faults", {{"kind", "pieces"}, {"pieceSize", 0}}, 400},
        {"POST", "/faults", {{"kind", "stall"}, {"command", "getConfigs"}}, 400},
        {"POST", "/faults", {{"kind", "stall"}, {"count", 0}}, 400},
        {"POST", "/faults", {{"kind", "stall"}, {"side", "z"}}, 400},
        {"GET", "/journal?side=q", nullptr, 404},
        {"GET", "/journal?cmd=login", nullptr, 400},
        {"DELETE", "/faults/abc", nullptr, 404},
    };
    startSim();
    for (const Case &c : cases) {
        call(c.method, c.target, c.body, c.status);
    }
    // Given to the API as raw text: "[1]" parses but is no object, and "{" is no JSON, which a
    // dumped value could never be.
    EXPECT_EQ(sim->control().call("PUT", "/words", "[1]").status, 400);
    EXPECT_EQ(sim->control().call("PUT", "/words", "{").status, 400);
}

// A call refused for one of its fields changes none of the others: a side
// that cannot listen again keeps its status word too.
TEST_F(SimControl, RefusedSideChangeChangesNothing) {
    startSim();
    // Y has to give up its address first, or the bind below would fail.
    call("PUT", "/sides/y", {{"mode", "down"}});
    // Another program takes Y's address meanwhile.
    const int squatter = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in y{};
    y.sin_family = AF_INET;
    y.sin_port = htons(config.port);
    inet_pton(AF_INET, sides.yText().c_str(), &y.sin_addr);
    ASSERT_EQ(bind(squatter, reinterpret_cast<sockaddr *>(&y), sizeof y), 0);
    ASSERT_EQ(listen(squatter, 1), 0);
    // Taken with Y already down, so the comparison covers its mode as well as its status.
    const json before = call("GET", "/state")["sides"][1];
    // Status 153 is acceptable by itself, as the last call shows; only the mode fails here.
    json refused = call("PUT", "/sides/y", {{"mode", "up"}, {"status", 153}}, 409);
    EXPECT_NE(refused["error"].get<std::string>().find("cannot listen"), std::string::npos);
    EXPECT_EQ(call("GET", "/state")["sides"][1], before);
    // Frees the address, so the same body now succeeds.
    close(squatter);
    EXPECT_EQ(call("PUT", "/sides/y", {{"mode", "up"}, {"status", 153}})["status"], 153);
}
