// The server pair on the network: one listener per side on the configured
// port, one thread per accepted connection, the faults applied to the
// answers; the whole simulator, every wing wired together.
#ifndef TAVMS_SIM_SIMULATOR_H
#define TAVMS_SIM_SIMULATOR_H

#include <memory>
#include <stdexcept>

#include "config/config.h"
#include "pair/state.h"

namespace tavsim {

class ControlApi;
class Journal;

// A file the simulator was told to write cannot be created.
struct FileError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Simulator {
public:
    explicit Simulator(const SimConfig &config);
    ~Simulator();
    Simulator(const Simulator &) = delete;
    Simulator &operator=(const Simulator &) = delete;

    // Checks and opens the files (folder, log, image, restore target,
    // capture), opens the listeners and starts serving; throws FileError,
    // naming the option, when a file cannot be used, and
    // std::runtime_error when a side's address cannot be bound.
    void start();
    // Closes the listeners and every connection, and waits for them.
    void stop();

    ServerState &state();
    Logger &log();
    // The calls of the control API, without HTTP, and the journal.
    ControlApi &control();
    Journal &journal();
    // The port the control API listens on; 0 without one.
    unsigned short controlPort() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace tavsim

#endif
