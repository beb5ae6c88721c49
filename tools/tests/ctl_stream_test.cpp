// tavmsctl's standard streams when they fail: closed, on a full disk, or
// a reader that goes away.
#include <signal.h>
#include <unistd.h>

#include "ctl_fixture.h"
#include "record/journal.h"

using namespace tavtest;

// A standard stream that takes nothing ends the command with status 3 and
// a message on the other stream, as coreutils do: one the caller closed
// (no file of the tool or its library takes its number meanwhile), one on
// a full disk, whatever was being written. A closed stdin reads as empty.
TEST_F(CtlOutput, AStandardStreamThatFailsEndsTheCommand) {
    const std::string closedOut = "tavmsctl: stdout: write error: Bad file descriptor\n";
    const std::string fullOut = "tavmsctl: stdout: write error: No space left on device\n";
    writeFile("script.txt", Bytes{'c', 'o', 'n', 'n', 'e', 'c', 't', '\n'});
    // Parts small enough that the progress shows before the download ends.
    sim.reset();
    config.chunkSize = 65536;
    startSim();
    const std::string backup = "--progress plain backup --out '" + path("copy.img") + "'";
    struct Case {
        const char *what;
        std::string args, redirect;
        int status;
        std::string err, out;  // all that each stream shows
    } cases[] = {
        {"stdout closed", "connect", ">&-", 3, closedOut, ""},
        {"stdout full", "connect", ">/dev/full", 3, fullOut, ""},
        {"stdout full, JSON", "--json connect", ">/dev/full", 3, fullOut, ""},
        {"stdout full, help", "--help", ">/dev/full", 3, fullOut, ""},
        {"stdout full, a session", "session --file '" + path("script.txt") + "'", ">/dev/full", 3,
         fullOut, ""},
        {"stderr closed", "--mode 2/0 connect", "2>&-", 3, "",
         "tavmsctl: stderr: write error: Bad file descriptor\n"},
        {"stderr full, progress", backup, "2>/dev/full", 3, "",
         "tavmsctl: stderr: write error: No space left on device\n"},
        {"stdin closed", "session", "<&-", 0, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CtlRun r = ctl(c.args, c.redirect);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, c.out);
        // A download that ended so keeps nothing.
        EXPECT_FALSE(exists(path("copy.img")));
        EXPECT_EQ(partFiles(dir), std::vector<std::string>());
    }
}

// With SIGPIPE ignored, as some shells and services leave it, a reader that
// goes away ends a session at the next write instead of letting it run on.
TEST_F(CtlOutput, AReaderThatGoesAwayEndsASession) {
    const int kLines = 300;
    std::string script;
    for (int i = 0; i < kLines; ++i) {
        script += "config get\n";
    }
    writeFile("script.txt", Bytes(script.begin(), script.end()));
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    std::string line = command("--mode 1/0 --dump session --file '" + path("script.txt") + "'");
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGPIPE, SIG_IGN);
        dup2(ends[1], STDOUT_FILENO);
        close(ends[0]);
        close(ends[1]);
        execl("/bin/sh", "sh", "-c", line.c_str(), (char *)nullptr);
        _exit(127);
    }
    close(ends[1]);
    char first;
    EXPECT_EQ(read(ends[0], &first, 1), 1);
    close(ends[0]);
    EXPECT_EQ(waitStatus(pid), 3);
    EXPECT_EQ(text("ctl.stderr"), "tavmsctl: stdout: write error: Broken pipe\n");
    tavsim::JournalFilter configs;
    configs.command = tavsim::kGetConfig;
    EXPECT_LT(sim->journal().entries(configs).size(), size_t(kLines / 2));
}
