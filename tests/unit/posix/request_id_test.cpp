// Request ids are version-4 UUIDs cut from a pool of random bytes: every id
// its own bytes, across threads and across a fork.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <set>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace p = tavms::platform;

namespace {

using Id = std::array<unsigned char, 16>;

Id nextId() {
    Id id;
    p::kSystem.uuidCreate(id.data());
    return id;
}

// More than one pool's worth, so refills are crossed.
constexpr int kIdsPerTaker = 600;

std::vector<Id> takeIds(int count) {
    std::vector<Id> ids;
    for (int i = 0; i < count; ++i) {
        ids.push_back(nextId());
    }
    return ids;
}

// The ids a forked child takes, read back from it over a pipe.
std::vector<Id> idsOfAForkedChild(int count) {
    int fds[2];
    if (pipe(fds) != 0) {
        return {};
    }
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        for (const Id &id : takeIds(count)) {
            if (write(fds[1], id.data(), id.size()) != ssize_t(id.size())) {
                _exit(3);
            }
        }
        _exit(0);
    }
    close(fds[1]);
    std::vector<Id> ids;
    Id id;
    size_t got = 0;
    struct pollfd ready = {fds[0], POLLIN, 0};
    while (poll(&ready, 1, 10000) == 1) {
        const ssize_t n = read(fds[0], id.data() + got, id.size() - got);
        if (n <= 0) {
            break;
        }
        got += size_t(n);
        if (got == id.size()) {
            ids.push_back(id);
            got = 0;
        }
    }
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ids : std::vector<Id>();
}

} // namespace

// Threads taking ids at once never get the same bytes, and every id reads
// as a version-4 UUID of the RFC 4122 variant.
TEST(RequestId, IdsOfManyThreadsAreDistinctVersion4Uuids) {
    constexpr int kThreads = 8;
    std::vector<std::vector<Id>> taken(kThreads);
    std::vector<std::thread> takers;
    for (int t = 0; t < kThreads; ++t) {
        takers.emplace_back([&taken, t] { taken[size_t(t)] = takeIds(kIdsPerTaker); });
    }
    for (std::thread &taker : takers) {
        taker.join();
    }
    std::set<Id> distinct;
    for (const std::vector<Id> &ids : taken) {
        for (const Id &id : ids) {
            distinct.insert(id);
            EXPECT_EQ(id[7] >> 4, 4) << "version";
            EXPECT_EQ(id[8] & 0xC0, 0x80) << "variant";
        }
    }
    EXPECT_EQ(distinct.size(), size_t(kThreads * kIdsPerTaker));
}

// A child forked with part of a pool left must not send the ids its parent
// sends next.
TEST(RequestId, AForkedChildDoesNotReuseItsParentsIds) {
    nextId();  // leaves the rest of a pool to be inherited
    const std::vector<Id> child = idsOfAForkedChild(kIdsPerTaker);
    ASSERT_EQ(child.size(), size_t(kIdsPerTaker)) << "the child's ids did not come back";
    const std::vector<Id> parent = takeIds(kIdsPerTaker);
    const std::set<Id> childIds(child.begin(), child.end());
    for (const Id &id : parent) {
        EXPECT_EQ(childIds.count(id), 0u) << "parent and child sent the same id";
    }
}
