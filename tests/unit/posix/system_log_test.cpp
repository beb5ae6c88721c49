// Reports reach the system log on a connection of the library's own, in
// the format the system logger reads, and leave the host program's own
// syslog settings (ident, facility, options) alone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/paths.h"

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

    // The next record: one datagram, or what one connection sent.
    std::string next() {
        char buffer[2048];
        if (type_ == SOCK_DGRAM) {
            ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            return n > 0 ? std::string(buffer, size_t(n)) : std::string();
        }
        int connection = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK);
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

} // namespace

// "<priority>Mmm dd hh:mm:ss TavManagementTool[pid]: line", facility user,
// severity error (3) or information (6), on a datagram or a stream socket
// (the stream record ends in a zero byte, as the logger frames it).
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
            p::kSystem.eventReport(kind.type, 0, 2, "a report line\r\n");
            std::string record = log.next();
            if (type == SOCK_STREAM) {
                ASSERT_FALSE(record.empty());
                EXPECT_EQ(record.back(), '\0');
                record.pop_back();
            }
            std::smatch m;
            ASSERT_TRUE(std::regex_match(record, m, stamp)) << record;
            EXPECT_EQ(m[1].str(), kind.priority);
            EXPECT_EQ(m[2].str(), "a report line\r\n");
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

// A stream logger that has stopped accepting loses the record: the report
// must not wait for the logger, since the request that reports holds the
// request semaphore of every process meanwhile.
TEST(SystemLog, BackedUpStreamLoggerDoesNotHoldTheReport) {
    LogSocket log(SOCK_STREAM, 0);
    ASSERT_TRUE(log.bound());
    const std::vector<int> clients = log.fillBacklog();
    ASSERT_FALSE(clients.empty());
    std::future<void> report = std::async(std::launch::async, [] {
        p::kSystem.eventReport(1, 0, 2, "line\r\n");
    });
    const bool returned =
        report.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // A report still waiting is let through, so that the test ends.
    while (report.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
        log.acceptOne();
    }
    EXPECT_TRUE(returned) << "the report waited for the logger to accept";
    for (int client : clients) {
        close(client);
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
