// The sides' listeners: opened, closed or made to drop connection attempts
// as a side's mode changes at run time, and what that does to its open
// connections.
#include "network/simulator_impl.h"

#include <future>

namespace tavsim {

namespace {
// Opens `acceptor` on the side's address and port with room for `backlog`
// connections in its queue; the endpoint it binds.
tcp::endpoint openListener(tcp::acceptor &acceptor, const std::string &address,
                           unsigned short port, int backlog, error_code &ec) {
    tcp::endpoint endpoint(asio::ip::make_address_v4(address, ec), port);
    if (!ec) acceptor.open(tcp::v4(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(backlog, ec);
    return endpoint;
}
} // namespace

// Opens the side's listener; the reason when it cannot be opened.
std::string Simulator::Impl::listen(int side) {
    const std::string &address = side == 0 ? config.addressX : config.addressY;
    error_code ec;
    auto acceptor = std::make_unique<tcp::acceptor>(io);
    openListener(*acceptor, address, config.port, asio::socket_base::max_listen_connections, ec);
    if (ec) {
        return std::string("cannot listen on side ") + "XY"[side] + " " + address + ":" +
               std::to_string(config.port) + ": " + ec.message();
    }
    log.line("side %c listening on %s:%u", "XY"[side], address.c_str(), config.port);
    acceptors[side] = std::move(acceptor);
    accept(side);
    return "";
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
    const tcp::endpoint endpoint = openListener(d->acceptor, address, config.port, 0, ec);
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

} // namespace tavsim
