// Command lines tavmsctl refuses before anything is sent: wrong values,
// addresses that are no plain dotted quads, texts too long for their
// field, and the words each refusal says.
#include <chrono>
#include <thread>

#include "ctl_fixture.h"

using namespace tavtest;

// Wrong values never reach the server: exit 2, a message naming the option.
TEST_F(Ctl, BadArgumentsAreRefusedBeforeConnecting) {
    writeFile("config.bin", Bytes(16, 1));
    startSim();
    struct Case {
        std::string args;
        std::string message;
    } cases[] = {
        {"config set --in '" + path("config.bin") + "' --config-mode 5", "--config-mode"},
        {"config set --in '" + path("config.bin") + "' --byte 256", "--byte"},
        {"account-set --kind 9 --name x", "--kind"},
        {"account-set --kind 1", "--in"},
        {"account-set --kind 1 --name x --in '" + path("config.bin") + "'", "--name"},
        {"--timeouts 0 connect", "--timeouts"},
        {"--timeouts 1,2 connect", "--timeouts"},
        {"--mode 2/0 connect", "--mode"},
        {"--mode 1/4 connect", "--mode"},
        {"--x 127.0.0.300 connect", "--x"},
        {"--y " + sides.xText() + " connect", "--x and --y"},
        {"--req-connect-type 3 connect", "--req-connect-type"},
        {"--client-guid nonsense connect", "--client-guid"},
        {"domain set", "--name"},
        {"operation", "--text"},
        {"accounts --selector 1 --name al", "--value"},
        {"accounts --name al", "--selector"},
        {"restore --in /nonexistent/x", "--in"},
        {"restore --in '" + path("config.bin") + "' --chunk 0", "--chunk"},
        // An empty name is no file to write, for a record as for a download.
        {"config get --out ''", "--out: give the name of the file to write"},
        {"backup --out ''", "--out: give the name of the file to write"},
        {"conect", "unknown subcommand 'conect'; did you mean 'connect'?"},
        {"config gte", "did you mean 'get'?"},
        // The event source is registered on Windows only.
        {"eventlog register", "Windows only"},
        {"eventlog unregister", "Windows only"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        CtlRun r = ctl(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    EXPECT_FALSE(serverSawAConnection()) << text("server.log");
}

class CtlInput : public Ctl {
protected:
    void SetUp() override { startSim(); }

    // Connections the server has seen opened (each also logs its end).
    size_t connectionsOpened() const {
        std::string log = text("server.log");
        size_t opened = 0;
        for (size_t at = 0; (at = log.find("connection from", at)) != std::string::npos; ++at) {
            size_t end = log.find('\n', at);
            opened += log.compare(end - 5, 5, "ended") != 0;
        }
        return opened;
    }

    // The connections opened once the server's log has stopped growing:
    // the side a client closed unused may be accepted and logged after
    // that client has exited.
    size_t settledConnections() const {
        std::string log = text("server.log");
        for (int i = 0; i < 50; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            std::string now = text("server.log");
            if (now == log) {
                break;
            }
            log = now;
        }
        return connectionsOpened();
    }

    // Runs `args`, which must be refused with exit 2 and `message` on
    // stderr before anything reaches the server.
    void expectRefused(const std::string &args, const std::string &message) {
        SCOPED_TRACE(args);
        size_t before = settledConnections();
        CtlRun r = ctl(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(settledConnections(), before) << text("server.log");
    }
};

// Every form that some reader of addresses takes for a number is refused,
// for either side, and nothing is sent to any address.
TEST_F(CtlInput, AddressesOtherThanPlainDottedQuadsAreRefused) {
    unsigned a, b, c, d;
    ASSERT_EQ(sscanf(sides.xText().c_str(), "%u.%u.%u.%u", &a, &b, &c, &d), 4);
    char hexLast[32], hexFirst[32], whole[16];
    snprintf(hexLast, sizeof hexLast, "%u.%u.%u.0x%x", a, b, c, d);
    snprintf(hexFirst, sizeof hexFirst, "0x%x.%u.%u.%u", a, b, c, d);
    snprintf(whole, sizeof whole, "%u", a << 24 | b << 16 | c << 8 | d);
    const std::string x = sides.xText();
    const std::string forms[] = {
        hexLast,
        hexFirst,
        " " + x,
        x + " ",
        std::to_string(a) + ".0" + std::to_string(b) + "." + std::to_string(c) + "." +
            std::to_string(d),
        std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c * 256 + d),
        whole,
        x + ".",
        x + "x",
    };
    for (const std::string &form : forms) {
        expectRefused("--x '" + form + "' connect", "--x: '" + form + "' is not an IPv4 address");
        expectRefused("--y '" + form + "' connect",
                      "--y: '" + form + "' is not an IPv4 address");
    }
    EXPECT_EQ(connectionsOpened(), 0u);
}

// A text option longer than the field it fills is refused with the limit
// named; the longest text that fits is stored whole, its zero included.
TEST_F(CtlInput, TextsLongerThanTheirFieldAreRefused) {
    struct Case {
        std::string option;  // the command and option, the text to follow
        size_t most;
    } cases[] = {
        {"domain set --name", 263},
        {"account-set --kind 4 --name", 31},
        {"operation --text", 179},
        {"accounts --selector 1 --value 1 --name", 20},
        {"accounts --selector 1 --value 2 --name", 20},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.option);
        std::string option = c.option.substr(c.option.rfind(' ') + 1);
        expectRefused(c.option + " " + std::string(c.most + 1, 'n'),
                      option + ": " + std::to_string(c.most + 1) + " bytes is too long: at most " +
                          std::to_string(c.most) + " bytes");
        expectRefused(c.option + " " + std::string(600, 'n'), option + ": 600 bytes is too long");
        CtlRun fits = ctl(c.option + " " + std::string(c.most, 'n'));
        EXPECT_EQ(fits.status, 0) << fits.err;
    }
    // What was stored reads back whole: the domain with its zero, the
    // account under its full name.
    CtlRun domain = ctl("--json domain get");
    std::vector<Json> got = jsonLines(domain.out);
    ASSERT_EQ(got.size(), 1u) << domain.out;
    std::string expected;
    for (int i = 0; i < 263; ++i) {
        expected += "6e";  // 'n'
    }
    EXPECT_EQ(got[0]["result"]["domains"].get<std::string>().substr(0, 2 * 264), expected + "00");
    CtlRun listed = ctl("--json accounts");
    got = jsonLines(listed.out);
    ASSERT_EQ(got.size(), 1u) << listed.out;
    EXPECT_EQ(got[0]["result"]["accounts"][0]["name"], std::string(31, 'n'));
}

// Refused command lines say in a sentence what is wrong, naming the
// option; in JSON the command is the one the user typed.
TEST_F(CtlInput, RefusalsSayWhatIsWrongInWords) {
    writeFile("image.bin", Bytes(10, 1));
    const std::string image = path("image.bin");
    struct Case {
        std::string args;
        std::string message;  // the whole line
    } cases[] = {
        {"--timeouts abc connect", "--timeouts: 'abc' is not a whole number; give one from 1 to 86400"},
        {"--timeouts 0 connect", "--timeouts: 0 is out of range; give a whole number from 1 to 86400"},
        // strtoull's base 0 would read this as octal, 262144.
        {"restore --in '" + image + "' --chunk 01000000",
         "--chunk: '01000000' is not a whole number; give one from 1 to 1073741824"},
        {"backup --out x --cancel-after -1",
         "--cancel-after: '-1' is not a whole number; give one from 0 to 4294967295"},
        {"--progress fancy connect", "--progress: 'fancy' is not one of auto, bar, plain, none"},
        {"--mode 2/0 connect", "--mode: '2/0' is not C/M with C 0 or 1 and M 0 to 3"},
        {"restore", "restore: --in is required"},
        {"restore --in '" + dir + "'", "--in: '" + dir + "' is a directory, not a file"},
        {"restore --in /nonexistent/x", "--in: '/nonexistent/x' does not exist"},
        {"domain set", "domain set: give --in or --name"},
        {"operation --text t --in '" + image + "'", "operation: give --in or --text, not both"},
        {"config", "config: a subcommand is required: get or set"},
        {"--selector 1 accounts", "--selector is an option of 'accounts': give it after that subcommand"},
        {"--bogus connect", "unknown option '--bogus' (--help lists the options)"},
        {"connect extra", "unexpected argument 'extra' (--help lists what each subcommand takes)"},
        {"connect --x", "--x needs a value"},
        {"connect --dump=x", "--dump: 'x' is not a value it takes"},
    };
    for (const Case &c : cases) {
        expectRefused(c.args, "tavmsctl: " + c.message + "\n");
    }
    for (const char *typed : {"bogus", "config gte"}) {
        SCOPED_TRACE(typed);
        CtlRun r = ctl(std::string("--json ") + typed);
        std::vector<Json> lines = jsonLines(r.out);
        ASSERT_EQ(lines.size(), 1u) << r.out;
        EXPECT_EQ(lines[0]["command"], typed);
        EXPECT_EQ(lines[0]["error"]["kind"], "usage");
    }
    // Bytes typed that are no text show escaped in JSON, and the message
    // around them still names the option.
    CtlRun notText = ctl("--json restore --in '\xff.img'");
    std::vector<Json> lines = jsonLines(notText.out);
    ASSERT_EQ(lines.size(), 1u) << notText.out;
    EXPECT_EQ(lines[0]["error"]["message"], "--in: '\\xff.img' does not exist");
}
