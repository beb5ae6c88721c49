// A second process for the tests of hostile surroundings: a host that has
// closed standard streams, or that runs at its descriptor limit. It
// connects to the pair on both sides (mode 0/0), and then writes what
// happened into a result file, one "key=value" a line.
//
//   connect_child RESULT X Y [--close-first FDS] [--close FDS] [--spare N]
//                 [--slow-x MS] [--bound MS] [--request]
//
//   --close-first FDS  closes these standard descriptors ("1", "012"...)
//                 before the access object exists
//   --close FDS   closes them once it exists (its request semaphore open),
//                 before connect
//   --spare N     lowers the descriptor limit so that N descriptors are
//                 free when connect starts, and restores it afterwards
//   --slow-x MS   holds the TCP connect to X back by MS milliseconds
//   --bound MS    the bound of one TCP connect attempt
//   --request     once connected, writes "stray" to descriptors 1 and 2,
//                 as a host writing to its streams does, and makes a
//                 getConfig request
//
// Keys: connect and connectCode, side, request and requestCode, and fd0 to
// fd2, what each standard descriptor is while connected: closed, null
// (/dev/null), socket, file or other.
// Exit status 0 once the result is written; 2 bad arguments, 3 the result
// file could not be written.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "TavMsAccess.h"
#include "platform/platform.h"

namespace p = tavms::platform;

namespace {

struct Options {
    const char *result = nullptr;
    uint32_t x = 0, y = 0;  // host order
    std::string closeFirst;
    std::string close;
    int spare = -1;
    int slowXMs = 0;
    long boundMs = -1;
    bool request = false;
};

bool parseAddress(const char *text, uint32_t &hostOrder) {
    in_addr a;
    if (inet_pton(AF_INET, text, &a) != 1) {
        return false;
    }
    hostOrder = ntohl(a.s_addr);
    return true;
}

bool parse(int argc, char **argv, Options &o) {
    if (argc < 4 || !parseAddress(argv[2], o.x) || !parseAddress(argv[3], o.y)) {
        return false;
    }
    o.result = argv[1];
    for (int i = 4; i < argc; ++i) {
        const std::string option = argv[i];
        const bool hasValue = i + 1 < argc;
        if (option == "--request") {
            o.request = true;
        } else if (option == "--close-first" && hasValue) {
            o.closeFirst = argv[++i];
        } else if (option == "--close" && hasValue) {
            o.close = argv[++i];
        } else if (option == "--spare" && hasValue) {
            o.spare = atoi(argv[++i]);
        } else if (option == "--slow-x" && hasValue) {
            o.slowXMs = atoi(argv[++i]);
        } else if (option == "--bound" && hasValue) {
            o.boundMs = atol(argv[++i]);
        } else {
            return false;
        }
    }
    return true;
}

std::atomic<uint32_t> slowAddress{0};  // network order
std::atomic<int> slowMs{0};

void holdBackConnectsTo(uint32_t hostOrder, int ms) {
    slowAddress = htonl(hostOrder);
    slowMs = ms;
    p::sys.socketConnect = [](p::Socket s, const sockaddr_in *a) {
        if (a->sin_addr.s_addr == slowAddress.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(slowMs.load()));
        }
        return p::kSystem.socketConnect(s, a);
    };
}

bool descriptorFree(int fd) { return fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

// The lowest descriptor limit that leaves exactly `spare` descriptors free.
rlim_t limitLeaving(int spare) {
    int fd = 0;
    for (int found = 0; found < spare; ++fd) {
        if (descriptorFree(fd)) {
            ++found;
        }
    }
    return rlim_t(fd);
}

const char *kindOf(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        return "closed";
    }
    struct stat null;
    if (S_ISCHR(st.st_mode) && stat("/dev/null", &null) == 0 && st.st_rdev == null.st_rdev) {
        return "null";
    }
    if (S_ISSOCK(st.st_mode)) {
        return "socket";
    }
    return S_ISREG(st.st_mode) ? "file" : "other";
}

void closeAll(const std::string &fds) {
    for (char c : fds) {
        close(c - '0');
    }
}

void writeStray(int fd) {
    static const char kStray[] = "stray output of the host\n";
    ssize_t ignored = write(fd, kStray, sizeof kStray - 1);
    (void)ignored;
}

_GUID childGuid() {
    _GUID g = {0x7e57c41d, 0x2801, 0x4c0e, {1, 2, 3, 4, 5, 6, 7, 8}};
    return g;
}

} // namespace

int main(int argc, char **argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        return 2;
    }
    static std::string semaphore = "TavMtlCommConnectChild-" + std::to_string(getpid());
    p::semaphoreName = semaphore.c_str();
    closeAll(o.closeFirst);
    if (o.slowXMs > 0) {
        holdBackConnectsTo(o.x, o.slowXMs);
    }
    if (o.boundMs >= 0) {
        p::connectTimeoutMs = (unsigned int)o.boundMs;
    }
    TAV::MTL::TavMsAccess access(childGuid());
    closeAll(o.close);
    in_addr sides[2];
    sides[0].s_addr = o.x;
    sides[1].s_addr = o.y;
    TAV::R01::App::TAVMTLTUNEPARAM deadlines = {2, 2, 2, 2};
    TAV::R01::App::_TavAccountInfo account = {};
    int side = -9, clientWord, connectStatus, tailWord, pcStatus[2];
    TAV::ErrCode connectErr, requestErr;
    requestErr.code = 0;
    struct rlimit saved;
    getrlimit(RLIMIT_NOFILE, &saved);
    if (o.spare >= 0) {
        struct rlimit lowered = saved;
        lowered.rlim_cur = limitLeaving(o.spare);
        setrlimit(RLIMIT_NOFILE, &lowered);
    }
    const int connected = access.connect(0, 0, sides, 1, deadlines, account, side, clientWord,
                                         connectStatus, tailWord, pcStatus, connectErr);
    int requested = -9;
    if (connected == 0 && o.request) {
        writeStray(1);
        writeStray(2);
        TAV::R01::App::_TavConfig config;
        int configWord = 0;
        requested = access.getConfig(config, configWord, connectStatus, requestErr);
    }
    const char *kinds[3] = {kindOf(0), kindOf(1), kindOf(2)};
    TAV::ErrCode ignored;
    access.disconnect(ignored);
    setrlimit(RLIMIT_NOFILE, &saved);

    FILE *result = fopen(o.result, "w");
    if (result == nullptr) {
        return 3;
    }
    fprintf(result, "connect=%d\nconnectCode=%llx\nside=%d\nrequest=%d\nrequestCode=%llx\n",
            connected, (unsigned long long)connectErr.code, side, requested,
            (unsigned long long)requestErr.code);
    for (int fd = 0; fd < 3; ++fd) {
        fprintf(result, "fd%d=%s\n", fd, kinds[fd]);
    }
    return fclose(result) == 0 ? 0 : 3;
}
