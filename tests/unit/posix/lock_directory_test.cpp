// Where the request semaphore's lock file lives: in the runtime directory
// the environment names, else in the system's runtime directory of the
// user, else in the user's state folder, and only as a last resort in a
// checked folder in /tmp. Whatever another user planted in /tmp (a folder,
// a link, a file) must not disable the semaphore of a user who has any of
// the others, with or without XDG_RUNTIME_DIR.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>

#include "TavMsAccess.h"
#include "platform/platform.h"
#include "platform/posix/paths.h"

namespace p = tavms::platform;

namespace {

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// An environment variable set or unset for the length of a scope.
class EnvironmentVariable {
public:
    explicit EnvironmentVariable(const char *name) : name_(name) {
        const char *value = getenv(name);
        had_ = value != nullptr;
        saved_ = had_ ? value : "";
    }
    ~EnvironmentVariable() {
        if (had_) {
            setenv(name_, saved_.c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    void set(const std::string &value) { setenv(name_, value.c_str(), 1); }
    void unset() { unsetenv(name_); }

private:
    const char *name_;
    bool had_;
    std::string saved_;
};

// What a case finds in the fallback folder's place in /tmp.
enum Planted { kNothing, kOpenFolder, kForeignFolder, kLink, kFile };

class LockDirectory : public ::testing::Test {
protected:
    LockDirectory() {
        char root[] = "/tmp/TavMtlCommDirs-XXXXXX";
        root_ = mkdtemp(root) != nullptr ? root : "";
        savedFallback_ = p::lockFallbackRoot;
        savedRuntimeRoot_ = p::runtimeDirectoryRoot;
        std::random_device random;
        name_ = "TavMtlCommDir-" + std::to_string(random());
    }
    ~LockDirectory() override {
        p::lockFallbackRoot = savedFallback_;
        p::runtimeDirectoryRoot = savedRuntimeRoot_;
        std::string command = "rm -rf '" + root_ + "'";
        EXPECT_EQ(system(command.c_str()), 0);
    }

    // A fresh folder tree for one case: every root the library looks in.
    void startCase(size_t index) {
        base_ = root_ + "/case" + std::to_string(index);
        mkdir(base_.c_str(), 0700);
        runtimeRoot_ = base_ + "/run-user";
        mkdir(runtimeRoot_.c_str(), 0755);
        p::lockFallbackRoot = base_.c_str();
        p::runtimeDirectoryRoot = runtimeRoot_.c_str();
    }
    std::string folder(const std::string &leaf, mode_t mode) const {
        std::string path = base_ + "/" + leaf;
        mkdir(path.c_str(), 0700);
        chmod(path.c_str(), mode);
        return path;
    }
    std::string systemRuntime() const {
        return runtimeRoot_ + "/" + std::to_string(getuid());
    }
    std::string fallback() const {
        return base_ + "/TavMtlComm-" + std::to_string(getuid());
    }
    // False when this kind cannot be made by this user (another user's
    // folder needs root to hand it over).
    bool plant(Planted kind) const {
        const std::string path = fallback();
        switch (kind) {
        case kNothing:
            return true;
        case kOpenFolder:
            return mkdir(path.c_str(), 0700) == 0 && chmod(path.c_str(), 0777) == 0;
        case kForeignFolder:
            return getuid() == 0 && mkdir(path.c_str(), 0700) == 0 &&
                   chown(path.c_str(), 65534, 65534) == 0;
        case kLink:
            return symlink(folder("elsewhere", 0700).c_str(), path.c_str()) == 0;
        case kFile: {
            FILE *f = fopen(path.c_str(), "w");
            return f != nullptr && fclose(f) == 0;
        }
        }
        return false;
    }

    std::string root_;
    std::string base_;
    std::string runtimeRoot_;
    std::string name_;
    EnvironmentVariable runtimeVariable_{"XDG_RUNTIME_DIR"};
    EnvironmentVariable stateVariable_{"XDG_STATE_HOME"};
    EnvironmentVariable homeVariable_{"HOME"};

private:
    const char *savedFallback_;
    const char *savedRuntimeRoot_;
};

} // namespace

TEST_F(LockDirectory, FirstFolderNoOtherUserCanPlantWins) {
    ASSERT_FALSE(root_.empty());
    enum Runtime { kUnset, kPrivate, kOpen, kSystems };
    enum Where { kRuntime, kSystemRuntime, kState, kStateVariable, kFallback, kRefused };
    struct Case {
        const char *what;
        Runtime runtime;      // what XDG_RUNTIME_DIR names
        bool systemRuntime;   // the system's runtime directory of the user exists
        mode_t homeMode;      // 0: HOME names a folder that does not exist
        bool stateVariable;   // XDG_STATE_HOME is set
        Planted planted;
        Where lockIn;
    } cases[] = {
        {"private runtime directory", kPrivate, true, 0700, false, kNothing, kRuntime},
        {"runtime directory beats a planted folder", kPrivate, false, 0700, false, kOpenFolder,
         kRuntime},
        {"runtime variable naming the system's one", kSystems, true, 0700, false, kNothing,
         kSystemRuntime},
        {"no runtime variable: the system's runtime directory", kUnset, true, 0700, false,
         kNothing, kSystemRuntime},
        {"runtime directory others can write", kOpen, true, 0700, false, kNothing,
         kSystemRuntime},
        {"no runtime directory: the state folder", kUnset, false, 0700, false, kNothing, kState},
        {"XDG_STATE_HOME", kUnset, false, 0700, true, kNothing, kStateVariable},
        {"planted open folder", kUnset, false, 0700, false, kOpenFolder, kState},
        {"planted folder of another user", kUnset, false, 0700, false, kForeignFolder, kState},
        {"planted link", kUnset, false, 0700, false, kLink, kState},
        {"planted file", kUnset, false, 0700, false, kFile, kState},
        {"home others can write", kUnset, false, 0777, false, kNothing, kFallback},
        {"home missing", kUnset, false, 0, false, kNothing, kFallback},
        {"home others can write, planted folder", kUnset, false, 0777, false, kOpenFolder,
         kRefused},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.what);
        startCase(i);
        if (c.systemRuntime) {
            mkdir(systemRuntime().c_str(), 0700);
        }
        const std::string runtime = c.runtime == kSystems ? systemRuntime()
                                    : c.runtime == kOpen  ? folder("run", 0777)
                                                          : folder("run", 0700);
        if (c.runtime == kUnset) {
            runtimeVariable_.unset();
        } else {
            runtimeVariable_.set(runtime);
        }
        const std::string home =
            c.homeMode != 0 ? folder("home", c.homeMode) : base_ + "/no-home";
        homeVariable_.set(home);
        const std::string state = folder("state", 0700);
        if (c.stateVariable) {
            stateVariable_.set(state);
        } else {
            stateVariable_.unset();
        }
        if (!plant(c.planted)) {
            continue;  // another user's folder, without the rights to make one
        }

        void *semaphore = p::sys.semaphoreOpen(name_.c_str());
        if (c.lockIn == kRefused) {
            EXPECT_EQ(semaphore, nullptr);
            continue;
        }
        ASSERT_NE(semaphore, nullptr);
        const std::string directories[] = {runtime + "/TavMtlComm",
                                           systemRuntime() + "/TavMtlComm",
                                           home + "/.local/state/TavMtlComm",
                                           state + "/TavMtlComm", fallback()};
        const std::string lockFile = directories[c.lockIn] + "/" + name_ + ".lock.d";
        EXPECT_TRUE(exists(lockFile)) << lockFile;
        EXPECT_EQ(p::sys.semaphoreWait(semaphore), 0);
        EXPECT_EQ(p::sys.semaphoreRelease(semaphore), 0);
        p::sys.semaphoreClose(semaphore);
        EXPECT_FALSE(c.homeMode == 0 && exists(home)) << "a missing home was created";

        // A request gets as far as finding no connection (code 16), not
        // code 10 for a semaphore it cannot open.
        TAV::MTL::TavMsAccess access(_GUID{});
        TAV::R01::App::_TavConfig config;
        int word = 0, status = 0;
        TAV::ErrCode err;
        EXPECT_EQ(access.getConfig(config, word, status, err), -1);
        EXPECT_EQ(err.code, 0x8000005400000010ULL) << std::hex << err.code;
    }
}
