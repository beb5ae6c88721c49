/*
 * Builds the simulator's parts, starts them in order and takes them down again. Starting opens the
 * files, then the sides' listeners, the capture, the I/O thread, the control API and last the
 * scenario. Stopping ends the control API and scenario first, then the I/O thread, then the
 * connection threads.
 */
#include "network/simulator.h"

#include "network/simulator_impl.h"

#include <stdexcept>

namespace tavsim {

Simulator::Impl::Impl(const SimConfig &c)
    : config(c), log(c.logPath(), !c.quiet), settings(config), state(config, settings, log),
      api(ControlTargets{config, log, settings, state, journal, scenario, *this}),
      http(api, log) {}

void Simulator::Impl::stop() {
    http.stop();
    scenario.stop();
    {
        // Set under the lock, so spawn() adds no connection afterwards; a second call, such as the
        // destructor's after an explicit stop(), returns here.
        std::lock_guard<std::mutex> lock(mutex);
        if (stopping) {
            return;
        }
        stopping = true;
    }
    wake.notify_all();
    asio::post(io, [this] {
        for (auto &a : acceptors) {
            error_code ec;
            if (a) a->close(ec);
        }
        for (auto &d : droppers) {
            d.reset();
        }
    });
    // With the work guard gone, run() returns once the posted closing and the aborted accepts have
    // completed.
    work.reset();
    if (ioThread.joinable()) {
        ioThread.join();
    }
    std::list<Connection> ending;
    {
        std::lock_guard<std::mutex> lock(mutex);
        ending.swap(connections);
        for (Connection &c : ending) {
            error_code ec;
            c.socket->shutdown(tcp::socket::shutdown_both, ec);
        }
    }
    // Joined without the lock, which each connection's thread still needs in endConnection().
    for (Connection &c : ending) {
        c.thread.join();
    }
    // One that never started, refused at its files, says only why.
    if (started) {
        log.line("stopped");
    }
}

Simulator::Simulator(const SimConfig &config) : impl_(new Impl(config)) {}

Simulator::~Simulator() { stop(); }

void Simulator::start() {
    Impl &i = *impl_;
    i.openFiles();
    i.started = true;
    for (int side = 0; side < 2; ++side) {
        // Bit 0 is X and bit 1 is Y: with serve 2, X refuses and Y listens.
        if (i.config.serve & (1 << side)) {
            const std::string problem = i.listen(side);
            if (!problem.empty()) {
                throw std::runtime_error(problem);
            }
        } else {
            i.modes[side] = SideMode::kRefusing;
            i.log.line("side %c is dead: not listening", "XY"[side]);
        }
    }
    i.openCapture();
    // No connection is accepted before this, so the capture is already open when the first one is
    // served.
    i.ioThread = std::thread([&i] { i.io.run(); });
    if (i.config.controlWanted) {
        HttpSettings settings;
        settings.idleMs = i.config.controlIdleMs;
        settings.requestMs = i.config.controlRequestMs;
        settings.allowCrossOrigin = i.config.controlCrossOrigin;
        i.controlPort = i.http.start(i.config.controlAddress, i.config.controlPort, settings);
    }
    i.scenario.start(i.api, i.log);
}

void Simulator::stop() { impl_->stop(); }

ServerState &Simulator::state() { return impl_->state; }

ControlApi &Simulator::control() { return impl_->api; }

Journal &Simulator::journal() { return impl_->journal; }

Logger &Simulator::log() { return impl_->log; }

unsigned short Simulator::controlPort() const { return impl_->controlPort; }

} // namespace tavsim
