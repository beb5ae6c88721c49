// tavms-sim: a stand-in for the management server pair, for trying and
// testing tools built on libTavMtlComm without the real PCs.
#include <CLI/CLI.hpp>
#include <asio.hpp>

#include <stdio.h>

#include <stdexcept>

#include "cli_reference.h"
#include "ipv4.h"
#include "simulator.h"

using namespace tavsim;

namespace {

void addFaultOption(CLI::App &app, std::vector<Fault> &faults, const char *name,
                    Fault::Kind kind, const char *help) {
    app.add_option_function<std::vector<std::string>>(
           name,
           [&faults, kind](const std::vector<std::string> &texts) {
               for (const std::string &text : texts) {
                   Fault f;
                   std::string error;
                   if (!parseFault(kind, text, f, error)) {
                       throw CLI::ValidationError(error);
                   }
                   faults.push_back(f);
               }
           },
           help)
        ->type_name("CMD")
        ->allow_extra_args(false);
}

int sideMask(const std::string &text) {
    return text == "x" ? kSideX : text == "y" ? kSideY : kBothSides;
}

// Exit statuses, the same scheme as tavmsctl's.
enum Exit { kExitOk = 0, kExitFailed = 1, kExitUsage = 2, kExitFile = 3 };

void addOptions(CLI::App &app, SimConfig &c, std::string &dead, std::string &faultSide) {
    app.set_config("--config", "", "read options from an INI file (keys are option names)");
    // A misspelt key in the file must not be ignored silently.
    app.allow_config_extras(false);
    app.set_version_flag("--version", std::string("tavms-sim ") + TAVMTL_VERSION);
    app.footer("Exit status: 0 after a clean stop (SIGINT, SIGTERM), 1 a side cannot listen, "
               "2 a wrong command line or INI file, 3 a file to write cannot be created.");
    const CLI::Validator strictIPv4(
        [](std::string &text) { return tavtools::ipv4Problem(text); }, "A.B.C.D");
    app.add_option("--x", c.addressX, "X side's address")
        ->check(strictIPv4)
        ->capture_default_str();
    app.add_option("--y", c.addressY, "Y side's address")
        ->check(strictIPv4)
        ->capture_default_str();
    app.add_option("--port", c.port, "port of both sides")->capture_default_str();
    app.add_option("--dead", dead, "a side that does not listen")
        ->check(CLI::IsMember({"x", "y", "none"}));
    app.add_option("--status-x", c.statusX, "X PC status word")->capture_default_str();
    app.add_option("--status-y", c.statusY, "Y PC status word")->capture_default_str();
    app.add_option("--client-word", c.clientWord, "word at offset 32 of the returned client record")
        ->capture_default_str();
    app.add_option("--tail-word", c.tailWord, "last word of the login answer")
        ->capture_default_str();
    app.add_option("--dir", c.dataDir, "directory of the guest OS images and the log")
        ->check(CLI::ExistingDirectory)
        ->capture_default_str();
    app.add_option("--image", c.image, "image file a backup streams out")->capture_default_str();
    app.add_option("--restore-to", c.restoreTo, "image file a restore writes in")
        ->capture_default_str();
    app.add_option("--log-file", c.logFile, "server log file (default <dir>/server.log)");
    app.add_option("--chunk-size", c.chunkSize, "download chunk size, at most 1048576")
        ->check(CLI::Range(size_t(1), kMaxChunk))
        ->capture_default_str();
    app.add_option("--group", c.groups, "group names that getAllGroups returns");
    addFaultOption(app, c.faults, "--fail", Fault::kFail,
                   "CMD:CODE  answer CMD with errorCode CODE");
    addFaultOption(app, c.faults, "--delay", Fault::kDelay, "CMD:MS  wait MS before answering CMD");
    addFaultOption(app, c.faults, "--stall", Fault::kStall, "CMD  never answer CMD");
    addFaultOption(app, c.faults, "--close-mid", Fault::kCloseMid,
                   "CMD  send half of the answer to CMD, then close");
    addFaultOption(app, c.faults, "--bad-size", Fault::kBadSize,
                   "CMD  answer CMD with a body one byte too long");
    app.add_option("--fault-side", faultSide, "side whose answers the faults touch")
        ->check(CLI::IsMember({"x", "y", "both"}));
    app.add_option("--pieces", c.pieceSize, "send every answer in pieces of this many bytes");
    app.add_option("--piece-delay", c.pieceDelayMs, "milliseconds before each piece");
    app.add_flag("--quiet,-q", c.quiet, "log to the log file only");
    app.add_option("--pcap", c.pcapFile,
                   "write every connection to this pcap file, for Wireshark or tshark");
}

} // namespace

int main(int argc, char **argv) {
    CLI::App app{"tavms-sim: simulator of the management server pair"};
    SimConfig config;
    std::string dead = "none";
    std::string faultSide = "both";
    addOptions(app, config, dead, faultSide);
    tavtools::addReferenceOptions(app);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        app.exit(e);
        return kExitUsage;
    }
    config.serve = dead == "x" ? kSideY : dead == "y" ? kSideX : kBothSides;
    config.faultSides = sideMask(faultSide);

    try {
        Simulator simulator(config);
        asio::io_context signals;
        asio::signal_set set(signals, SIGINT, SIGTERM);
        set.async_wait([&](std::error_code, int number) {
            simulator.log().line("signal %d: stopping", number);
        });
        simulator.start();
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
