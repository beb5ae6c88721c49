// tavms-sim: a stand-in for the management server pair, for trying and
// testing tools built on libTavMtlComm without the real PCs.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <stdint.h>
#include <stdio.h>

#include <optional>
#include <stdexcept>

#include "network/simulator.h"
#include "options/options.h"
#include "termination.h"
#include "tool_platform.h"

using namespace tavsim;

namespace {

// One line on standard output once every listener is open, also with
// --quiet: what a test harness waits for, with the control API's port
// when the system chose it.
void announceReady(const SimConfig &c, Simulator &simulator) {
    std::string line = "tavms-sim ready: x " + c.addressX + " y " + c.addressY + " port " +
                       std::to_string(c.port);
    if (c.controlWanted) {
        line += " control http://" + c.controlAddress + ":" +
                std::to_string(simulator.controlPort()) + "/";
    }
    printf("%s\n", line.c_str());
    fflush(stdout);
}

} // namespace

int main(int argc, char **argv) {
    tavtools::openClosedStandardStreams();
    SimConfig config;
    if (std::optional<int> status = readCommandLine(argc, argv, config)) {
        return *status;
    }

    try {
        Simulator simulator(config);
        boost::asio::io_context signals;
        boost::asio::signal_set set(signals, SIGINT, SIGTERM);
        set.async_wait([&](boost::system::error_code, int number) {
            simulator.log().line("signal %d: stopping", number);
        });
        tavtools::interruptOnTermination();
        simulator.start();
        announceReady(config, simulator);
        signals.run();
        simulator.stop();
    } catch (const FileError &e) {
        fprintf(stderr, "tavms-sim: %s\n", e.what());
        return kExitFile;
    } catch (const std::exception &e) {
        fprintf(stderr, "tavms-sim: %s\n", e.what());
        return kExitFailed;
    }
    return kExitOk;
}
