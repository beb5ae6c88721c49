// Where the request semaphore's lock file lives: in the user's private
// runtime directory when there is one, else in a checked folder in /tmp. A
// folder another user planted in /tmp is refused, and must not disable the
// semaphore of a user who has a runtime directory.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>

#include "platform/platform.h"
#include "platform/posix/paths.h"

namespace p = tavms::platform;

namespace {

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

class LockDirectory : public ::testing::Test {
protected:
    LockDirectory() {
        char root[] = "/tmp/TavMtlCommDirs-XXXXXX";
        root_ = mkdtemp(root) != nullptr ? root : "";
        savedRoot_ = p::lockFallbackRoot;
        p::lockFallbackRoot = root_.c_str();
        const char *runtime = getenv("XDG_RUNTIME_DIR");
        hadRuntime_ = runtime != nullptr;
        savedRuntime_ = hadRuntime_ ? runtime : "";
        std::random_device random;
        name_ = "TavMtlCommDir-" + std::to_string(random());
    }
    ~LockDirectory() override {
        p::lockFallbackRoot = savedRoot_;
        if (hadRuntime_) {
            setenv("XDG_RUNTIME_DIR", savedRuntime_.c_str(), 1);
        } else {
            unsetenv("XDG_RUNTIME_DIR");
        }
        std::string command = "rm -rf '" + root_ + "'";
        EXPECT_EQ(system(command.c_str()), 0);
    }

    std::string folder(const std::string &leaf, mode_t mode) {
        std::string path = root_ + "/" + leaf;
        mkdir(path.c_str(), 0700);
        chmod(path.c_str(), mode);
        return path;
    }
    std::string fallback() const {
        return root_ + "/TavMtlComm-" + std::to_string(getuid());
    }

    std::string root_;
    std::string name_;

private:
    const char *savedRoot_;
    bool hadRuntime_;
    std::string savedRuntime_;
};

} // namespace

TEST_F(LockDirectory, RuntimeDirectoryFirstThenTheCheckedTmpFolder) {
    ASSERT_FALSE(root_.empty());
    struct Case {
        const char *what;
        mode_t runtimeMode;     // 0: XDG_RUNTIME_DIR unset
        mode_t plantedFallback; // 0: the fallback folder is left to the library
        const char *lockIn;     // "runtime", "fallback" or nullptr (refused)
    } cases[] = {
        {"private runtime directory", 0700, 0, "runtime"},
        {"runtime directory beats a planted folder", 0700, 0777, "runtime"},
        {"runtime directory others can write", 0777, 0, "fallback"},
        {"no runtime directory", 0, 0, "fallback"},
        {"no runtime directory, planted folder", 0, 0777, nullptr},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.what);
        const std::string runtime = folder("run" + std::to_string(i), c.runtimeMode ? c.runtimeMode : 0700);
        if (c.runtimeMode != 0) {
            setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        } else {
            unsetenv("XDG_RUNTIME_DIR");
        }
        std::string command = "rm -rf '" + fallback() + "'";
        ASSERT_EQ(system(command.c_str()), 0);
        if (c.plantedFallback != 0) {
            mkdir(fallback().c_str(), 0700);
            chmod(fallback().c_str(), c.plantedFallback);
        }

        void *semaphore = p::sys.semaphoreOpen(name_.c_str());
        if (c.lockIn == nullptr) {
            EXPECT_EQ(semaphore, nullptr);
            continue;
        }
        ASSERT_NE(semaphore, nullptr);
        const std::string lockFile =
            (std::string(c.lockIn) == "runtime" ? runtime + "/TavMtlComm" : fallback()) +
            "/" + name_ + ".lock";
        EXPECT_TRUE(exists(lockFile)) << lockFile;
        EXPECT_EQ(p::sys.semaphoreWait(semaphore), 0);
        EXPECT_EQ(p::sys.semaphoreRelease(semaphore), 0);
        p::sys.semaphoreClose(semaphore);
    }
}
