// A process that runs out of descriptors while connecting: the sockets can
// still be had but nothing more. That is the library's own failure (code
// 10, with a report naming the call), not a side that failed to answer.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>

#include "seam.h"
#include "session.h"

using namespace tavtest;

namespace {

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

// Lowers the soft descriptor limit for the length of a scope.
class DescriptorLimit {
public:
    explicit DescriptorLimit(rlim_t limit) {
        getrlimit(RLIMIT_NOFILE, &saved_);
        struct rlimit lowered = saved_;
        lowered.rlim_cur = limit;
        set_ = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
    bool set() const { return set_; }

private:
    struct rlimit saved_;
    bool set_ = false;
};

} // namespace

// With room for the two sockets only, connect must not read as a side that
// failed: nothing was even tried on the wire.
TEST(DescriptorLimit, NoDescriptorForTheConnectWaitIsCode10) {
    const unsigned char modes[][2] = {{0, 0}, {1, 0}};
    for (const auto &mode : modes) {
        SCOPED_TRACE(std::to_string(mode[0]) + "/" + std::to_string(mode[1]));
        TAV::MTL::TavMsAccess access(testGuid());
        ReportCapture capture;
        ConnectResult r;
        {
            DescriptorLimit limit(limitLeaving(2));
            ASSERT_TRUE(limit.set());
            r = connectTo(access, sidesForCurrentTest(), mode[0], mode[1]);
        }
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(r.err.code, own(10)) << std::hex << r.err.code;
        bool named = false;
        for (const EventRecord &e : capture.events()) {
            named = named || messageOf(e.line).find("pipe2()") != std::string::npos;
        }
        EXPECT_TRUE(named) << "no report names the call that failed";
    }
}
