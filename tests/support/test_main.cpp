// The tests' entry point. Each test process takes a request semaphore of its
// own, so parallel test processes never queue behind each other's stalls;
// the tests of the sharing itself name the shared semaphore explicitly. Its
// lock goes in a folder of the process's own.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "lock_folder.h"
#include "platform/platform.h"

int main(int argc, char **argv) {
    static std::string name;
    std::random_device random;
    name = "TavMtlCommTest-" + std::to_string(random()) + "-" +
           std::to_string(random());
    tavms::platform::semaphoreName = name.c_str();
    tavtest::usePrivateLockFolder();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
