// What tavmsctl reports of a command that ran: the text and JSON forms,
// help, quiet and verbose runs, and names that are not text.
#include "ctl_fixture.h"

using namespace tavtest;

// What users of other command-line clients reach for: the sides from the
// environment, quiet and verbose runs, help on one subcommand, and the
// domain's name in a text report.
TEST_F(Ctl, ConveniencesOfOtherClients) {
    startSim();
    ASSERT_EQ(ctl("domain set --name lab.example").status, 0);
    std::string fromEnvironment = "TAVMS_X=" + sides.xText() + " TAVMS_Y=" + sides.yText() +
                                  " XDG_RUNTIME_DIR='" + lockDir + "' " + tavmsctlPath() +
                                  " connect 2>'" + path("ctl.stderr") + "'";
    struct Case {
        const char *what;
        CtlRun run;
        int status;
        std::string out, err;  // found in each, or for an empty one: nothing there
    } cases[] = {
        {"environment", runLine(fromEnvironment), 0, "address: " + sides.xText() + "\n", ""},
        {"an option over the environment", runLine("TAVMS_X=10.0.0.1 " + command("connect")), 0,
         "address: " + sides.xText() + "\n", ""},
        {"quiet, a failure", ctl("-q config get --out /nonexistent/x"), 3, "",
         "tavmsctl: /nonexistent/x: No such file or directory\n"},
        {"quiet, success", ctl("-q config get"), 0, "", ""},
        {"verbose", ctl("-v --mode 1/0 connect"), 0, "side: X\n",
         "tavmsctl: connecting: X " + sides.xText() + ":34485 (mode 1/0)\ntavmsctl: connected: "
         "side X " + sides.xText() + " chosen\n"},
        {"help on a subcommand", ctl("help config get"), 0, "tavmsctl config get [OPTIONS]", ""},
        {"help on the tool", ctl("help"), 0, "tavmsctl [OPTIONS] SUBCOMMAND", ""},
        {"help on a group", ctl("help config"), 0, "set", ""},
        {"help on nothing known", ctl("help config gte"), 2, "",
         "tavmsctl: help: no subcommand 'config gte' (tavmsctl --help lists them)\n"},
        {"the domain's name", ctl("domain get"), 0, "domainX: lab.example\ndomainY: lab.example\n",
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.run.status, c.status) << c.run.err;
        if (c.out.empty()) {
            EXPECT_EQ(c.run.out, "");
        } else {
            EXPECT_NE(c.run.out.find(c.out), std::string::npos) << c.run.out;
        }
        if (c.err.empty()) {
            EXPECT_EQ(c.run.err, "");
        } else {
            EXPECT_NE(c.run.err.find(c.err), std::string::npos) << c.run.err;
        }
    }
}

// One JSON object per command, success or failure, always valid UTF-8.
TEST_F(Ctl, JsonIsOneEnvelopePerCommand) {
    config.faults = {tavsim::Fault{tavsim::Fault::kFail, tavsim::kGetAllGroups, 4, 0}};
    startSim();
    struct Case {
        std::string args;
        int status;
        std::string command;
        bool ok;
        const char *errorKind;
        const char *errorName;
    } cases[] = {
        {"config get --out /nonexistent/x", 3, "config get", false, "file", nullptr},
        {"config get", 0, "config get", true, nullptr, nullptr},
        {"groups", 1, "groups", false, "call", "SERVER_CODE_4"},
        {"account-set --kind 1 --name carol", 0, "account-set", true, nullptr, nullptr},
        {"account-set --kind 1 --name carol", 1, "account-set", false, "call", "INVALID_ARGUMENT"},
        {"--mode 2/0 connect", 2, "connect", false, "usage", nullptr},
        {"disconnect", 1, "disconnect", false, "state", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        CtlRun r = ctl("--json " + c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        std::vector<Json> out = jsonLines(r.out);
        ASSERT_EQ(out.size(), 1u) << r.out;
        const Json &o = out[0];
        EXPECT_EQ(o["command"], c.command);
        EXPECT_EQ(o["ok"], c.ok);
        if (c.ok) {
            EXPECT_TRUE(o["result"].is_object()) << o;
        } else {
            EXPECT_EQ(o["exit"], c.status);
            EXPECT_EQ(o["error"]["kind"], c.errorKind) << o;
            if (c.errorName) {
                EXPECT_EQ(o["error"]["name"], c.errorName) << o;
            }
        }
    }
}

TEST_F(Ctl, AccountNamesAreJsonTextOrHex) {
    startSim();
    Bytes latin1 = {'c', 'a', 'f', 0xE9};  // not UTF-8
    Bytes utf8 = {'j', 'o', 's', 0xC3, 0xA9};
    writeFile("latin1.bin", latin1);
    writeFile("utf8.bin", utf8);
    ASSERT_EQ(ctl("account-set --kind 1 --in '" + path("latin1.bin") + "'").status, 0);
    ASSERT_EQ(ctl("account-set --kind 1 --in '" + path("utf8.bin") + "'").status, 0);

    CtlRun r = ctl("--json accounts");
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<Json> out = jsonLines(r.out);
    ASSERT_EQ(out.size(), 1u);
    const Json &list = out[0]["result"]["accounts"];
    ASSERT_EQ(list.size(), 2u) << out[0];
    EXPECT_EQ(list[0]["index"], 0);
    EXPECT_TRUE(list[0]["name"].is_null());
    EXPECT_EQ(list[0]["nameHex"], "636166e9");
    EXPECT_EQ(list[1]["name"], "jos\xC3\xA9");
    EXPECT_EQ(list[1]["record"].get<std::string>().size(), 2u * 328);

    CtlRun plain = ctl("accounts");
    EXPECT_NE(plain.out.find("account 0: caf\\xe9\n"), std::string::npos) << plain.out;
}

TEST_F(Ctl, TextOutputShowsRecordsOnlyWhenAsked) {
    startSim();
    CtlRun failed = ctl("config get --out /nonexistent/x");
    EXPECT_EQ(failed.status, 3);
    EXPECT_EQ(failed.out, "");  // nothing half-reported before the error
    EXPECT_FALSE(serverSawAConnection());

    CtlRun brief = ctl("config get");
    EXPECT_EQ(brief.status, 0);
    EXPECT_NE(brief.out.find("config: 1584 bytes"), std::string::npos) << brief.out;
    // The default record is a text followed by zeros: the zero rows squeeze
    // into one "*", as hexdump -C does, and the end offset closes the dump.
    CtlRun dump = ctl("--dump config get");
    EXPECT_NE(dump.out.find("00000000  74 61 76 6d 73 2d 73 69  6d 20 64 65 66 61 75 6c  "
                            "|tavms-sim defaul|\n"),
              std::string::npos)
        << dump.out;
    EXPECT_NE(dump.out.find("\n*\n00000630\n"), std::string::npos) << dump.out;
}
