// tavmsctl's backups and restores: the bytes that come back, the memory a
// restore takes, and "-" for stdin and stdout.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "ctl_fixture.h"

using namespace tavtest;

namespace {
constexpr uint64_t kMiB = 1048576;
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
