// Starting a second program for tests that need another process, and the
// directory of the running test program, where such programs are built.
#ifndef TAVMS_TESTS_CHILD_PROCESS_H
#define TAVMS_TESTS_CHILD_PROCESS_H

#include <memory>
#include <string>
#include <vector>

namespace tavtest {

// The directory of the running program, with a trailing separator.
std::string programDirectory();

class ChildProcess {
public:
    // Starts `path` with `arguments`; started() tells whether it did.
    ChildProcess(const std::string &path, const std::vector<std::string> &arguments);
    // Kills the child if it is still running.
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    bool started() const;
    // The exit status, or -1 when the child has not ended within `ms`.
    int waitExit(int ms);
    void kill();

    struct Handle;

private:
    std::unique_ptr<Handle> handle_;
};

} // namespace tavtest

#endif
