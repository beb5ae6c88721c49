// tavms-sim as a test double for GoogleTest suites (or any C++ tests) of a
// tool built on libTavMtlComm, on Linux: a SimulatorProcess runs the
// simulator as a child process on two free loopback addresses, with its
// control API on a port the system picks (read from its ready line), and
// stops it when it goes out of scope.
//
//   class PairTest : public ::testing::Test {
//   protected:
//       static void SetUpTestSuite() { sim = new TavMtlTesting::SimulatorProcess("tavms-sim", dir); }
//       void SetUp() override { sim->reset(); }
//       ...
//   };
//
// The constructor also gives this process a private folder for the
// library's request lock (XDG_RUNTIME_DIR), so that test programs running
// at once do not queue behind each other's requests.
#ifndef TAVMTL_TESTING_TAVMSSIMULATOR_H
#define TAVMTL_TESTING_TAVMSSIMULATOR_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace TavMtlTesting {

class SimulatorProcess {
public:
    static constexpr unsigned short kServerPort = 34485;

    // Starts `program` with its files in `workDir` and `args` added to its
    // command line; throws std::runtime_error when it does not get ready
    // within `readySeconds`.
    SimulatorProcess(const std::string &program, const std::string &workDir,
                     const std::vector<std::string> &args = {}, int readySeconds = 30) {
        usePrivateLockFolder();
        std::mt19937 random(std::random_device{}());
        for (int tries = 0; tries < 5 && pid_ < 0; ++tries) {
            pickFreePair(random);
            if (!startOn(program, workDir, args, readySeconds)) stop();
        }
        if (pid_ < 0) throw std::runtime_error("tavms-sim did not start; see " + workDir + "/server.log");
    }
    ~SimulatorProcess() { stop(); }
    SimulatorProcess(const SimulatorProcess &) = delete;
    SimulatorProcess &operator=(const SimulatorProcess &) = delete;

    // The sides' addresses, as text and in host byte order for connect().
    const std::string &x() const { return x_; }
    const std::string &y() const { return y_; }
    in_addr_t xAddress() const { return ntohl(inet_addr(x_.c_str())); }
    in_addr_t yAddress() const { return ntohl(inet_addr(y_.c_str())); }
    unsigned short controlPort() const { return controlPort_; }

    // One control call; the HTTP status (0 when the call could not be
    // made), with the answer's body in `answer`.
    int call(const std::string &method, const std::string &path, const std::string &body = "",
             std::string *answer = nullptr) const {
        const int fd = connectTo(x_, controlPort_);
        if (fd < 0) return 0;
        const std::string request = method + " " + path + " HTTP/1.1\r\nHost: " + x_ + ":" +
                                    std::to_string(controlPort_) + "\r\nConnection: close\r\n" +
                                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        std::string reply;
        if (sendAll(fd, request)) reply = readAll(fd);
        close(fd);
        int status = 0;
        if (sscanf(reply.c_str(), "HTTP/1.%*d %d", &status) != 1) return 0;
        const size_t start = reply.find("\r\n\r\n");
        if (answer) *answer = start == std::string::npos ? "" : reply.substr(start + 4);
        return status;
    }

    // Back to the start-up state with an empty journal: before each test.
    bool reset() const { return call("POST", "/reset") == 200; }

private:
    static void usePrivateLockFolder() {
        char folder[] = "/tmp/tavmtl-lock-XXXXXX";
        if (mkdtemp(folder)) setenv("XDG_RUNTIME_DIR", folder, 1);
    }

    static int connectTo(const std::string &address, unsigned short port) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        inet_pton(AF_INET, address.c_str(), &to.sin_addr);
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

    static bool portFree(const std::string &address) {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(kServerPort);
        inet_pton(AF_INET, address.c_str(), &at.sin_addr);
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool free = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&at), sizeof at) == 0;
        if (fd >= 0) close(fd);
        return free;
    }

    void pickFreePair(std::mt19937 &random) {
        for (int i = 0; i < 200; ++i) {
            const std::string base = "127." + std::to_string(1 + random() % 254) + "." +
                                     std::to_string(random() % 256) + ".";
            const unsigned last = 2 + 2 * (random() % 120);
            x_ = base + std::to_string(last);
            y_ = base + std::to_string(last + 1);
            if (portFree(x_) && portFree(y_)) return;
        }
    }

    bool startOn(const std::string &program, const std::string &workDir,
                 const std::vector<std::string> &args, int readySeconds) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return false;
        std::vector<std::string> words = {program, "--x", x_, "--y", y_, "--dir", workDir,
                                          "--quiet", "--control", x_ + ":0"};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (std::string &w : words) argv.push_back(&w[0]);
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        const std::string line = readyLine(out[0], readySeconds);
        close(out[0]);
        unsigned port = 0;
        const size_t at = line.rfind(':');
        if (pid_ < 0 || line.compare(0, 16, "tavms-sim ready:") != 0 || at == std::string::npos ||
            sscanf(line.c_str() + at, ":%u/", &port) != 1) {
            return false;
        }
        controlPort_ = static_cast<unsigned short>(port);
        return true;
    }

    static std::string readyLine(int fd, int seconds) {
        std::string line;
        char c;
        pollfd p{fd, POLLIN, 0};
        while (poll(&p, 1, seconds * 1000) == 1 && read(fd, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }

    static bool sendAll(int fd, const std::string &text) {
        for (size_t at = 0; at < text.size();) {
            const ssize_t n = send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return false;
            at += size_t(n);
        }
        return true;
    }

    static std::string readAll(int fd) {
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) text.append(buffer, size_t(n));
        return text;
    }

    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }

    std::string x_, y_;
    unsigned short controlPort_ = 0;
    pid_t pid_ = -1;
};

} // namespace TavMtlTesting

#endif
