// tavmsctl as a user runs it, against a simulator in this process: parsed
// JSON, exit statuses, what reaches the server, and files after an
// interrupt.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "ctl_fixture.h"
#include "progress.h"

using namespace tavtest;

namespace {
constexpr uint64_t kMiB = 1048576;

// What a terminal shows of `text` on the line where it ends: a carriage
// return goes back to the line's start, the rest overwrites, and the
// escape that clears to the end of the line does so.
std::string shownLastLine(const std::string &text) {
    std::string line;
    size_t column = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') {
            line.clear();
            column = 0;
        } else if (text[i] == '\r') {
            column = 0;
        } else if (text.compare(i, 3, "\033[K") == 0) {
            line.resize(column);
            i += 2;
        } else {
            line.resize(std::max(line.size(), column + 1), ' ');
            line[column++] = text[i];
        }
    }
    return line;
}
} // namespace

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

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAVMTL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TAVMTL_SANITIZED 1
#endif
#endif

// A restore reads its image a part at a time: the peak memory of a 1 GiB
// restore is that of a 1 MiB one, give or take a few parts of 1 MiB.
TEST_F(Ctl, ARestoreTakesTheSameMemoryAtAnySize) {
    startSim();
    auto peakKiB = [this](off_t size) -> long {
        // Sparse, so that the image costs no disk on the sending side.
        int fd = open(path("image.img").c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
        EXPECT_EQ(ftruncate(fd, size), 0);
        close(fd);
        pid_t pid = spawn("restore --in '" + path("image.img") + "'");
        int raw = 0;
        struct rusage usage {};
        wait4(pid, &raw, 0, &usage);
        EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << text("ctl.stderr");
        EXPECT_EQ(sizeOf(path("restored.img")), size);
        unlink(path("restored.img").c_str());
        return usage.ru_maxrss;
    };
#ifdef TAVMTL_SANITIZED
    // The same flatness at a size the instrumented simulator takes in time.
    const off_t large = 256 * off_t(kMiB);
#else
    const off_t large = 1024 * off_t(kMiB);
#endif
    long small = peakKiB(off_t(kMiB));
    long peak = peakKiB(large);
    EXPECT_LT(peak - small, 16 * 1024) << small << " KiB for 1 MiB, " << peak << " KiB for more";
#ifndef TAVMTL_SANITIZED
    EXPECT_LT(peak, 64 * 1024);
#endif
}

// "-" is stdin as --in and stdout as --out: the bytes pass unchanged, also
// from a pipe, and the report goes to stderr out of their way.
TEST_F(Ctl, ADashIsStdinOrStdout) {
    Bytes image = pattern(2 * kMiB + 7, 5);
    writeFile("guest.img", image);
    startSim();
    CtlRun backup = ctl("backup --out -");
    EXPECT_EQ(backup.status, 0) << backup.err;
    EXPECT_EQ(Bytes(backup.out.begin(), backup.out.end()), image);
    EXPECT_NE(backup.err.find("bytes: " + std::to_string(image.size()) + "\n"), std::string::npos)
        << backup.err;
    CtlRun record = ctl("--json config get --out -");
    EXPECT_EQ(record.status, 0) << record.err;
    EXPECT_EQ(record.out.size(), 1584u);
    std::vector<Json> reports = jsonLines(record.err);
    ASSERT_EQ(reports.size(), 1u) << record.err;
    EXPECT_EQ(reports[0]["ok"], true);

    const std::string restore = command("restore --chunk 700000 --in -", "<&9");
    struct Case {
        const char *what;
        std::string line;
    } cases[] = {
        {"a file", command("restore --chunk 700000 --in -", "<'" + path("guest.img") + "'")},
        {"a pipe", "cat '" + path("guest.img") + "' | { exec 9<&0; " + restore + "; }"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CtlRun r = runLine(c.line);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("parts: 3\n"), std::string::npos) << r.out;
        EXPECT_EQ(readFile("restored.img"), image);
        unlink(path("restored.img").c_str());
    }
}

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
        // The message names the file asked for, not the part file.
        EXPECT_NE(r.err.find("/nonexistent/x.img: No such file or directory"), std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find(".part"), std::string::npos) << r.err;
    }
    EXPECT_FALSE(serverSawAConnection()) << text("server.log");
}

// A run writes a part file of its own, so whatever already holds a name
// a part file could have (a folder, a link, another run's partial file)
// is left alone, nothing is written through it, and the output is whole.
TEST_F(Ctl, WhatHoldsAPartFileNameIsLeftAlone) {
    writeFile("guest.img", pattern(1000, 3));
    writeFile("victim", Bytes(5, 9));
    startSim();
    struct Holder {
        const char *what;
        std::function<void(const std::string &)> make;
    } holders[] = {
        {"a folder", [](const std::string &name) { ASSERT_EQ(mkdir(name.c_str(), 0755), 0); }},
        {"a link", [](const std::string &name) { ASSERT_EQ(symlink("victim", name.c_str()), 0); }},
        {"a file", [](const std::string &name) { std::ofstream(name) << "partial"; }},
    };
    struct Writer {
        const char *command;
        size_t size;
    } writers[] = {{"backup --out", 1000}, {"config get --out", 1584}};
    for (const Holder &holder : holders) {
        for (const Writer &w : writers) {
            SCOPED_TRACE(std::string(w.command) + ", " + holder.what);
            const std::string taken = path("taken.part");
            holder.make(taken);
            CtlRun r = ctl(std::string(w.command) + " '" + path("taken") + "'");
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(sizeOf(path("taken")), off_t(w.size));
            EXPECT_EQ(readFile("victim"), Bytes(5, 9));
            EXPECT_EQ(partFilesFor(path("taken")), std::vector<std::string>());
            EXPECT_EQ(system(("rm -rf '" + taken + "' '" + path("taken") + "'").c_str()), 0);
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
    // The size of the file that grows while the transfer runs: the tool's
    // part file for a backup, the simulator's for a restore.
    auto backupPart = [this] { return partSizeFor(path("copy.img")); };
    auto restorePart = [this] { return sizeOf(path("restored.img.part")); };
    struct Case {
        const char *what;
        std::string args;
        int signal;
        std::function<off_t()> progress;
        std::string leftOver[2];   // must not exist afterwards
    } cases[] = {
        {"backup, SIGINT", "--progress bar backup --out '" + path("copy.img") + "'", SIGINT,
         backupPart, {path("copy.img"), path("copy.img.part")}},
        {"backup, SIGTERM", "backup --out '" + path("copy.img") + "'", SIGTERM, backupPart,
         {path("copy.img"), path("copy.img.part")}},
        {"restore, SIGINT", "restore --chunk 65536 --in '" + path("guest.img") + "'", SIGINT,
         restorePart, {path("restored.img"), path("restored.img.part")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        pid_t pid = spawn(c.args);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (c.progress() < 3 * 65536 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_GE(c.progress(), 3 * 65536) << "the transfer did not get going";
        kill(pid, c.signal);
        EXPECT_EQ(waitStatus(pid), 130);
        for (const std::string &file : c.leftOver) {
            EXPECT_FALSE(exists(file)) << file;
        }
        EXPECT_EQ(partFilesFor(path("copy.img")), std::vector<std::string>());
        std::string err = text("ctl.stderr");
        EXPECT_NE(err.find("interrupted; the transfer was cancelled on the server"),
                  std::string::npos)
            << err;
        // A bar that was drawn is cleared first, so the message stands
        // alone on its line and the shell prompt starts clean.
        std::string shown = shownLastLine(err.substr(0, err.find('\n', err.find("interrupted;"))));
        EXPECT_EQ(shown.rfind("tavmsctl: ", 0), 0u) << shown;
    }
    std::string log = text("server.log");
    size_t cancels = 0;
    for (size_t at = log.find("cancelled"); at != std::string::npos; at = log.find("cancelled", at + 1)) {
        ++cancels;
    }
    EXPECT_EQ(cancels, 3u) << log;
}

// A second interrupt, while a part is still on its way, ends the program at
// once: the bar is cleared on the way out and the partial file goes.
TEST_F(Ctl, ASecondInterruptClearsTheBarOnItsWayOut) {
    writeFile("guest.img", pattern(8 * 65536, 5));
    config.chunkSize = 65536;
    // Each part is answered after a second and a half, within the deadline.
    config.faults = {tavsim::Fault{tavsim::Fault::kDelay, tavsim::kBackupChunk, 0, 1500}};
    startSim();
    pid_t pid = spawn("--progress bar backup --out '" + path("copy.img") + "'");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (text("ctl.stderr").find("backup [") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_NE(text("ctl.stderr").find("backup ["), std::string::npos) << "no bar drawn";
    kill(pid, SIGINT);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    kill(pid, SIGINT);
    EXPECT_EQ(waitStatus(pid), 130);
    std::string err = text("ctl.stderr");
    std::string shown = shownLastLine(err);
    EXPECT_EQ(shown.find_first_not_of(' '), std::string::npos) << err;
    EXPECT_EQ(partFilesFor(path("copy.img")), std::vector<std::string>());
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
        std::string line = "XDG_RUNTIME_DIR='" + lockDir + "' exec " + tavmsctlPath() +
                           " --x " + sides.xText() + " --y " + sides.yText() +
                           " --mode 1/0 --timeouts 60 " + command + " '" + path("copy.img") +
                           "' 2>/dev/null >/dev/null </dev/null";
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
        ASSERT_EQ(partFilesFor(path("copy.img")).size(), 1u);
        kill(pid, SIGINT);
        EXPECT_EQ(waitStatus(pid), 130);
        EXPECT_EQ(partFilesFor(path("copy.img")), std::vector<std::string>());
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



// Every width from very narrow to very wide, at the start (no total yet),
// in the middle and at the end: the line never reaches the last column,
// and each field in it is whole: taking out the bar and every field shown
// leaves nothing but the spaces between them.
TEST(Progress, TheBarLineKeepsEveryFieldWholeAtEveryWidth) {
    struct State {
        tavctl::ProgressState state;
        std::vector<std::string> fields;  // in the order shown
    } states[] = {
        {{0, 0, 0, false}, {"backup", "0 B", "0 B/s", "--:-- left"}},
        {{uint64_t(19.5 * kMiB), 200 * kMiB, 1.5, false},
         {"backup", "19.5 MiB", "/ 200.0 MiB", "13.0 MiB/s", "0:14 left"}},
        {{200 * kMiB, 200 * kMiB, 12.5, true},
         {"backup", "200.0 MiB", "/ 200.0 MiB", "16.0 MiB/s", "12.5 s"}},
    };
    for (const State &s : states) {
        for (int columns : {1, 8, 20, 24, 40, 60, 80, 120, 200, 400}) {
            std::string line = tavctl::barLine("backup", s.state, columns);
            SCOPED_TRACE(std::to_string(columns) + " columns: '" + line + "'");
            EXPECT_LT(line.size(), size_t(columns));
            std::string rest = line;
            size_t open = rest.find('['), close = rest.find(']');
            if (open != std::string::npos) {
                ASSERT_NE(close, std::string::npos);
                EXPECT_EQ(rest.find_first_not_of("#-", open + 1), close);
                rest.replace(open, close + 1 - open, " ");
            }
            size_t from = 0;
            for (const std::string &field : s.fields) {
                size_t at = rest.find(field, from);
                if (at != std::string::npos) {
                    rest.replace(at, field.size(), std::string(field.size(), ' '));
                    from = at + field.size();
                }
            }
            EXPECT_EQ(rest.find_first_not_of(' '), std::string::npos) << "left over: " << rest;
            EXPECT_EQ(line.empty(), columns <= 7) << "only a name too long is left out";
        }
    }
}

// Which fields a narrow window keeps, and how the bar grows with a wide
// one until it reaches its widest.
TEST(Progress, TheBarLineDropsTheLeastImportantFieldsAndGrowsTheBar) {
    tavctl::ProgressState middle{uint64_t(19.5 * kMiB), 200 * kMiB, 1.5, false};
    struct Case {
        int columns;
        std::string line;  // the whole line, or empty where the bar's width says it
        size_t barCells;   // between the brackets
    } cases[] = {
        {20, "backup 19.5 MiB", 0},
        {40, "backup 19.5 MiB / 200.0 MiB  0:14 left", 0},
        {60, "backup [#-----------------] 19.5 MiB / 200.0 MiB  0:14 left", 18},
        {64, "backup [----------] 19.5 MiB / 200.0 MiB  13.0 MiB/s  0:14 left", 10},
        {80, "", 26},
        {120, "", 66},
        {200, "", 100},
        {0, "", 26},  // unknown: as wide as 80 columns
    };
    for (const Case &c : cases) {
        std::string line = tavctl::barLine("backup", middle, c.columns);
        SCOPED_TRACE(std::to_string(c.columns) + " columns: '" + line + "'");
        if (c.line.empty()) {
            EXPECT_NE(line.find("] 19.5 MiB / 200.0 MiB  13.0 MiB/s  0:14 left"),
                      std::string::npos);
        } else {
            EXPECT_EQ(line, c.line);
        }
        size_t open = line.find('['), close = line.find(']');
        EXPECT_EQ(open == std::string::npos ? 0 : close - open - 1, c.barCells);
    }
}

// How a line replaces the one before it: with the terminal's escape, or,
// where that would show, by spaces over what the old line leaves; either
// way the terminal ends up showing the new line alone.
TEST(Progress, ARedrawLeavesNothingOfTheLineBefore) {
    struct Case {
        const char *what;
        std::string line;
        size_t previous;
        bool escapes, keep;
        std::string text;
    } cases[] = {
        {"escape", "ab", 5, true, false, "\rab\033[K"},
        {"escape, kept", "ab", 5, true, true, "\rab\033[K\n"},
        {"shorter, no escape", "ab", 5, false, false, "\rab   \rab"},
        {"longer, no escape", "abcdef", 5, false, false, "\rabcdef"},
        {"cleared, no escape", "", 3, false, false, "\r   \r"},
        {"cleared, escape", "", 3, true, false, "\r\033[K"},
        {"kept, no escape", "ab", 2, false, true, "\rab\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string text = tavctl::redrawText(c.line, c.previous, c.escapes, c.keep);
        EXPECT_EQ(text, c.text);
        std::string shown = shownLastLine(std::string(c.previous, 'x') + text);
        EXPECT_EQ(shown.substr(0, shown.find_last_not_of(' ') + 1), c.keep ? "" : c.line);
        EXPECT_EQ(text.find('\033') != std::string::npos, c.escapes);
    }
}
