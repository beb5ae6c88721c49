// Reports reach the system log on a connection of the library's own, kept
// between records, in the format the system logger reads, one line a
// record, and leave the host program's own syslog settings (ident,
// facility, options) alone. A logger that is behind loses nothing; one that
// has stopped costs one bounded wait per request, and once it is known
// stopped, none in any process of the user.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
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

// A log socket of the test's own, as the system logger listens on one. A
// stream logger reads the records of every connection it accepted, each
// ended by a zero byte.
class LogSocket {
public:
    // Bound at a path of the test's own, which becomes the library's log
    // path; with a `suffix`, at a path beside it that the library does not
    // use (until the socket is moved to the log path).
    explicit LogSocket(int type, int backlog = 4, const char *suffix = nullptr)
        : type_(type) {
        path_ = "/tmp/TavMtlCommLog-" + std::to_string(getpid()) + "-" +
                std::to_string(type) + (suffix != nullptr ? suffix : "");
        unlink(path_.c_str());
        fd_ = socket(AF_UNIX, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const sockaddr_un address = addressOf(path_);
        bound_ = bind(fd_, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0 &&
                 (type != SOCK_STREAM || listen(fd_, backlog) == 0);
        if (suffix == nullptr) {
            saved_ = p::logSocketPath;
            p::logSocketPath = path_.c_str();
            owner_ = true;
        }
    }
    ~LogSocket() {
        if (owner_) {
            p::logSocketPath = saved_;
        }
        for (const Connection &c : connections_) {
            close(c.fd);
        }
        close(fd_);
        unlink(path_.c_str());
    }
    bool bound() const { return bound_; }
    const std::string &path() const { return path_; }

    // A stream logger reads at most `count` connections at a time and drops
    // any beyond them, accepted and closed at once, as syslog-ng does past
    // its max-connections.
    void limitConnections(size_t count) { maxConnections_ = count; }

    // Puts this socket in the place of `old`'s path, as a logger that makes
    // a new socket does, while the old one stays open.
    bool replace(const LogSocket &old) {
        if (rename(path_.c_str(), old.path_.c_str()) != 0) {
            return false;
        }
        path_ = old.path_;
        return true;
    }

    static sockaddr_un addressOf(const std::string &path) {
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        return address;
    }

    // Connects clients of the test's own until the stream logger's queue
    // of connections not yet accepted is full; their descriptors.
    std::vector<int> fillBacklog() {
        std::vector<int> clients;
        const sockaddr_un address = addressOf(path_);
        for (int i = 0; i < 64; ++i) {
            int client = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (connect(client, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
                close(client);
                break;
            }
            clients.push_back(client);
        }
        return clients;
    }

    // Sends datagrams of the test's own until the datagram logger's queue
    // is full.
    void fillQueue() {
        int client = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_un address = addressOf(path_);
        while (sendto(client, "x", 1, MSG_DONTWAIT, reinterpret_cast<const sockaddr *>(&address),
                      sizeof address) == 1) {
        }
        close(client);
    }

    // Takes whatever is queued and drops it.
    void drain() {
        while (!next().empty()) {
        }
    }

    // The next record: one datagram, or what a stream connection sent up to
    // and with its zero byte (or up to its end); empty when none comes
    // within `wait`.
    std::string next(std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
        const auto until = std::chrono::steady_clock::now() + wait;
        for (;;) {
            std::string record;
            if (takeRecord(record)) {
                return record;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (!waitForInput(int(std::max<long long>(left.count(), 0)))) {
                return std::string();
            }
            readInput();
        }
    }

private:
    struct Connection {
        int fd;
        std::string pending;
        bool ended;
    };

    // A record already received, or a datagram that is there now.
    bool takeRecord(std::string &record) {
        if (type_ == SOCK_DGRAM) {
            char buffer[2048];
            const ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            record.assign(buffer, n > 0 ? size_t(n) : 0);
            return n > 0;
        }
        for (auto c = connections_.begin(); c != connections_.end(); ++c) {
            const size_t end = c->pending.find('\0');
            if (end != std::string::npos || (c->ended && !c->pending.empty())) {
                const size_t length = end != std::string::npos ? end + 1 : c->pending.size();
                record = c->pending.substr(0, length);
                c->pending.erase(0, length);
                return true;
            }
            if (c->ended) {
                close(c->fd);
                connections_.erase(c);
                return takeRecord(record);
            }
        }
        return false;
    }

    bool waitForInput(int ms) {
        std::vector<pollfd> ready = {{fd_, POLLIN, 0}};
        for (const Connection &c : connections_) {
            ready.push_back({c.fd, POLLIN, 0});
        }
        return poll(ready.data(), ready.size(), ms) > 0;
    }

    // Accepts what connected and reads what the connections sent.
    void readInput() {
        if (type_ == SOCK_DGRAM) {
            return;
        }
        for (int fd; (fd = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
            if (connections_.size() >= maxConnections_) {
                close(fd);
                continue;
            }
            connections_.push_back({fd, std::string(), false});
        }
        char buffer[65536];
        for (Connection &c : connections_) {
            ssize_t n;
            while ((n = recv(c.fd, buffer, sizeof buffer, 0)) > 0) {
                c.pending.append(buffer, size_t(n));
            }
            c.ended = c.ended || n == 0;
        }
    }

    int type_;
    int fd_ = -1;
    bool bound_ = false;
    bool owner_ = false;
    std::string path_;
    const char *saved_ = nullptr;
    std::vector<Connection> connections_;
    size_t maxConnections_ = 1024;
};

const char *nameOf(int type) { return type == SOCK_DGRAM ? "datagram" : "stream"; }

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

// Writes `perThread` records from each of `threads` threads at once, each
// record "record <thread> <index>" and `padding` bytes more; the number
// written.
int numberedRecordsFromThreads(int threads, int perThread, size_t padding) {
    const std::string pad(padding, '.');
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([t, perThread, &pad] {
            for (int i = 0; i < perThread; ++i) {
                const std::string line = "record " + std::to_string(t) + " " +
                                         std::to_string(i) + " " + pad + "\r\n";
                p::kSystem.eventReport(4, 0, 2, line.c_str());
            }
        });
    }
    for (std::thread &writer : writers) {
        writer.join();
    }
    return threads * perThread;
}

// What is wrong with `records` (each starting "record <thread> <index>"),
// which should hold every thread's records once, each thread's in order:
// "" when nothing is.
std::string outOfPlace(const std::vector<std::string> &records, int threads, int perThread) {
    std::vector<int> nextOf(size_t(threads), 0);
    for (const std::string &record : records) {
        int thread = -1, index = -1;
        if (sscanf(record.c_str(), "record %d %d", &thread, &index) != 2 || thread < 0 ||
            thread >= threads) {
            return "not a record of the test: " + record.substr(0, 40);
        }
        if (index != nextOf[size_t(thread)]) {
            return "thread " + std::to_string(thread) + ": record " + std::to_string(index) +
                   " where " + std::to_string(nextOf[size_t(thread)]) + " was due";
        }
        ++nextOf[size_t(thread)];
    }
    for (int t = 0; t < threads; ++t) {
        if (nextOf[size_t(t)] != perThread) {
            return "thread " + std::to_string(t) + ": " + std::to_string(nextOf[size_t(t)]) +
                   " records of " + std::to_string(perThread);
        }
    }
    return "";
}

// The record's text after the "TavManagementTool[pid]: " prefix.
std::string textOf(const std::string &record) {
    const size_t at = record.find("]: ");
    return at == std::string::npos ? record : record.substr(at + 3);
}

// The logger's bound for the length of a scope.
struct LogWait {
    unsigned int saved = p::logWaitMs;
    explicit LogWait(unsigned int ms) { p::logWaitMs = ms; }
    ~LogWait() { p::logWaitMs = saved; }
};

// Word of a stalled logger stays within this test process (and the
// children it forks), so that test processes running side by side, each
// with loggers of its own, never read each other's.
struct PrivateStallWord {
    std::string path = "/tmp/TavMtlCommStall-" + std::to_string(getpid());
    PrivateStallWord() { p::logStallHintPath = path.c_str(); }
    ~PrivateStallWord() { unlink(path.c_str()); }
} privateStallWord;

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
        LogWait bound(300);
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

// A stream logger that pauses for a second while 8 threads report, and
// then reads at most 16 connections at a time (dropping any beyond them,
// as syslog-ng does past its max-connections), stores every record, each
// thread's in order: the records share one connection, each ended by its
// zero byte. Together they are more than the connection's buffer holds, so
// the pause is waited out.
TEST(SystemLog, PausedStreamLoggerGetsEveryRecordInOrder) {
    LogSocket log(SOCK_STREAM, 256);
    ASSERT_TRUE(log.bound());
    log.limitConnections(16);
    constexpr int kThreads = 8, kPerThread = 200;
    std::atomic<bool> written{false};
    std::future<std::vector<std::string>> received = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::vector<std::string> records;
        for (;;) {
            const bool last = written.load();
            const std::string record = log.next(std::chrono::milliseconds(200));
            if (record.empty() && last) {
                return records;
            }
            if (!record.empty()) {
                EXPECT_EQ(record.back(), '\0');
                records.push_back(textOf(record));
            }
        }
    });
    numberedRecordsFromThreads(kThreads, kPerThread, 600);
    written = true;
    EXPECT_EQ(outOfPlace(received.get(), kThreads, kPerThread), "");
}

namespace {

// One failing request (a getConfig without a connection, which writes 4
// records); how long it took.
std::chrono::milliseconds failingRequest() {
    const auto start = std::chrono::steady_clock::now();
    TAV::MTL::TavMsAccess access(_GUID{});
    TAV::R01::App::_TavConfig config;
    int word = 0, status = 0;
    TAV::ErrCode err;
    EXPECT_NE(access.getConfig(config, word, status, err), 0);
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
}

} // namespace

// A logger that takes one record whenever 1.2 s have passed holds a request
// that writes 4 records for the bound once (1.5 s here), not for 1.2 s per
// record: the bound covers all records of the request.
TEST(SystemLog, ARequestWaitsTheBoundOnceForAllItsRecords) {
    LogSocket log(SOCK_DGRAM);
    ASSERT_TRUE(log.bound());
    log.fillQueue();
    LogWait bound(1500);
    std::atomic<bool> done{false};
    std::thread slowReader([&] {
        while (!done.load()) {
            for (int i = 0; i < 120 && !done.load(); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            log.next();
        }
    });
    const std::chrono::milliseconds took = failingRequest();
    done = true;
    slowReader.join();
    // Waiting for each record would take 4.8 s.
    EXPECT_LT(took.count(), 3000) << "the request waited for its records one by one";
}

namespace {

// Child processes that each make one failing request when told to go and
// say how long it took.
class Requesters {
public:
    Requesters() { ok_ = pipe(go_) == 0 && pipe(results_) == 0; }
    ~Requesters() {
        for (int fd : {go_[0], go_[1], results_[0], results_[1]}) {
            close(fd);
        }
        for (pid_t child : children_) {
            waitpid(child, nullptr, 0);
        }
    }
    bool ok() const { return ok_; }

    // Forks one more, which waits to be told.
    void fork() {
        const pid_t child = ::fork();
        if (child == 0) {
            close(go_[1]);  // so that the parent's close tells it to end
            char byte = 0;
            if (read(go_[0], &byte, 1) != 1) {
                _exit(2);
            }
            const long long ms = failingRequest().count();
            _exit(write(results_[1], &ms, sizeof ms) == ssize_t(sizeof ms) ? 0 : 3);
        }
        children_.push_back(child);
    }
    // Tells `count` of them to go.
    bool go(size_t count) {
        const std::string bytes(count, 'g');
        return write(go_[1], bytes.data(), count) == ssize_t(count);
    }
    // How long the next request took, or -1 when no child reports within
    // a minute.
    long long nextDuration() {
        pollfd ready = {results_[0], POLLIN, 0};
        long long ms = -1;
        if (poll(&ready, 1, 60000) != 1 ||
            read(results_[0], &ms, sizeof ms) != ssize_t(sizeof ms)) {
            return -1;
        }
        return ms;
    }

private:
    bool ok_ = false;
    int go_[2] = {-1, -1}, results_[2] = {-1, -1};
    std::vector<pid_t> children_;
};

// A logger that has stopped: a datagram socket with its queue full, or a
// stream socket whose queue of connections not yet accepted is full.
struct StoppedLogger {
    explicit StoppedLogger(int type) : log(type, 0) {
        if (type == SOCK_DGRAM) {
            log.fillQueue();
        } else {
            clients = log.fillBacklog();
        }
    }
    ~StoppedLogger() {
        for (int client : clients) {
            close(client);
        }
    }
    LogSocket log;
    std::vector<int> clients;
};

} // namespace

// A stopped logger costs the user's processes about one wait of the bound
// (2 s) in all: four processes that make a request at once, each waiting
// for the request lock that the one before holds while it reports, each
// take less than 3 s in all; three that make one after the other do not
// each wait the bound. Word of the stall goes through the user's lock
// folder.
TEST(SystemLog, StoppedLoggerCostsTheUsersProcessesOneWait) {
    ASSERT_EQ(p::logWaitMs, 2000u);
    const char *savedWord = p::logStallHintPath;
    p::logStallHintPath = nullptr;
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
        SCOPED_TRACE(nameOf(type));
        {
            SCOPED_TRACE("four at once");
            StoppedLogger logger(type);
            Requesters requesters;
            ASSERT_TRUE(requesters.ok());
            for (int i = 0; i < 4; ++i) {
                requesters.fork();
            }
            ASSERT_TRUE(requesters.go(4));
            for (int i = 0; i < 4; ++i) {
                const long long ms = requesters.nextDuration();
                EXPECT_GE(ms, 0) << "a child did not report";
                EXPECT_LT(ms, 3500) << "a request waited " << ms << " ms";
            }
        }
        {
            SCOPED_TRACE("three in a row");
            StoppedLogger logger(type);
            Requesters requesters;
            ASSERT_TRUE(requesters.ok());
            long long total = 0;
            for (int i = 0; i < 3; ++i) {
                requesters.fork();
                ASSERT_TRUE(requesters.go(1));
                const long long ms = requesters.nextDuration();
                EXPECT_GE(ms, 0) << "a child did not report";
                total += ms;
            }
            EXPECT_LT(total, 3500) << "three requests one after the other waited " << total << " ms";
        }
    }
    p::logStallHintPath = savedWord;
}

// The word of a stall is a hint: whatever sits where it is kept (garbage, a
// huge file, nothing at all, a directory, a FIFO, a link to a device) never
// makes a record hang or crash, and records still reach a logger that
// keeps up, while a stopped one costs one wait.
TEST(SystemLog, WhateverHoldsTheStallWordRecordsGoOn) {
    const std::string path = std::string(p::logStallHintPath) + "-damaged";
    const struct {
        const char *what;
        std::function<bool()> make;
    } cases[] = {
        {"garbage", [&] { return bool(std::ofstream(path) << "\xff\xff\xff\xff"); }},
        {"a huge file", [&] {
             return bool(std::ofstream(path)) && truncate(path.c_str(), 1 << 20) == 0;
         }},
        {"an empty file", [&] { return bool(std::ofstream(path)); }},
        {"a directory", [&] { return mkdir(path.c_str(), 0700) == 0; }},
        {"a FIFO", [&] { return mkfifo(path.c_str(), 0600) == 0; }},
        {"a link to /dev/zero", [&] { return symlink("/dev/zero", path.c_str()) == 0; }},
    };
    const char *saved = p::logStallHintPath;
    p::logStallHintPath = path.c_str();
    LogWait bound(300);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(path.c_str());
        rmdir(path.c_str());
        ASSERT_TRUE(c.make());
        {
            LogSocket log(SOCK_DGRAM);
            p::kSystem.eventReport(4, 0, 2, "taken\r\n");
            EXPECT_NE(log.next(std::chrono::milliseconds(1000)).find("taken"), std::string::npos);
        }
        StoppedLogger stopped(SOCK_DGRAM);
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 3; ++i) {
            p::kSystem.reportBudgetReset();
            p::kSystem.eventReport(4, 0, 2, "dropped\r\n");
        }
        // Three waits of the bound would be 0.9 s; a hang, forever.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    }
    unlink(path.c_str());
    rmdir(path.c_str());
    p::logStallHintPath = saved;
}

// A host that closed its standard streams does not get the logger's
// connections, or the file of the stall word, as its stdin, stdout or
// stderr: in a child with all three closed, records reach a datagram and a
// stream logger, and a stopped one, and what holds those numbers
// afterwards is no socket and no file of the library's.
TEST(SystemLog, NoDescriptorOfTheLoggerIsAStandardStream) {
    LogSocket datagram(SOCK_DGRAM, 4, "-datagram");
    LogSocket stream(SOCK_STREAM, 4, "-stream");
    StoppedLogger stopped(SOCK_DGRAM);
    ASSERT_TRUE(datagram.bound() && stream.bound());
    LogWait bound(100);
    const pid_t child = fork();
    if (child == 0) {
        for (int fd : {0, 1, 2}) {
            close(fd);
        }
        for (const LogSocket *log : {&datagram, &stream, &stopped.log}) {
            p::logSocketPath = log->path().c_str();
            p::kSystem.eventReport(4, 0, 2, "from a host without streams\r\n");
        }
        for (int fd : {0, 1, 2}) {
            struct stat st;
            if (fstat(fd, &st) == 0 && !S_ISCHR(st.st_mode)) {
                _exit(10 + fd);
            }
        }
        _exit(0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "descriptor " << WEXITSTATUS(status) - 10
                                      << " went to the library";
    EXPECT_NE(datagram.next(std::chrono::milliseconds(1000)).find("without streams"),
              std::string::npos);
    EXPECT_NE(stream.next(std::chrono::milliseconds(1000)).find("without streams"),
              std::string::npos);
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

// The descriptors connected to the log socket the test made.
std::vector<int> connectionsToTheLog() {
    std::vector<int> found;
    for (int fd = 0; fd < 1024; ++fd) {
        sockaddr_un peer = {};
        socklen_t length = sizeof peer;
        if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) == 0 &&
            peer.sun_family == AF_UNIX && strcmp(peer.sun_path, p::logSocketPath) == 0) {
            found.push_back(fd);
        }
    }
    return found;
}

// The connection a record leaves open, or -1 when it leaves none or
// several.
int keptConnectionOf(LogSocket &log) {
    p::kSystem.eventReport(4, 0, 2, "first\r\n");
    log.next(std::chrono::milliseconds(1000));
    const std::vector<int> kept = connectionsToTheLog();
    return kept.size() == 1 ? kept[0] : -1;
}

} // namespace

// The connection to a datagram or a stream logger stays open between
// records, so a record costs one send and a stream logger reads the records
// in order on one connection, and it is closed on exec.
TEST(SystemLog, ConnectionIsKeptBetweenRecordsAndClosedOnExec) {
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
        SCOPED_TRACE(nameOf(type));
        LogSocket log(type);
        ASSERT_TRUE(log.bound());
        const int kept = keptConnectionOf(log);
        ASSERT_GE(kept, 0) << "no connection kept after a record";
        EXPECT_NE(fcntl(kept, F_GETFD) & FD_CLOEXEC, 0);
        const int before = openDescriptors();
        for (int i = 0; i < 20; ++i) {
            const std::string line = "again " + std::to_string(i) + "\r\n";
            p::kSystem.eventReport(4, 0, 2, line.c_str());
            EXPECT_NE(log.next(std::chrono::milliseconds(1000)).find(line.substr(0, line.size() - 2)),
                      std::string::npos);
        }
        EXPECT_EQ(openDescriptors(), before);
        EXPECT_EQ(connectionsToTheLog(), std::vector<int>{kept}) << "the kept connection was closed";
    }
}

// A logger that restarted (its socket closed and made anew at the same
// path) gets the next record: the broken connection is opened again.
TEST(SystemLog, ALoggerThatRestartedGetsTheNextRecord) {
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
        SCOPED_TRACE(nameOf(type));
        {
            LogSocket first(type);
            ASSERT_TRUE(first.bound());
            p::kSystem.eventReport(4, 0, 2, "before\r\n");
            EXPECT_FALSE(first.next(std::chrono::milliseconds(1000)).empty());
        }
        LogSocket restarted(type);
        ASSERT_TRUE(restarted.bound());
        p::kSystem.eventReport(4, 0, 2, "after\r\n");
        const std::string record = restarted.next(std::chrono::milliseconds(1000));
        EXPECT_NE(record.find("after"), std::string::npos) << "the record was lost";
    }
}

// A logger that puts a new socket in the place of its old one, which stays
// open (and readable), gets the records from a second after: the path is
// looked at again, now and then.
TEST(SystemLog, AReplacedLogSocketIsFollowed) {
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
        SCOPED_TRACE(nameOf(type));
        LogSocket old(type);
        ASSERT_TRUE(old.bound());
        p::kSystem.eventReport(4, 0, 2, "to the old socket\r\n");
        EXPECT_FALSE(old.next(std::chrono::milliseconds(1000)).empty());
        LogSocket fresh(type, 4, "-new");
        ASSERT_TRUE(fresh.bound());
        ASSERT_TRUE(fresh.replace(old));
        // Longer than the library waits between two looks at the path.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        for (int i = 0; i < 5; ++i) {
            p::kSystem.eventReport(4, 0, 2, "to the new socket\r\n");
        }
        for (int i = 0; i < 5; ++i) {
            EXPECT_NE(fresh.next(std::chrono::milliseconds(1000)).find("to the new socket"),
                      std::string::npos)
                << "record " << i << " did not reach the new socket";
        }
        EXPECT_EQ(old.next(), "") << "a record went to the old socket";
    }
}

// A child forked after a record does not send on its parent's connection:
// its copy is closed at the fork, and its own records still arrive.
TEST(SystemLog, AForkedChildOpensAConnectionOfItsOwn) {
    LogSocket log(SOCK_DGRAM);
    ASSERT_TRUE(log.bound());
    const int kept = keptConnectionOf(log);
    ASSERT_GE(kept, 0) << "no connection kept after a record";
    const pid_t child = fork();
    if (child == 0) {
        const bool inheritedClosed = fcntl(kept, F_GETFD) == -1;
        p::kSystem.eventReport(4, 0, 2, "from the child\r\n");
        _exit(inheritedClosed ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the child still had its parent's connection";
    const std::string record = log.next(std::chrono::milliseconds(1000));
    EXPECT_NE(record.find("TavManagementTool[" + std::to_string(child) + "]: from the child"),
              std::string::npos)
        << record;
    p::kSystem.eventReport(4, 0, 2, "from the parent\r\n");
    EXPECT_NE(log.next(std::chrono::milliseconds(1000)).find("from the parent"),
              std::string::npos);
}

namespace {

// rsyslogd on a socket of the test's own, writing what it receives to a
// file in the traditional format, as a system's logger would: a datagram
// socket as its imuxsock module makes one for /dev/log, or a stream socket
// (imptcp) whose records end in a zero byte.
class Rsyslog {
public:
    static constexpr const char *kProgram = "/usr/sbin/rsyslogd";

    explicit Rsyslog(int type) {
        char dir[] = "/tmp/TavMtlCommRsyslog-XXXXXX";
        dir_ = mkdtemp(dir) != nullptr ? dir : "";
        socket_ = dir_ + "/log";
        out_ = dir_ + "/out.log";
        const std::string conf = dir_ + "/rsyslog.conf";
        FILE *f = fopen(conf.c_str(), "w");
        if (f == nullptr) {
            return;
        }
        const char *input =
            type == SOCK_DGRAM
                ? "module(load=\"imuxsock\" SysSock.Use=\"off\")\n"
                  "input(type=\"imuxsock\" Socket=\"%s\" RateLimit.Interval=\"0\")\n"
                : "module(load=\"imptcp\")\n"
                  "input(type=\"imptcp\" path=\"%s\" AddtlFrameDelimiter=\"0\")\n";
        fprintf(f, "global(workDirectory=\"%s\")\n", dir_.c_str());
        fprintf(f, input, socket_.c_str());
        fprintf(f, "action(type=\"omfile\" file=\"%s\" template=\"RSYSLOG_TraditionalFileFormat\")\n",
                out_.c_str());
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

// The lines rsyslogd, listening on a socket of `type`, stores of the
// records that `write` writes (and counts).
std::vector<std::string> storedByRsyslog(int type, const std::function<int()> &write) {
    Rsyslog logger(type);
    if (!logger.listening()) {
        ADD_FAILURE() << "rsyslogd did not listen";
        return {};
    }
    const char *saved = p::logSocketPath;
    p::logSocketPath = logger.socket().c_str();
    const int written = write();
    p::logSocketPath = saved;
    std::vector<std::string> lines = logger.lines(size_t(written));
    EXPECT_EQ(lines.size(), size_t(written));
    return lines;
}

} // namespace

// The real logger stores every record of a burst, each as one line of the
// report: no "#015" for a carriage return, no line split in two.
TEST(SystemLog, RsyslogStoresEveryRecordAsOneLine) {
    if (access(Rsyslog::kProgram, X_OK) != 0) {
        GTEST_SKIP() << Rsyslog::kProgram << " is not installed";
    }
    const std::regex record(" TavManagementTool\\[\\d+\\]: \\d{4}/\\d\\d/\\d\\d .*, FUNC=\\S+, "
                            "LINE=\\d+, ErrorCode=0x[0-9a-f]{16}, .*, FILE=libTavMtlComm$");
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
        SCOPED_TRACE(nameOf(type));
        for (const std::string &line : storedByRsyslog(type, [] { return failingBurst(100); })) {
            EXPECT_TRUE(std::regex_search(line, record)) << line;
            EXPECT_EQ(line.find("#015"), std::string::npos) << line;
            EXPECT_EQ(line.find('\r'), std::string::npos) << line;
        }
    }
}

// The real logger stores the records of threads that report at once, each
// thread's in the order it wrote them, on a datagram or a stream socket.
TEST(SystemLog, RsyslogStoresEveryThreadsRecordsInOrder) {
    if (access(Rsyslog::kProgram, X_OK) != 0) {
        GTEST_SKIP() << Rsyslog::kProgram << " is not installed";
    }
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
        SCOPED_TRACE(nameOf(type));
        std::vector<std::string> records;
        for (const std::string &line :
             storedByRsyslog(type, [] { return numberedRecordsFromThreads(4, 200, 0); })) {
            records.push_back(textOf(line));
        }
        EXPECT_EQ(outOfPlace(records, 4, 200), "");
    }
}
