// tavmsctl as a user runs it, against a simulator in this process: parsed
// JSON, exit statuses, what reaches the server, and files after an
// interrupt.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "ctl_fixture.h"
#include "progress.h"

using namespace tavtest;

TEST_F(Ctl, BackupThenRestoreGivesTheSameBytes) {
    Bytes image = pattern(3 * 1048576 + 5, 11);
    writeFile("guest.img", image);
    startSim();
    CtlRun backup = ctl("--json --progress plain backup --out '" + path("copy.img") + "'");
    ASSERT_EQ(backup.status, 0) << backup.err;
    EXPECT_EQ(readFile("copy.img"), image);
    EXPECT_FALSE(exists(path("copy.img.part")));
    std::vector<Json> out = jsonLines(backup.out);
    ASSERT_EQ(out.size(), 1u) << backup.out;
    EXPECT_EQ(out[0]["result"]["bytes"], 3145733);
    EXPECT_NE(backup.err.find("backup 1.0 MiB"), std::string::npos) << backup.err;

    CtlRun restore = ctl("--json restore --chunk 700000 --in '" + path("copy.img") + "'");
    ASSERT_EQ(restore.status, 0) << restore.err;
    EXPECT_EQ(readFile("restored.img"), image);
    out = jsonLines(restore.out);
    ASSERT_EQ(out.size(), 1u) << restore.out;
    EXPECT_EQ(out[0]["result"]["parts"], 5);
    // Not a terminal and no --progress: silent, as git is.
    EXPECT_EQ(restore.err, "");

    // A cancelled download keeps no file under either name.
    CtlRun cancelled = ctl("--json backup --cancel-after 1 --out '" + path("part.img") + "'");
    ASSERT_EQ(cancelled.status, 0) << cancelled.err;
    out = jsonLines(cancelled.out);
    ASSERT_EQ(out.size(), 1u) << cancelled.out;
    EXPECT_EQ(out[0]["result"]["cancelled"], true);
    EXPECT_FALSE(exists(path("part.img")));
    EXPECT_FALSE(exists(path("part.img.part")));

    // A cancelled restore reports the parts it sent, not the ones planned.
    CtlRun cut = ctl("--json restore --chunk 700000 --cancel-after 2 --in '" +
                     path("copy.img") + "'");
    ASSERT_EQ(cut.status, 0) << cut.err;
    out = jsonLines(cut.out);
    ASSERT_EQ(out.size(), 1u) << cut.out;
    EXPECT_EQ(out[0]["result"]["cancelled"], true);
    EXPECT_EQ(out[0]["result"]["parts"], 2);
    EXPECT_EQ(out[0]["result"]["bytes"], 1400000);
}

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

// An output that cannot be created is found before the server is asked.
TEST_F(Ctl, DownloadToAnUnwritablePathStartsNothing) {
    writeFile("guest.img", pattern(1000, 3));
    startSim();
    for (const char *command : {"backup", "log"}) {
        SCOPED_TRACE(command);
        CtlRun r = ctl(std::string(command) + " --out /nonexistent/x.img");
        EXPECT_EQ(r.status, 3);
        EXPECT_NE(r.err.find("/nonexistent/x.img.part"), std::string::npos) << r.err;
    }
    EXPECT_FALSE(serverSawAConnection()) << text("server.log");
}

// When FILE.part cannot be created because something of the user's is
// already there under that name (a folder, a link), the tool refuses and
// leaves it alone, writing nothing through it.
TEST_F(Ctl, AnOutputThatCannotBeCreatedKeepsWhatHoldsItsName) {
    writeFile("guest.img", pattern(1000, 3));
    writeFile("victim", Bytes(5, 9));
    startSim();
    const std::string taken = path("taken.part");
    for (bool folder : {true, false}) {
        for (const char *command : {"backup --out", "config get --out"}) {
            SCOPED_TRACE(std::string(command) + (folder ? ", a folder" : ", a link"));
            ASSERT_EQ(folder ? mkdir(taken.c_str(), 0755) : symlink("victim", taken.c_str()), 0);
            CtlRun r = ctl(std::string(command) + " '" + path("taken") + "'");
            EXPECT_EQ(r.status, 3) << r.err;
            struct stat st;
            EXPECT_TRUE(lstat(taken.c_str(), &st) == 0 &&
                        (folder ? S_ISDIR(st.st_mode) : S_ISLNK(st.st_mode)));
            EXPECT_EQ(readFile("victim"), Bytes(5, 9));
            EXPECT_FALSE(exists(path("taken")));
            folder ? rmdir(taken.c_str()) : unlink(taken.c_str());
        }
    }
}

// SIGINT or SIGTERM in the middle of a transfer: the server is told, no
// file is left under either name, and the exit status is 130.
TEST_F(Ctl, InterruptedTransfersCancelAndLeaveNoFile) {
    writeFile("guest.img", pattern(64 * 65536, 5));
    config.chunkSize = 65536;
    config.faults = {tavsim::Fault{tavsim::Fault::kDelay, tavsim::kBackupChunk, 0, 30},
                     tavsim::Fault{tavsim::Fault::kDelay, tavsim::kRestoreChunk, 0, 30}};
    startSim();
    struct Case {
        const char *what;
        std::string args;
        int signal;
        std::string progressFile;  // grows while the transfer runs
        std::string leftOver[2];   // must not exist afterwards
    } cases[] = {
        {"backup, SIGINT", "--progress bar backup --out '" + path("copy.img") + "'", SIGINT,
         path("copy.img.part"), {path("copy.img"), path("copy.img.part")}},
        {"backup, SIGTERM", "backup --out '" + path("copy.img") + "'", SIGTERM,
         path("copy.img.part"), {path("copy.img"), path("copy.img.part")}},
        {"restore, SIGINT", "restore --chunk 65536 --in '" + path("guest.img") + "'", SIGINT,
         path("restored.img.part"), {path("restored.img"), path("restored.img.part")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        pid_t pid = spawn(c.args);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (sizeOf(c.progressFile) < 3 * 65536 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_GE(sizeOf(c.progressFile), 3 * 65536) << "the transfer did not get going";
        kill(pid, c.signal);
        EXPECT_EQ(waitStatus(pid), 130);
        for (const std::string &file : c.leftOver) {
            EXPECT_FALSE(exists(file)) << file;
        }
        std::string err = text("ctl.stderr");
        EXPECT_NE(err.find("interrupted; the transfer was cancelled on the server"),
                  std::string::npos)
            << err;
        // A bar that was drawn is cleared, so the shell prompt starts clean.
        if (err.find('[') != std::string::npos) {
            EXPECT_NE(err.find("\r\033[K"), std::string::npos);
        }
    }
    std::string log = text("server.log");
    size_t cancels = 0;
    for (size_t at = log.find("cancelled"); at != std::string::npos; at = log.find("cancelled", at + 1)) {
        ++cancels;
    }
    EXPECT_EQ(cancels, 3u) << log;
}

// An interrupt before any transfer runs (here while the login hangs) ends
// the program at once, and the output file already opened goes with it.
TEST_F(Ctl, AnInterruptWhileConnectingLeavesNoPartialFile) {
    config.faults = {tavsim::Fault{tavsim::Fault::kStall, tavsim::kLogin, 0, 0}};
    startSim();
    auto stalls = [this] {
        std::string log = text("server.log");
        size_t n = 0;
        for (size_t at = log.find("stalling"); at != std::string::npos;
             at = log.find("stalling", at + 1)) {
            ++n;
        }
        return n;
    };
    for (const char *command : {"backup --out", "config get --out"}) {
        SCOPED_TRACE(command);
        // Deadlines far longer than the test, so only the interrupt ends it.
        std::string line = "exec " + tavmsctlPath() + " --x " + sides.xText() + " --y " +
                           sides.yText() + " --mode 1/0 --timeouts 60 " + command + " '" +
                           path("copy.img") + "' 2>/dev/null >/dev/null </dev/null";
        size_t stallsBefore = stalls();
        pid_t pid = fork();
        if (pid == 0) {
            execl("/bin/sh", "sh", "-c", line.c_str(), (char *)nullptr);
            _exit(127);
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (stalls() == stallsBefore && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_GT(stalls(), stallsBefore) << "the login never reached the server";
        ASSERT_TRUE(exists(path("copy.img.part")));
        kill(pid, SIGINT);
        EXPECT_EQ(waitStatus(pid), 130);
        EXPECT_FALSE(exists(path("copy.img.part")));
        EXPECT_FALSE(exists(path("copy.img")));
    }
}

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

TEST(Progress, TheBarFitsTheTerminal) {
    tavctl::Progress progress("backup", tavctl::Progress::kBar);
    for (int columns : {20, 40, 60, 80, 200}) {
        SCOPED_TRACE(columns);
        for (uint64_t done : {uint64_t(0), uint64_t(5) << 20, uint64_t(40) << 20}) {
            std::string line = progress.barLine(done, uint64_t(40) << 20, false, columns);
            EXPECT_LT(line.size(), size_t(columns)) << line;
            EXPECT_EQ(line.rfind("backup ", 0), 0u) << line;
        }
    }
    EXPECT_NE(progress.barLine(1, 2, false, 80).find('['), std::string::npos);
}
