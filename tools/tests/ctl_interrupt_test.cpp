// tavmsctl interrupted: a transfer cancelled on the server, the bar
// cleared, and no file left behind under any name.
#include <signal.h>

#include <chrono>
#include <functional>
#include <thread>

#include "ctl_fixture.h"
#include "ctl_terminal.h"

using namespace tavtest;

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
