// A side's mode changed at run time, what that does to its open
// connections, and the return to the start-up state.
#include "simulator_impl.h"

#include <future>

namespace tavsim {

namespace {
const char *const kModeNames[] = {"up", "refusing", "blackholed", "down", "dropping"};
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
    asio::post(io, [this, side, mode, outcome] { outcome->set_value(applyMode(side, mode)); });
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

// The side's listeners as the mode wants them, on the io thread: the one
// that serves, the one that drops, or none. Each closes before the other
// opens, as both take the side's address.
std::string Simulator::Impl::applyMode(int side, SideMode mode) {
    if (mode != SideMode::kDropping && droppers[side]) {
        droppers[side].reset();
        log.line("side %c stopped dropping connection attempts", "XY"[side]);
    }
    if (!listens(mode) && acceptors[side]) {
        error_code ec;
        acceptors[side]->close(ec);
        acceptors[side].reset();
        log.line("side %c stopped listening", "XY"[side]);
    }
    if (listens(mode) && !acceptors[side]) {
        return listen(side);
    }
    if (mode == SideMode::kDropping && !droppers[side]) {
        return startDropping(side);
    }
    return "";
}

// A listener with no room in its queue: backlog 0, and one connection of
// our own in the queue, never accepted. The system then drops every
// further connection attempt (on Linux; Windows refuses them instead), so
// the client's SYNs go unanswered until its connect gives up.
std::string Simulator::Impl::startDropping(int side) {
    const std::string &address = side == 0 ? config.addressX : config.addressY;
    auto d = std::make_unique<Dropper>(io);
    error_code ec;
    tcp::endpoint endpoint(asio::ip::make_address_v4(address, ec), config.port);
    if (!ec) d->acceptor.open(tcp::v4(), ec);
    if (!ec) d->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) d->acceptor.bind(endpoint, ec);
    if (!ec) d->acceptor.listen(0, ec);
    if (!ec) d->filler.connect(endpoint, ec);  // the system completes it: nobody accepts
    if (ec) {
        return std::string("cannot hold side ") + "XY"[side] + " " + address + ":" +
               std::to_string(config.port) + " to drop connection attempts: " + ec.message();
    }
    log.line("side %c dropping connection attempts on %s:%u", "XY"[side], address.c_str(),
             config.port);
    droppers[side] = std::move(d);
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
    scenario.rearm();
    for (int side = 0; side < 2; ++side) {
        const bool served = config.serve & (1 << side);
        setSide(side, served ? SideMode::kUp : SideMode::kRefusing, ConnectionAction::kKept);
    }
    log.line("reset to the start-up state");
}

} // namespace tavsim
