// Reports reach the system log on a connection of the library's own, in
// the format the system logger reads, one line a record, and leave the host
// program's own syslog settings (ident, facility, options) alone. A logger
// that is behind loses nothing; one that has stopped costs a bounded wait.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "TavMsAccess.h"
#include "platform/platform.h"
#include "platform/posix/paths.h"
#include "seam.h"

namespace p = tavms::platform;

// The process-wide syslog state belongs to the host program: these stand in
// for the C library's functions in this test program and count every call.
static std::atomic<int> syslogStateCalls{0};
extern "C" void openlog(const char *, int, int) { ++syslogStateCalls; }
extern "C" void closelog(void) { ++syslogStateCalls; }
extern "C" int setlogmask(int) {
    ++syslogStateCalls;
    return 0xff;
}

namespace {

// A log socket of the test's own, as the system logger listens on one.
class LogSocket {
public:
    explicit LogSocket(int type, int backlog = 4) : type_(type) {
        path_ = "/tmp/TavMtlCommLog-" + std::to_string(getpid()) + "-" +
                std::to_string(type);
        unlink(path_.c_str());
        fd_ = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
        bound_ = bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
                 (type != SOCK_STREAM || listen(fd_, backlog) == 0);
        saved_ = p::logSocketPath;
        p::logSocketPath = path_.c_str();
    }
    ~LogSocket() {
        p::logSocketPath = saved_;
        close(fd_);
        unlink(path_.c_str());
    }
    bool bound() const { return bound_; }

    // Connects clients of the test's own until the stream logger's queue
    // of connections not yet accepted is full; their descriptors.
    std::vector<int> fillBacklog() {
        std::vector<int> clients;
        for (int i = 0; i < 64; ++i) {
            int client = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_un address = {};
            address.sun_family = AF_UNIX;
            snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
            if (connect(client, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
                close(client);
                break;
            }
            clients.push_back(client);
        }
        return clients;
    }
    // Accepts and drops one queued connection, if there is one.
    void acceptOne() {
        int connection = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK);
        if (connection >= 0) {
            close(connection);
        }
    }

    // Takes whatever is queued and drops it.
    void drain() {
        while (!next().empty()) {
        }
        acceptOne();
    }

    // The next record: one datagram, or what one connection sent; empty
    // when none comes within `wait`.
    std::string next(std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
        pollfd ready = {fd_, POLLIN, 0};
        if (poll(&ready, 1, int(wait.count())) != 1) {
            return std::string();
        }
        char buffer[2048];
        if (type_ == SOCK_DGRAM) {
            ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            return n > 0 ? std::string(buffer, size_t(n)) : std::string();
        }
        int connection = accept4(fd_, nullptr, nullptr, 0);
        std::string record;
        ssize_t n;
        while (connection >= 0 && (n = recv(connection, buffer, sizeof buffer, 0)) > 0) {
            record.append(buffer, size_t(n));
        }
        if (connection >= 0) {
            close(connection);
        }
        return record;
    }

private:
    int type_;
    int fd_ = -1;
    bool bound_ = false;
    std::string path_;
    const char *saved_ = nullptr;
};

int openDescriptors() {
    int count = 0;
    for (int fd = 0; fd < 1024; ++fd) {
        count += fcntl(fd, F_GETFD) != -1;
    }
    return count;
}

// Makes failing calls until at least `records` event records have been
// written through the system's own reporter; the number written.
int failingBurst(int records) {
    static std::atomic<int> written{0};
    written = 0;
    tavtest::SeamScope scope;
    p::sys.eventReport = [](unsigned short type, unsigned short category,
                            unsigned long eventId, const char *line) {
        ++written;
        p::kSystem.eventReport(type, category, eventId, line);
    };
    TAV::MTL::TavMsAccess access(_GUID{});
    while (written.load() < records) {
        TAV::R01::App::_TavConfig config;
        int word = 0, status = 0;
        TAV::ErrCode err;
        access.getConfig(config, word, status, err);
    }
    return written.load();
}

} // namespace

// "<priority>Mmm dd hh:mm:ss TavManagementTool[pid]: line", facility user,
// severity error (3) or information (6), on a datagram or a stream socket
// (the stream record ends in a zero byte, as the logger frames it). The
// report line's line ends, at its end or inside, stay out of the record.
TEST(SystemLog, RecordsReachTheLogSocketInTheLoggersFormat) {
    const std::string pid = std::to_string(getpid());
    const std::regex stamp("^<(\\d+)>[A-Z][a-z]{2} [ 123]\\d \\d{2}:\\d{2}:\\d{2} "
                           "TavManagementTool\\[" + pid + "\\]: ([\\s\\S]*)$");
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
        SCOPED_TRACE(type == SOCK_DGRAM ? "datagram" : "stream");
        LogSocket log(type);
        ASSERT_TRUE(log.bound());
        const struct {
            unsigned short type;
            const char *priority;
        } kinds[] = {{1, "11"}, {4, "14"}};
        for (const auto &kind : kinds) {
            p::kSystem.eventReport(kind.type, 0, 2, "a report\n line\r\n");
            std::string record = log.next();
            if (type == SOCK_STREAM) {
                ASSERT_FALSE(record.empty());
                EXPECT_EQ(record.back(), '\0');
                record.pop_back();
            }
            std::smatch m;
            ASSERT_TRUE(std::regex_match(record, m, stamp)) << record;
            EXPECT_EQ(m[1].str(), kind.priority);
            EXPECT_EQ(m[2].str(), "a report line");
        }
    }
}

TEST(SystemLog, HostSyslogStateIsLeftAlone) {
    LogSocket log(SOCK_DGRAM);
    syslogStateCalls = 0;
    p::kSystem.eventReport(1, 0, 2, "line\r\n");
    p::kSystem.eventReport(4, 0, 2, "line\r\n");
    EXPECT_FALSE(log.next().empty());
    EXPECT_EQ(syslogStateCalls.load(), 0);
}

// A logger that has stopped reading (its queue full, a stream logger no
// longer accepting) costs one wait of the bound: records after it are
// dropped at once until the logger takes one again, so a series of failing
// requests still completes in about the bound.
TEST(SystemLog, StoppedLoggerCostsOneWaitOfTheBound) {
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
        SCOPED_TRACE(type == SOCK_DGRAM ? "datagram" : "stream");
        LogSocket log(type, 0);
        ASSERT_TRUE(log.bound());
        const std::vector<int> clients =
            type == SOCK_STREAM ? log.fillBacklog() : std::vector<int>();
        // A short bound, so that waiting it for every record (15 s and
        // more) stands far apart from the one wait (0.3 s) that is right.
        struct ShortBound {
            unsigned int saved = p::logWaitMs;
            ShortBound() { p::logWaitMs = 300; }
            ~ShortBound() { p::logWaitMs = saved; }
        } bound;
        TAV::MTL::TavMsAccess access(_GUID{});
        const auto start = std::chrono::steady_clock::now();
        std::future<int> requests = std::async(std::launch::async, [&access] {
            int failed = 0;
            for (int i = 0; i < 50; ++i) {
                TAV::R01::App::_TavConfig config;
                int word = 0, status = 0;
                TAV::ErrCode err;
                failed += access.getConfig(config, word, status, err) != 0;
            }
            return failed;
        });
        const auto limit = std::chrono::milliseconds(p::logWaitMs + 10000);
        const bool returned = requests.wait_for(limit) == std::future_status::ready;
        // Requests still waiting are let through, so that the test ends.
        while (requests.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
            log.drain();
        }
        EXPECT_TRUE(returned) << "the requests waited for the logger again and again";
        EXPECT_EQ(requests.get(), 50);
        EXPECT_LT(std::chrono::steady_clock::now() - start, limit);
        for (int client : clients) {
            close(client);
        }
    }
}

// A logger that is behind, reading slowly or pausing (as while it rotates
// its files), receives every record of a burst from failing calls.
TEST(SystemLog, SlowOrPausedLoggerReceivesEveryRecord) {
    struct Case {
        const char *what;
        int type;
        std::chrono::milliseconds pause, perRecord;
    } cases[] = {
        {"datagram, one record per 5 ms", SOCK_DGRAM, std::chrono::milliseconds(0),
         std::chrono::milliseconds(5)},
        {"datagram, paused 0.5 s", SOCK_DGRAM, std::chrono::milliseconds(500),
         std::chrono::milliseconds(0)},
        {"stream, one record per 5 ms", SOCK_STREAM, std::chrono::milliseconds(0),
         std::chrono::milliseconds(5)},
        {"stream, paused 0.5 s", SOCK_STREAM, std::chrono::milliseconds(500),
         std::chrono::milliseconds(0)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        LogSocket log(c.type, 2);
        ASSERT_TRUE(log.bound());
        std::atomic<bool> burstDone{false};
        std::future<int> received = std::async(std::launch::async, [&] {
            std::this_thread::sleep_for(c.pause);
            int count = 0;
            for (;;) {
                const bool last = burstDone.load();
                const std::string record = log.next(std::chrono::milliseconds(100));
                if (record.empty()) {
                    if (last) {
                        return count;
                    }
                    continue;
                }
                ++count;
                std::this_thread::sleep_for(c.perRecord);
            }
        });
        const int sent = failingBurst(200);
        burstDone = true;
        EXPECT_GE(sent, 200);
        EXPECT_EQ(received.get(), sent);
    }
}

// No logger listening: the report is dropped quietly and leaves no
// descriptor behind.
TEST(SystemLog, NoLogSocketIsQuiet) {
    const char *saved = p::logSocketPath;
    p::logSocketPath = "/tmp/TavMtlCommLog-none/log";
    const int before = openDescriptors();
    p::kSystem.eventReport(1, 0, 2, "line\r\n");
    EXPECT_EQ(openDescriptors(), before);
    p::logSocketPath = saved;
}

// A trace line on stderr is one line, whatever line ends the report line
// carries inside (the trace texts end in one of their own) and at its end.
TEST(SystemLog, TraceLinesAreOneLineEach) {
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    fflush(stderr);
    const int savedStderr = dup(STDERR_FILENO);
    dup2(pipeEnds[1], STDERR_FILENO);
    p::kSystem.traceOutput("stamp, FUNC=f, LINE=1, ErrorCode=0x0, libTavMtlComm 1 "
                           "rcvHead.dataSize=[5]\n, FILE=libTavMtlComm\r\n");
    p::kSystem.traceOutput("second\r\n");
    fflush(stderr);
    dup2(savedStderr, STDERR_FILENO);
    close(savedStderr);
    close(pipeEnds[1]);
    char buffer[1024];
    const ssize_t n = read(pipeEnds[0], buffer, sizeof buffer);
    close(pipeEnds[0]);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buffer, size_t(n)),
              "stamp, FUNC=f, LINE=1, ErrorCode=0x0, libTavMtlComm 1 "
              "rcvHead.dataSize=[5], FILE=libTavMtlComm\nsecond\n");
}

namespace {

// rsyslogd on a socket of the test's own, writing what it receives to a
// file in the traditional format, as a system's logger would.
class Rsyslog {
public:
    static constexpr const char *kProgram = "/usr/sbin/rsyslogd";

    Rsyslog() {
        char dir[] = "/tmp/TavMtlCommRsyslog-XXXXXX";
        dir_ = mkdtemp(dir) != nullptr ? dir : "";
        socket_ = dir_ + "/log";
        out_ = dir_ + "/out.log";
        const std::string conf = dir_ + "/rsyslog.conf";
        FILE *f = fopen(conf.c_str(), "w");
        if (f == nullptr) {
            return;
        }
        fprintf(f,
                "global(workDirectory=\"%s\")\n"
                "module(load=\"imuxsock\" SysSock.Use=\"off\")\n"
                "input(type=\"imuxsock\" Socket=\"%s\" RateLimit.Interval=\"0\")\n"
                "action(type=\"omfile\" file=\"%s\" template=\"RSYSLOG_TraditionalFileFormat\")\n",
                dir_.c_str(), socket_.c_str(), out_.c_str());
        fclose(f);
        const std::string pidFile = dir_ + "/rsyslogd.pid";
        const char *argv[] = {kProgram, "-n", "-f", conf.c_str(), "-i", pidFile.c_str(), nullptr};
        if (posix_spawn(&pid_, kProgram, nullptr, nullptr, const_cast<char **>(argv), environ) != 0) {
            pid_ = -1;
        }
    }
    ~Rsyslog() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        std::string command = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(system(command.c_str()), 0);
    }
    // Whether its socket is there within a few seconds.
    bool listening() const {
        for (int i = 0; i < 500 && pid_ > 0; ++i) {
            if (access(socket_.c_str(), F_OK) == 0) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    const std::string &socket() const { return socket_; }
    // The lines of the file once it holds `count` of them (or after ten
    // seconds, what it holds then).
    std::vector<std::string> lines(size_t count) const {
        std::vector<std::string> lines;
        for (int i = 0; i < 1000; ++i) {
            lines.clear();
            std::ifstream in(out_);
            for (std::string line; std::getline(in, line);) {
                lines.push_back(line);
            }
            if (lines.size() >= count) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return lines;
    }

private:
    std::string dir_, socket_, out_;
    pid_t pid_ = -1;
};

} // namespace

// The real logger stores every record of a burst, each as one line of the
// report: no "#015" for a carriage return, no line split in two.
TEST(SystemLog, RsyslogStoresEveryRecordAsOneLine) {
    if (access(Rsyslog::kProgram, X_OK) != 0) {
        GTEST_SKIP() << Rsyslog::kProgram << " is not installed";
    }
    Rsyslog logger;
    ASSERT_TRUE(logger.listening());
    const char *saved = p::logSocketPath;
    p::logSocketPath = logger.socket().c_str();
    const int sent = failingBurst(100);
    p::logSocketPath = saved;
    const std::vector<std::string> lines = logger.lines(size_t(sent));
    ASSERT_EQ(lines.size(), size_t(sent));
    const std::regex record(" TavManagementTool\\[\\d+\\]: \\d{4}/\\d\\d/\\d\\d .*, FUNC=\\S+, "
                            "LINE=\\d+, ErrorCode=0x[0-9a-f]{16}, .*, FILE=libTavMtlComm$");
    for (const std::string &line : lines) {
        EXPECT_TRUE(std::regex_search(line, record)) << line;
        EXPECT_EQ(line.find("#015"), std::string::npos) << line;
        EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    }
}
