// tavmsctl's session: a script of commands on one connection, checked
// whole before its first line runs.
#include <fstream>

#include "ctl_fixture.h"

using namespace tavtest;

namespace {
void writeText(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The messages of a run: stderr in text, each object's error message in JSON.
std::string messagesOf(const CtlRun &r, bool json) {
    if (!json) {
        return r.err;
    }
    std::string messages;
    for (const Json &o : jsonLines(r.out)) {
        messages += o.value("/error/message"_json_pointer, std::string()) + "\n";
    }
    return messages;
}
} // namespace

TEST_F(Ctl, SessionRunsCommandsOnOneConnection) {
    startSim();
    {
        std::ofstream script(path("script.txt"));
        script << "# one login for all\nconnect\naccount-set --kind 1 --name dave\n"
                  "accounts --selector 1 --name dave --value 1\ndisconnect\n";
    }
    // X alone: with both sides a second login follows whenever Y answers
    // first, and this counts the logins of one session.
    CtlRun r = ctl("--json --mode 1/0 session --file '" + path("script.txt") + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<Json> out = jsonLines(r.out);
    ASSERT_EQ(out.size(), 4u) << r.out;
    EXPECT_EQ(out[2]["command"], "accounts");
    EXPECT_EQ(out[2]["result"]["accounts"][0]["name"], "dave");
    std::string log = text("server.log");
    size_t logins = 0;
    for (size_t at = log.find("login from"); at != std::string::npos;
         at = log.find("login from", at + 1)) {
        ++logins;
    }
    EXPECT_EQ(logins, 1u);

    {
        std::ofstream script(path("bad.txt"));
        script << "connect\n\nconect\n";
    }
    CtlRun bad = ctl("session --file '" + path("bad.txt") + "'");
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("session line 3: 'conect': unknown subcommand"), std::string::npos)
        << bad.err;
}

// A script runs whole or not at all: every line is parsed and checked as
// it will run before the first one does, and every bad line is named.
TEST_F(Ctl, SessionChecksEveryLineBeforeTheFirstRuns) {
    writeFile("config.bin", Bytes(16, 1));
    writeFile("big.bin", Bytes(2000, 1));  // longer than the 1584-byte configuration
    startSim();
    struct Case {
        std::string badLines;  // lines 3 and on
        int status;
        std::vector<std::string> messages;
    } cases[] = {
        {"conect\n", 2, {"session line 3: 'conect': unknown subcommand 'conect'"}},
        {"config set --in '" + path("config.bin") + "' --config-mode 5\n", 2,
         {"session line 3: ", "--config-mode"}},
        {"accounts --selector 1 --name al\n", 2, {"session line 3: ", "--value 1 (exact name)"}},
        {"restore --in /nonexistent/x\n", 2, {"session line 3: ", "--in"}},
        {"config set --in '" + path("big.bin") + "'\n", 3,
         {"session line 3: ", "2000 bytes, the record holds 1584"}},
        {"backup --out '" + dir + "'\n", 3, {"session line 3: ", "is a directory"}},
        // Every bad line is reported; the status is the first one's.
        {"\n# a comment\naccounts --value 1\n  ping --bogus\r\n", 2,
         {"session line 5: 'accounts --value 1'", "session line 6: 'ping --bogus'"}},
        {"config get --out \"unterminated\n", 2,
         {"session line 3: 'config get --out \"unterminated': a \" that is never closed"}},
        // A line of megabytes is quoted by its start and its length.
        {"conect " + std::string(2000000, 'a') + "\n", 2,
         {"session line 3: 'conect " + std::string(73, 'a') + "...' (2000007 bytes): unknown "
          "subcommand 'conect'"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.badLines);
        writeText(path("script.txt"), "connect\nconfig get --out '" + path("c.bin") + "'\n" +
                                          c.badLines + "disconnect\n");
        for (bool json : {false, true}) {
            CtlRun r = ctl((json ? "--json " : "") + std::string("session --file '") +
                           path("script.txt") + "'");
            EXPECT_EQ(r.status, c.status) << r.err;
            std::string messages = messagesOf(r, json);
            for (const std::string &m : c.messages) {
                EXPECT_NE(messages.find(m), std::string::npos) << messages.substr(0, 1000);
            }
            EXPECT_LT(messages.size(), 1000u);
            if (!json) {
                EXPECT_EQ(r.out, "");
            }
        }
    }
    EXPECT_FALSE(serverSawAConnection()) << text("server.log");
    EXPECT_FALSE(exists(path("c.bin")));

    // An input that an earlier line writes is read when its line runs, not
    // before: missing (fresh.bin) or not yet holding a record (big.bin).
    writeText(path("script.txt"), "config get --out '" + path("fresh.bin") + "'\n" +
                                      "config set --in '" + dir + "/./fresh.bin'\n" +
                                      "config get --out '" + path("big.bin") + "'\n" +
                                      "config set --in '" + path("big.bin") + "'\n");
    CtlRun chained = ctl("session --file '" + path("script.txt") + "'");
    EXPECT_EQ(chained.status, 0) << chained.err;

    // A script on stdin leaves nothing there for a line's --in -.
    writeText(path("script.txt"), "config set --in -\n");
    CtlRun both = ctl("session", "<'" + path("script.txt") + "'");
    EXPECT_EQ(both.status, 2);
    EXPECT_NE(both.err.find("session line 1: 'config set --in -': --in -: stdin holds the script"),
              std::string::npos)
        << both.err;

    // A directory is no script.
    CtlRun directory = ctl("session --file '" + dir + "'");
    EXPECT_EQ(directory.status, 2);
    EXPECT_NE(directory.err.find("directory"), std::string::npos) << directory.err;
    // Nor is a file that cannot be read: the first page of a process's own
    // memory is unmapped, so reading it fails whoever runs the test.
    CtlRun unreadable = ctl("session --file /proc/self/mem");
    EXPECT_EQ(unreadable.status, 3);
    EXPECT_NE(unreadable.err.find("/proc/self/mem: read error"), std::string::npos)
        << unreadable.err;
}

// Without --keep-going the first failure ends the script; with it every
// line runs and the highest status counts. Text output names each command
// before its report; an empty script prints nothing, in JSON too.
TEST_F(Ctl, SessionKeepsGoingWhenAsked) {
    config.faults = {tavsim::Fault{tavsim::Fault::kFail, tavsim::kGetAllGroups, 4, 0}};
    startSim();
    writeText(path("failing.txt"), "groups\nconfig get --out /nonexistent/x\ndisplay\n");
    struct Case {
        std::string options;
        int status;
        std::vector<std::string> commands;
    } cases[] = {
        {"", 1, {"groups"}},
        {"--keep-going", 3, {"groups", "config get", "display"}},
        {"-k", 3, {"groups", "config get", "display"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options);
        CtlRun r = ctl("--json session " + c.options + " --file '" + path("failing.txt") + "'");
        EXPECT_EQ(r.status, c.status) << r.err;
        std::vector<std::string> commands;
        for (const Json &o : jsonLines(r.out)) {
            commands.push_back(o["command"]);
        }
        EXPECT_EQ(commands, c.commands) << r.out;
    }

    writeText(path("script.txt"), "# the same connection for both\nconnect\n\nconfig get\n");
    CtlRun r = ctl("session --file '" + path("script.txt") + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    size_t first = r.out.find("== line 2: connect\n");
    size_t second = r.out.find("== line 4: config get\n");
    EXPECT_EQ(first, 0u) << r.out;
    ASSERT_NE(second, std::string::npos) << r.out;
    EXPECT_NE(r.out.find("side: ", first), std::string::npos) << r.out;
    EXPECT_LT(r.out.find("side: ", first), second) << r.out;
    EXPECT_NE(r.out.find("configWord: ", second), std::string::npos) << r.out;

    writeText(path("empty.txt"), "# nothing to do\n\n");
    for (const char *format : {"", "--json "}) {
        CtlRun empty = ctl(std::string(format) + "session --file '" + path("empty.txt") + "'");
        EXPECT_EQ(empty.status, 0) << empty.err;
        EXPECT_EQ(empty.out, "");
    }
}
