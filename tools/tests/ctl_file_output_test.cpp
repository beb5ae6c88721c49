// The files tavmsctl's --out writes: replaced whole through a part file of
// the run's own, links followed, devices and FIFOs written in place, a
// replaced file's mode and owner kept, and what is refused.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "ctl_fixture.h"
#include "record/journal.h"

using namespace tavtest;

namespace {

mode_t kindOf(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & S_IFMT : 0;
}

std::string linkTarget(const std::string &path) {
    char target[4096];
    ssize_t n = readlink(path.c_str(), target, sizeof target);
    return n < 0 ? "" : std::string(target, size_t(n));
}

// Reads `expected` bytes from a FIFO while tavmsctl writes into it. The
// FIFO is held open for writing too, so the reader neither blocks on the
// open nor sees an end before the writer came; it gives up after a while.
class FifoReader {
public:
    FifoReader(const std::string &path, size_t expected)
        : fd_(open(path.c_str(), O_RDWR | O_NONBLOCK)),
          thread_([this, expected] { readUntil(expected); }) {}
    ~FifoReader() {
        bytes();
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    Bytes bytes() {
        if (thread_.joinable()) {
            thread_.join();
        }
        return read_;
    }

private:
    void readUntil(size_t expected) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        uint8_t buffer[65536];
        while (fd_ >= 0 && read_.size() < expected && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) == 1) {
                ssize_t n = read(fd_, buffer, sizeof buffer);
                if (n > 0) {
                    read_.insert(read_.end(), buffer, buffer + n);
                }
            }
        }
    }

    int fd_;
    Bytes read_;
    std::thread thread_;
};

struct Metadata {
    mode_t mode;
    uid_t owner;
    gid_t group;
    bool operator==(const Metadata &o) const {
        return mode == o.mode && owner == o.owner && group == o.group;
    }
};

std::ostream &operator<<(std::ostream &out, const Metadata &m) {
    return out << std::oct << m.mode << std::dec << " " << m.owner << ":" << m.group;
}

Metadata metadataOf(const std::string &path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return {mode_t(st.st_mode & 07777), st.st_uid, st.st_gid};
}

// nobody, where the test may make files of another user's (root).
constexpr uid_t kOtherUser = 65534;
constexpr gid_t kOtherGroup = 65534;
} // namespace

// A regular file, a new name or a link's target is replaced whole through
// NAME.part and a rename; a link stays a link.
TEST_F(CtlOutput, FilesAndTheTargetsOfLinksAreReplacedThroughAPartFile) {
    struct Case {
        const char *what;
        std::function<void()> prepare;
        std::string out;          // what --out names
        std::string written;      // where the record must end up
        std::string link;         // a link that must still be a link, to this target
    } cases[] = {
        {"a new name", [] {}, "new.bin", "new.bin", ""},
        {"a file", [this] { writeFile("old.bin", Bytes(5, 1)); }, "old.bin", "old.bin", ""},
        {"a link to a file",
         [this] {
             writeFile("target.bin", Bytes(5, 1));
             ASSERT_EQ(symlink("target.bin", path("link.bin").c_str()), 0);
         },
         "link.bin", "target.bin", "target.bin"},
        {"a link to a link in another folder",
         [this] {
             ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
             writeFile("sub/deep.bin", Bytes(5, 1));
             ASSERT_EQ(symlink("deep.bin", path("sub/inner").c_str()), 0);
             ASSERT_EQ(symlink(path("sub/inner").c_str(), path("outer").c_str()), 0);
         },
         "outer", "sub/deep.bin", path("sub/inner")},
        {"a dangling link", [this] { ASSERT_EQ(symlink("absent.bin", path("dangling").c_str()), 0); },
         "dangling", "absent.bin", "absent.bin"},
    };
    for (const Case &c : cases) {
        for (const Writer &w : writers()) {
            SCOPED_TRACE(std::string(c.what) + ", " + w.command);
            c.prepare();
            CtlRun r = ctl(std::string(w.command) + " '" + path(c.out) + "'");
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(kindOf(path(c.written)), mode_t(S_IFREG));
            EXPECT_EQ(readFile(c.written).size(), w.size);
            if (!c.link.empty()) {
                EXPECT_EQ(kindOf(path(c.out)), mode_t(S_IFLNK));
                EXPECT_EQ(linkTarget(path(c.out)), c.link);
            }
            EXPECT_EQ(partFiles(dir), std::vector<std::string>());
            EXPECT_EQ(partFiles(path("sub")), std::vector<std::string>());
            EXPECT_EQ(system(("cd '" + dir + "' && rm -rf sub *.bin outer dangling").c_str()), 0);
        }
    }
}

// A device or a FIFO named by --out is what the user wants written into:
// it gets the bytes and stays what it was, with no part file beside it.
TEST_F(CtlOutput, DevicesAndFifosAreWrittenInPlace) {
    // A device of its own where this user may make one (root), else the
    // system's null device, which is never to be replaced either.
    std::string device = path("mynull");
    if (mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
        device = "/dev/null";
    }
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
    for (const Writer &w : writers()) {
        SCOPED_TRACE(w.command);
        CtlRun r = ctl(std::string(w.command) + " '" + device + "'");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(kindOf(device), mode_t(S_IFCHR));
        EXPECT_FALSE(exists(device + ".part"));

        FifoReader reader(path("fifo"), w.size);
        r = ctl(std::string(w.command) + " '" + path("fifo") + "'");
        EXPECT_EQ(r.status, 0) << r.err;
        Bytes got = reader.bytes();
        EXPECT_EQ(got.size(), w.size);
        if (w.size == image.size()) {
            EXPECT_EQ(got, image);
        }
        EXPECT_EQ(kindOf(path("fifo")), mode_t(S_IFIFO));
        EXPECT_EQ(partFiles(dir), std::vector<std::string>());
    }
}

// A directory (or a link to one) is refused by every command that writes a
// file, before anything is sent, and nothing is made beside it.
TEST_F(CtlOutput, ADirectoryIsRefusedBeforeConnecting) {
    ASSERT_EQ(mkdir(path("folder").c_str(), 0755), 0);
    ASSERT_EQ(symlink("folder", path("to-folder").c_str()), 0);
    const char *commands[] = {"config get", "display", "ping",   "domain get",
                              "accounts",   "groups",  "backup", "log"};
    for (const char *out : {"folder", "to-folder"}) {
        for (const char *command : commands) {
            SCOPED_TRACE(std::string(command) + " --out " + out);
            CtlRun r = ctl(std::string(command) + " --out '" + path(out) + "'");
            EXPECT_EQ(r.status, 3);
            EXPECT_NE(r.err.find(path(out) + ": is a directory"), std::string::npos) << r.err;
        }
    }
    CtlRun json = ctl("--json backup --out '" + path("folder") + "'");
    std::vector<Json> lines = jsonLines(json.out);
    ASSERT_EQ(lines.size(), 1u) << json.out;
    EXPECT_EQ(lines[0]["error"]["kind"], "file");
    EXPECT_EQ(partFiles(dir), std::vector<std::string>());
    EXPECT_EQ(kindOf(path("to-folder")), mode_t(S_IFLNK));
    EXPECT_FALSE(serverSawAConnection()) << text("server.log");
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

// Two runs writing one --out each write a part file of their own, so
// neither takes the other's away: here B is interrupted while A runs, and
// A still leaves its whole image under the name.
TEST_F(CtlOutput, TwoRunsWritingOneFileLeaveAWholeOne) {
    sim.reset();
    config.chunkSize = 65536;
    writeFile("guest.img", image = pattern(48 * 65536, 3));
    config.faults = {tavsim::Fault{tavsim::Fault::kDelay, tavsim::kBackupChunk, 0, 20}};
    startSim();
    const std::string copy = path("copy.img");
    // Waits until `count` backups have started and sent a few parts.
    auto waitForBackups = [&](size_t count) {
        tavsim::JournalFilter chunks;
        chunks.command = tavsim::kBackupChunk;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (sim->journal().entries(chunks).size() < 4 * count &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return sim->journal().entries(chunks).size() >= 4 * count;
    };
    pid_t a = spawnLine(command("backup --out '" + copy + "'", "2>'" + path("a.stderr") + "'"));
    ASSERT_TRUE(waitForBackups(1)) << "A did not get going";
    pid_t b = spawn("backup --out '" + copy + "'");
    ASSERT_TRUE(waitForBackups(2)) << "B did not get going";
    kill(b, SIGINT);
    EXPECT_EQ(waitStatus(b), 130);
    EXPECT_EQ(waitStatus(a), 0) << text("a.stderr");
    EXPECT_EQ(readFile("copy.img"), image);
    EXPECT_EQ(partFilesFor(copy), std::vector<std::string>());
}

// A replaced file keeps its permissions, and its owner and group where the
// user may give them (root may; another user keeps the file as theirs).
// Another hard link to the file keeps the old content, as with sed -i.
TEST_F(CtlOutput, AReplacedFileKeepsItsModeAndOwner) {
    const bool root = geteuid() == 0;
    for (const Writer &w : writers()) {
        for (mode_t mode : {mode_t(0600), mode_t(0640), mode_t(0444)}) {
            SCOPED_TRACE(std::string(w.command) + " over a file of mode " + std::to_string(mode));
            writeFile("old.bin", Bytes(5, 1));
            ASSERT_EQ(chmod(path("old.bin").c_str(), mode), 0);
            if (root) {
                ASSERT_EQ(chown(path("old.bin").c_str(), kOtherUser, kOtherGroup), 0);
            }
            ASSERT_EQ(link(path("old.bin").c_str(), path("other-name.bin").c_str()), 0);
            Metadata before = metadataOf(path("old.bin"));
            CtlRun r = ctl(std::string(w.command) + " '" + path("old.bin") + "'");
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(sizeOf(path("old.bin")), off_t(w.size));
            EXPECT_EQ(metadataOf(path("old.bin")), before);
            EXPECT_EQ(readFile("other-name.bin"), Bytes(5, 1));
            EXPECT_EQ(unlink(path("old.bin").c_str()), 0);
            EXPECT_EQ(unlink(path("other-name.bin").c_str()), 0);
        }
    }
}

// A file the user may write, in a folder where they may create nothing, is
// written in place, as the shell's > would: there is no room for a part
// file beside it. Run as another user where the test is root, since root
// may create files in any folder.
TEST_F(CtlOutput, AWritableFileInAReadOnlyFolderIsWrittenInPlace) {
    const bool root = geteuid() == 0;
    std::string runAs = root ? "exec setpriv --reuid=" + std::to_string(kOtherUser) +
                                   " --regid=" + std::to_string(kOtherGroup) + " --clear-groups "
                             : "exec ";
    ASSERT_EQ(mkdir(path("closed").c_str(), 0755), 0);
    writeFile("closed/out.bin", Bytes(5, 1));
    if (root) {
        ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
        ASSERT_EQ(chown(path("closed/out.bin").c_str(), kOtherUser, kOtherGroup), 0);
        // The library's lock folder, one that user may use.
        ASSERT_EQ(chown(lockDir.c_str(), kOtherUser, kOtherGroup), 0);
    }
    ASSERT_EQ(chmod(path("closed").c_str(), 0555), 0);
    for (const Writer &w : writers()) {
        SCOPED_TRACE(w.command);
        std::string line = command(std::string(w.command) + " '" + path("closed/out.bin") + "'");
        line.replace(line.find("exec "), 5, runAs);
        EXPECT_EQ(waitStatus(spawnLine(line)), 0) << text("ctl.stderr");
        EXPECT_EQ(sizeOf(path("closed/out.bin")), off_t(w.size));
        EXPECT_EQ(partFiles(path("closed")), std::vector<std::string>());
        // Nor is a new file made there.
        std::string fresh = command(std::string(w.command) + " '" + path("closed/new.bin") + "'");
        fresh.replace(fresh.find("exec "), 5, runAs);
        EXPECT_EQ(waitStatus(spawnLine(fresh)), 3);
        EXPECT_EQ(text("ctl.stderr"),
                  "tavmsctl: " + path("closed/new.bin") + ": Permission denied\n");
    }
    chmod(path("closed").c_str(), 0755);
}
