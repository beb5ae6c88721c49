// The private lock folder of a test process on POSIX: a runtime directory
// of its own, which the library prefers to every other place.
#include "lock_folder.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace tavtest {

void usePrivateLockFolder() {
    // Never destroyed, so that the removal at exit can still read it.
    static std::string *folder = nullptr;
    static pid_t owner = 0;
    char path[] = "/tmp/TavMtlCommTest-XXXXXX";
    if (folder != nullptr || mkdtemp(path) == nullptr) {
        return;
    }
    folder = new std::string(path);
    owner = getpid();
    setenv("XDG_RUNTIME_DIR", folder->c_str(), 1);
    // A forked child that exits leaves the folder to its parent.
    atexit([] {
        if (getpid() != owner) {
            return;
        }
        std::error_code ignored;
        std::filesystem::remove_all(*folder, ignored);
    });
}

} // namespace tavtest
