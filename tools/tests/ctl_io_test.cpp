// tavmsctl's outputs and inputs: what each kind of --out receives, values
// refused before anything is sent, and what a failed connect says.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "ctl_fixture.h"
#include "journal.h"
#include "loopback.h"
#include "probe.h"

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

// The names in `dir` that end in ".part".
std::vector<std::string> partFiles(const std::string &dir) {
    std::vector<std::string> found;
    DIR *d = opendir(dir.c_str());
    for (dirent *e = d ? readdir(d) : nullptr; e; e = readdir(d)) {
        std::string name = e->d_name;
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0) {
            found.push_back(name);
        }
    }
    if (d) {
        closedir(d);
    }
    return found;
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

} // namespace

class CtlOutput : public Ctl {
protected:
    void SetUp() override {
        image = pattern(300001, 7);
        writeFile("guest.img", image);
        startSim();
    }

    // The two ways a record reaches a file: a record command and a
    // download, with what each writes.
    struct Writer {
        const char *command;
        size_t size;
    };
    std::vector<Writer> writers() const {
        return {{"config get --out", 1584}, {"backup --out", image.size()}};
    }

    Bytes image;
};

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

namespace {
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

// A failed connect says per side what a connection attempt finds there,
// in text and in JSON, and which side the mode never tried.
TEST_F(Ctl, AFailedConnectSaysWhatEachSideDid) {
    struct Case {
        const char *mode;
        bool simulator;  // serving X alone
        const char *x;
        const char *y;
    } cases[] = {
        {"1/1", true, "notTried", "refused"},
        {"1/0", false, "refused", "notTried"},
        {"0/0", false, "refused", "refused"},
    };
    const std::string words[] = {"not tried in this mode",
                                 "refused the connection (nothing listens there)"};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        config.serve = tavsim::kSideX;
        if (c.simulator) {
            startSim();
        }
        CtlRun r = ctl(std::string("--mode ") + c.mode + " connect");
        EXPECT_EQ(r.status, 1);
        const std::string xWords = words[std::string(c.x) == "refused"];
        const std::string yWords = words[std::string(c.y) == "refused"];
        EXPECT_NE(r.err.find("CONNECT_FAILED 0x8000005400000004: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(std::string("; mode ") + c.mode + ": X " + sides.xText() + ":34485 " +
                             xWords + ", Y " + sides.yText() + ":34485 " + yWords + "\n"),
                  std::string::npos)
            << r.err;

        CtlRun json = ctl(std::string("--json --mode ") + c.mode + " connect");
        std::vector<Json> lines = jsonLines(json.out);
        ASSERT_EQ(lines.size(), 1u) << json.out;
        const Json &reported = lines[0]["error"]["sides"];
        EXPECT_EQ(reported["X"]["reach"], c.x) << reported;
        EXPECT_EQ(reported["Y"]["reach"], c.y) << reported;
        EXPECT_EQ(reported["X"]["address"], sides.xText());
        EXPECT_EQ(reported["Y"]["port"], 34485);
        sim.reset();
    }
}

namespace {

// A listener on `address` and a port of its own that never accepts.
class Listener {
public:
    explicit Listener(uint32_t address) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        at_.sin_family = AF_INET;
        at_.sin_addr.s_addr = htonl(address);
        socklen_t size = sizeof at_;
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&at_), size), 0);
        EXPECT_EQ(listen(fd_, 0), 0);
        EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr *>(&at_), &size), 0);
    }
    ~Listener() {
        for (int fd : clients_) {
            close(fd);
        }
        close(fd_);
    }
    unsigned short port() const { return ntohs(at_.sin_port); }

    // Connects clients until one is left waiting: from then on the queue
    // of waiting connections is full, and a further connection attempt
    // gets no answer, as from a side that drops them.
    void fill() {
        for (int n = 0; n < 16 && connectOne(); ++n) {
        }
    }

private:
    // Whether the connect of one more client completed at once.
    bool connectOne() {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        clients_.push_back(fd);
        connect(fd, reinterpret_cast<const sockaddr *>(&at_), sizeof at_);
        pollfd p{fd, POLLOUT, 0};
        return poll(&p, 1, 300) == 1;
    }

    int fd_;
    sockaddr_in at_{};
    std::vector<int> clients_;
};

} // namespace

// The probe tells a listener, a refusal and silence apart, and leaves a
// side the mode does not use alone.
TEST(SideProbe, TellsHowEachSideAnswers) {
    tavtest::SidePair sides = tavtest::sidesForCurrentTest();
    Listener silent(sides.x);
    silent.fill();
    std::vector<tavctl::SideReach> found =
        tavctl::probeSides({{sides.x, true}, {sides.y, true}}, silent.port(), 1000);
    EXPECT_EQ(found[0].reach, tavctl::Reach::kNoAnswer);
    EXPECT_EQ(found[1].reach, tavctl::Reach::kRefused);
    EXPECT_EQ(tavctl::reachWords(found[0], 1000), "gave no answer within 1 s");

    Listener open(sides.y);
    found = tavctl::probeSides({{sides.x, false}, {sides.y, true}}, open.port(), 1000);
    EXPECT_EQ(found[0].reach, tavctl::Reach::kNotTried);
    EXPECT_EQ(found[1].reach, tavctl::Reach::kAccepted);
}
