// A side's mode changed at run time, what that does to its open
// connections, and the return to the start-up state.
#include "simulator_impl.h"

#include <future>

namespace tavsim {

namespace {
const char *const kModeNames[] = {"up", "refusing", "blackholed", "down"};
const char *const kActionNames[] = {"kept", "closed", "reset", "stalled"};

template <typename Enum, size_t N>
bool fromName(const char *const (&names)[N], const std::string &name, Enum &value) {
    for (size_t i = 0; i < N; ++i) {
        if (name == names[i]) {
            value = Enum(i);
            return true;
        }
    }
    return false;
}

bool listens(SideMode mode) { return mode == SideMode::kUp || mode == SideMode::kBlackholed; }
} // namespace

const char *modeName(SideMode mode) { return kModeNames[int(mode)]; }
const char *actionName(ConnectionAction action) { return kActionNames[int(action)]; }
bool modeFromName(const std::string &name, SideMode &mode) {
    return fromName(kModeNames, name, mode);
}
bool actionFromName(const std::string &name, ConnectionAction &action) {
    return fromName(kActionNames, name, action);
}

// The listener is opened or closed on the io thread, which owns it; the
// caller waits for the outcome, or for the io thread to have ended (the
// simulator stopping), when it would wait in vain. Open connections are
// told what to do and, when they are to end, woken from their read.
std::string Simulator::Impl::setSide(int side, SideMode mode, ConnectionAction action) {
    auto outcome = std::make_shared<std::promise<std::string>>();
    std::future<std::string> done = outcome->get_future();
    asio::post(io, [this, side, mode, outcome] {
        std::string problem;
        if (listens(mode) && !acceptors[side]) {
            problem = listen(side);
        } else if (!listens(mode) && acceptors[side]) {
            error_code ec;
            acceptors[side]->close(ec);
            acceptors[side].reset();
            log.line("side %c stopped listening", "XY"[side]);
        }
        outcome->set_value(problem);
    });
    while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        if (io.stopped()) {
            return "the simulator is stopping";
        }
    }
    std::string problem = done.get();
    if (!problem.empty()) {
        return problem;
    }
    std::lock_guard<std::mutex> lock(mutex);
    modes[side] = mode;
    log.line("side %c is %s, open connections %s", "XY"[side], modeName(mode),
             actionName(action));
    for (Connection &c : connections) {
        if (c.side != side || *c.done || action == ConnectionAction::kKept) {
            continue;
        }
        *c.action = int(action);
        error_code ec;
        // A shut-down read wakes the connection's thread, which then ends
        // the connection as asked; a stalled one is left to read on.
        if (action != ConnectionAction::kStalled) {
            c.socket->shutdown(tcp::socket::shutdown_receive, ec);
        }
    }
    return "";
}

SideMode Simulator::Impl::mode(int side) {
    std::lock_guard<std::mutex> lock(mutex);
    return modes[side];
}

int Simulator::Impl::openConnections(int side) {
    std::lock_guard<std::mutex> lock(mutex);
    int open = 0;
    for (const Connection &c : connections) {
        open += c.side == side && !*c.done;
    }
    return open;
}

// Words, faults, the pair's data and the journal as at the start; a side
// listens again when it did at the start. Open connections stay.
void Simulator::Impl::reset() {
    settings.reset();
    state.reset();
    journal.clear();
    for (int side = 0; side < 2; ++side) {
        const bool served = config.serve & (1 << side);
        setSide(side, served ? SideMode::kUp : SideMode::kRefusing, ConnectionAction::kKept);
    }
    log.line("reset to the start-up state");
}

} // namespace tavsim
