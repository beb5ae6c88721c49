// What a failed connect or request says: per side what a connection
// attempt found there, and the probe that tells those apart.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ctl_fixture.h"
#include "loopback.h"
#include "probe.h"

using namespace tavtest;

TEST_F(Ctl, FailuresSayWhatWasTried) {
    using K = tavsim::Fault;
    struct Case {
        const char *what;
        int serve;
        std::vector<tavsim::Fault> faults;
        std::string args;
        std::string message;
    } cases[] = {
        {"dead side", tavsim::kSideX, {}, "--mode 1/1 connect",
         "connect failed: CONNECT_FAILED 0x8000005400000004: "},
        {"dead side", tavsim::kSideX, {}, "--mode 1/1 connect",
         "Y " + sides.yText() + ":34485 refused the connection"},
        {"login refused", tavsim::kBothSides, {K{K::kFail, tavsim::kLogin, 1, 0}},
         "--mode 1/0 connect", "the server refused the login; tried X " + sides.xText()},
        {"request refused", tavsim::kBothSides, {K{K::kFail, tavsim::kGetConfig, 5, 0}},
         "config get", "INVALID_ARGUMENT 0x8000005400000001: the server refused the request"},
        {"disconnect without a connection", tavsim::kBothSides, {}, "disconnect",
         "not connected"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        config.serve = c.serve;
        config.faults = c.faults;
        startSim();
        CtlRun r = ctl(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        sim.reset();
    }
}

// A failed connect says per side what a connection attempt finds there,
// in text and in JSON, and which side the mode never tried.
TEST_F(Ctl, AFailedConnectSaysWhatEachSideDid) {
    struct Case {
        const char *mode;
        bool simulator;  // serving X alone
        const char *x;
        const char *y;
    } cases[] = {
        {"1/1", true, "notTried", "refused"},
        {"1/0", false, "refused", "notTried"},
        {"0/0", false, "refused", "refused"},
    };
    const std::string words[] = {"not tried in this mode",
                                 "refused the connection (nothing listens there)"};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        config.serve = tavsim::kSideX;
        if (c.simulator) {
            startSim();
        }
        CtlRun r = ctl(std::string("--mode ") + c.mode + " connect");
        EXPECT_EQ(r.status, 1);
        const std::string xWords = words[std::string(c.x) == "refused"];
        const std::string yWords = words[std::string(c.y) == "refused"];
        EXPECT_NE(r.err.find("CONNECT_FAILED 0x8000005400000004: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(std::string("; mode ") + c.mode + ": X " + sides.xText() + ":34485 " +
                             xWords + ", Y " + sides.yText() + ":34485 " + yWords + "\n"),
                  std::string::npos)
            << r.err;

        CtlRun json = ctl(std::string("--json --mode ") + c.mode + " connect");
        std::vector<Json> lines = jsonLines(json.out);
        ASSERT_EQ(lines.size(), 1u) << json.out;
        const Json &reported = lines[0]["error"]["sides"];
        EXPECT_EQ(reported["X"]["reach"], c.x) << reported;
        EXPECT_EQ(reported["Y"]["reach"], c.y) << reported;
        EXPECT_EQ(reported["X"]["address"], sides.xText());
        EXPECT_EQ(reported["Y"]["port"], 34485);
        sim.reset();
    }
}

namespace {

// A listener on `address` and a port of its own that never accepts.
class Listener {
public:
    explicit Listener(uint32_t address) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        at_.sin_family = AF_INET;
        at_.sin_addr.s_addr = htonl(address);
        socklen_t size = sizeof at_;
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&at_), size), 0);
        EXPECT_EQ(listen(fd_, 0), 0);
        EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr *>(&at_), &size), 0);
    }
    ~Listener() {
        for (int fd : clients_) {
            close(fd);
        }
        close(fd_);
    }
    unsigned short port() const { return ntohs(at_.sin_port); }

    // Connects clients until one is left waiting: from then on the queue
    // of waiting connections is full, and a further connection attempt
    // gets no answer, as from a side that drops them.
    void fill() {
        for (int n = 0; n < 16 && connectOne(); ++n) {
        }
    }

private:
    // Whether the connect of one more client completed at once.
    bool connectOne() {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        clients_.push_back(fd);
        connect(fd, reinterpret_cast<const sockaddr *>(&at_), sizeof at_);
        pollfd p{fd, POLLOUT, 0};
        return poll(&p, 1, 300) == 1;
    }

    int fd_;
    sockaddr_in at_{};
    std::vector<int> clients_;
};

} // namespace

// The probe tells a listener, a refusal and silence apart, and leaves a
// side the mode does not use alone.
TEST(SideProbe, TellsHowEachSideAnswers) {
    tavtest::SidePair sides = tavtest::sidesForCurrentTest();
    Listener silent(sides.x);
    silent.fill();
    std::vector<tavctl::SideReach> found =
        tavctl::probeSides({{sides.x, true}, {sides.y, true}}, silent.port(), 1000);
    EXPECT_EQ(found[0].reach, tavctl::Reach::kNoAnswer);
    EXPECT_EQ(found[1].reach, tavctl::Reach::kRefused);
    EXPECT_EQ(tavctl::reachWords(found[0], 1000), "gave no answer within 1 s");

    Listener open(sides.y);
    found = tavctl::probeSides({{sides.x, false}, {sides.y, true}}, open.port(), 1000);
    EXPECT_EQ(found[0].reach, tavctl::Reach::kNotTried);
    EXPECT_EQ(found[1].reach, tavctl::Reach::kAccepted);
}
