// tavmsctl as a user runs it, against a simulator in this process.
#include <stdio.h>
#include <sys/wait.h>

#include "sim_fixture.h"

using namespace tavtest;

namespace {
struct CtlRun {
    int status = -1;
    std::string out;
    std::string err;
};
} // namespace

class Ctl : public SimTest {
protected:
    // Runs tavmsctl with the test's addresses in front of `args`.
    CtlRun ctl(const std::string &args) {
        std::string errFile = path("ctl.stderr");
        std::string command = std::string(TAVMSCTL_PATH) + " --x " + sides.xText() + " --y " +
                              sides.yText() + " --timeouts 2 --progress plain " + args +
                              " 2>'" + errFile + "' </dev/null";
        CtlRun r;
        FILE *pipe = popen(command.c_str(), "r");
        if (!pipe) {
            ADD_FAILURE() << "popen failed";
            return r;
        }
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
            r.out.append(buffer, n);
        }
        int raw = pclose(pipe);
        r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        Bytes err = readFile("ctl.stderr");
        r.err.assign(err.begin(), err.end());
        return r;
    }
};

TEST_F(Ctl, BackupThenRestoreGivesTheSameBytes) {
    Bytes image = pattern(3 * 1048576 + 5, 11);
    writeFile("guest.img", image);
    startSim();
    CtlRun backup = ctl("backup --out '" + path("copy.img") + "'");
    ASSERT_EQ(backup.status, 0) << backup.err;
    EXPECT_EQ(readFile("copy.img"), image);
    EXPECT_NE(backup.out.find("bytes: 3145733"), std::string::npos) << backup.out;
    EXPECT_NE(backup.err.find("backup 1.0 MiB"), std::string::npos) << backup.err;

    CtlRun restore = ctl("restore --chunk 700000 --in '" + path("copy.img") + "'");
    ASSERT_EQ(restore.status, 0) << restore.err;
    EXPECT_EQ(readFile("restored.img"), image);
    EXPECT_NE(restore.out.find("parts: 5"), std::string::npos) << restore.out;
}

TEST_F(Ctl, FailuresNameTheCodeAndSetTheExitStatus) {
    struct Case {
        const char *what;
        int serve;
        const char *fault;
        std::string args;
        int status;
        std::string message;
    } cases[] = {
        {"server code", tavsim::kBothSides, "getConfig:2", "config get", 1,
         "tavmsctl: getConfig failed: SERVER_CODE_2 0x800000540000000f: "},
        {"dead side", tavsim::kSideY, nullptr, "--mode 1/0 connect", 1,
         "tavmsctl: connect failed: CONNECT_FAILED 0x8000005400000004: "},
        {"argument", tavsim::kBothSides, nullptr, "account-set --kind 7 --name x", 1,
         "tavmsctl: setAccount failed: INVALID_ARGUMENT 0x8000005400000001: "},
        {"usage", tavsim::kBothSides, nullptr, "--mode zero connect", 2, "--mode: "},
        {"missing file", tavsim::kBothSides, nullptr, "restore --in /nonexistent/x", 3,
         "/nonexistent/x: "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        config.serve = c.serve;
        config.faults.clear();
        if (c.fault) {
            tavsim::Fault f;
            std::string error;
            ASSERT_TRUE(tavsim::parseFault(tavsim::Fault::kFail, c.fault, f, error));
            config.faults.push_back(f);
        }
        startSim();
        CtlRun r = ctl(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        sim.reset();
    }
}

TEST_F(Ctl, JsonReportsResultsAndFailures) {
    config.faults = {tavsim::Fault{tavsim::Fault::kFail, tavsim::kGetAllGroups, 4, 0}};
    startSim();
    CtlRun ok = ctl("--json account-set --kind 1 --name carol");
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.out.rfind("{\"command\":\"account-set\",\"ok\":true,\"flag\":true,", 0), 0u)
        << ok.out;
    CtlRun failed = ctl("--json groups");
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.out.find("\"ok\":false,\"call\":\"getAllGroups\",\"code\":"
                              "\"0x8000005400000012\",\"name\":\"SERVER_CODE_4\""),
              std::string::npos)
        << failed.out;
}

TEST_F(Ctl, SessionRunsCommandsOnOneConnection) {
    startSim();
    writeFile("script.txt", Bytes{});
    {
        std::ofstream script(path("script.txt"));
        script << "# one login for all\nconnect\naccount-set --kind 1 --name dave\n"
                  "accounts --selector 1 --name dave --value 1\ndisconnect\n";
    }
    // X alone: with both sides a second login follows whenever Y answers
    // first, and this counts the logins of one session.
    CtlRun r = ctl("--mode 1/0 session --file '" + path("script.txt") + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("count: 1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("account[0] dave"), std::string::npos) << r.out;
    Bytes log = readFile("server.log");
    std::string text(log.begin(), log.end());
    size_t logins = 0;
    for (size_t at = text.find("login from"); at != std::string::npos;
         at = text.find("login from", at + 1)) {
        ++logins;
    }
    EXPECT_EQ(logins, 1u);
}
