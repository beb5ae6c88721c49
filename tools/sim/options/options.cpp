/*
 * Declares tavms-sim's options on a CLI11 app and turns what they give into a SimConfig. Most
 * options write straight into the configuration during the parse; those that need translating, or
 * checking against one another, wait in ExtraOptions. readCommandLine sets the order: register,
 * parse, check the combinations, apply the extras, so that applyExtras works on texts that have
 * passed their options' own checks.
 */
#include "options/options.h"

#include <CLI/CLI.hpp>

#include <stdint.h>
#include <stdio.h>

#include <regex>
#include <string>
#include <vector>

#include "base/number.h"
#include "cli_checks.h"
#include "cli_parse.h"
#include "cli_reference.h"

namespace tavsim {

namespace {

// The callback keeps a reference to `faults`, so the list must outlive the parse. Each use of the
// option takes one value, as extra arguments are off, and repeating it adds another fault; a text
// that parseFault refuses ends the parse with an error naming the option.
void addFaultOption(CLI::App &app, std::vector<Fault> &faults, const char *name,
                    Fault::Kind kind, const char *help) {
    const std::string option = name;
    app.add_option_function<std::vector<std::string>>(
           name,
           [&faults, kind, option](const std::vector<std::string> &texts) {
               for (const std::string &text : texts) {
                   Fault f;
                   std::string error;
                   if (!parseFault(kind, text, f, error)) {
                       throw CLI::ValidationError(option + ": " + error);
                   }
                   faults.push_back(f);
               }
           },
           help)
        ->type_name("CMD")
        ->allow_extra_args(false);
}

// A whole-number option, read as parseNumber reads (decimal, or hex after
// 0x) and refused outside [min, max] with a message naming the option.
template <typename T>
CLI::Option *addNumber(CLI::App &app, const std::string &name, T &target, uint64_t min,
                       uint64_t max, const std::string &help) {
    // The value is taken as text so that parseNumber, not CLI11's own conversion, decides what a
    // number is. The default for --help is read from `target` here, so `target` must hold it
    // before the option is added.
    return app
        .add_option_function<std::string>(
            name,
            [&target, name, min, max](const std::string &text) {
                uint64_t value = 0;
                if (!parseNumber(text, min, max, value)) {
                    throw CLI::ValidationError(name + ": '" + text + "' is not a number from " +
                                               std::to_string(min) + " to " +
                                               std::to_string(max));
                }
                // The range check makes this narrowing lossless only while `max` fits T: with a
                // 16-bit T and a `max` of 65535, 65536 is refused instead of becoming 0.
                target = T(value);
            },
            help)
        ->type_name("N")
        ->default_str(std::to_string(target));
}

// A 32-bit word of the login answer; status words are shown in hex, as
// their bits are what matters.
CLI::Option *addWord(CLI::App &app, const std::string &name, uint32_t &target,
                     const std::string &help) {
    // addNumber has already set N and a decimal default; a later call on the returned option
    // replaces them, which is also how the status words get their hex default.
    return addNumber(app, name, target, 0, UINT32_MAX, help)->type_name("WORD");
}

// CLI11 takes an empty string as acceptance and any other as the error message. The length is
// counted in bytes, so a UTF-8 name with accented letters reaches the limit before its letter
// count does.
CLI::Validator shortGroupName() {
    return CLI::Validator(
        [](std::string &text) {
            return text.size() <= kMaxGroupName
                       ? std::string()
                       : "'" + text + "' is longer than the " +
                             std::to_string(kMaxGroupName) + " bytes a group record holds";
        },
        "NAME");
}

// Any text but x or y gives both sides; refusing other words is left to the check on --fault-side.
int sideMask(const std::string &text) {
    return text == "x" ? kSideX : text == "y" ? kSideY : kBothSides;
}

// `dead` stays a text of its own because the configuration holds the opposite, the sides that do
// listen; applyExtras turns it round.
void addPlaceOptions(CLI::App &app, SimConfig &c, std::string &dead) {
    app.add_option("--x", c.addressX, "X side's address")
        ->check(tavtools::strictIPv4())
        ->capture_default_str();
    app.add_option("--y", c.addressY, "Y side's address")
        ->check(tavtools::strictIPv4())
        ->capture_default_str();
    addNumber(app, "--port", c.port, 1, 65535, "port of both sides");
    app.add_option("--dead", dead, "a side that does not listen")
        ->check(tavtools::oneOf({"x", "y", "none"}));
}

void addAnswerOptions(CLI::App &app, SimConfig &c) {
    addWord(app, "--status-x", c.statusX, "X PC status word")->default_str(hexText(c.statusX));
    addWord(app, "--status-y", c.statusY, "Y PC status word")->default_str(hexText(c.statusY));
    addWord(app, "--client-word", c.clientWord, "word at offset 32 of the returned client record");
    addWord(app, "--tail-word", c.tailWord, "last word of the login answer");
    app.add_option("--group", c.groups, "group names that getAllGroups returns")
        ->check(shortGroupName());
}

void addFileOptions(CLI::App &app, SimConfig &c) {
    app.add_option("--dir", c.dataDir, "directory of the guest OS images and the log")
        ->capture_default_str();
    app.add_option("--image", c.image, "image file a backup streams out")->capture_default_str();
    app.add_option("--restore-to", c.restoreTo, "image file a restore writes in")
        ->capture_default_str();
    app.add_option("--log-file", c.logFile, "server log file (default <dir>/server.log)");
    app.add_option("--pcap", c.pcapFile,
                   "write every connection to this pcap file, for Wireshark or tshark");
    addNumber(app, "--chunk-size", c.chunkSize, 1, kMaxChunk, "download chunk size in bytes");
    app.add_option("--replay", c.replayFile,
                   "answer with the answers recorded in this pcap or pcapng capture, "
                   "the Nth request of a command on a side with the Nth recorded answer to it");
    app.add_option("--replay-x", c.replayX,
                   "the capture's X side server address (default: --x if the capture has it, "
                   "else the first server in it)")
        ->check(tavtools::strictIPv4());
}

// The five fault options append to one list, and the single --fault-side covers them all, wherever
// it stands on the command line: it is applied after the parse.
void addFaultOptions(CLI::App &app, SimConfig &c, std::string &faultSide) {
    addFaultOption(app, c.faults, "--fail", Fault::kFail,
                   "CMD:CODE  answer CMD with errorCode CODE");
    addFaultOption(app, c.faults, "--delay", Fault::kDelay, "CMD:MS  wait MS before answering CMD");
    addFaultOption(app, c.faults, "--stall", Fault::kStall, "CMD  never answer CMD");
    addFaultOption(app, c.faults, "--close-mid", Fault::kCloseMid,
                   "CMD  send half of the answer to CMD, then close");
    addFaultOption(app, c.faults, "--bad-size", Fault::kBadSize,
                   "CMD  answer CMD with a body one byte too long");
    app.add_option("--fault-side", faultSide, "side whose answers the faults touch")
        ->check(tavtools::oneOf({"x", "y", "both"}));
    addNumber(app, "--pieces", c.pieceSize, 0, SIZE_MAX,
              "send every answer in pieces of this many bytes (0: whole)");
    addNumber(app, "--piece-delay", c.pieceDelayMs, 0, kMaxDelayMs,
              "milliseconds before each piece");
}

// ADDRESS:PORT, the address a strict dotted quad and the port a number
// from 0 (the system picks one) to 65535.
CLI::Validator controlEndpoint() {
    return CLI::Validator(
        [](std::string &text) {
            const size_t colon = text.rfind(':');
            if (colon == std::string::npos) {
                return "'" + text + "' is not ADDRESS:PORT";
            }
            const std::string problem = tavtools::ipv4Problem(text.substr(0, colon));
            uint64_t port = 0;
            if (!problem.empty()) {
                return problem;
            }
            return parseNumber(text.substr(colon + 1), 0, 65535, port)
                       ? std::string()
                       : "'" + text.substr(colon + 1) + "' is not a port from 0 to 65535";
        },
        "ADDRESS:PORT");
}

// `control` and `anyAddress` are only collected here; combinationProblem judges them together once
// both are known. --scenario has no such tie and works without --control.
void addControlOptions(CLI::App &app, std::string &control, bool &anyAddress,
                       bool &crossOrigin, std::string &scenario) {
    app.add_option("--control", control,
                   "serve the control API (HTTP, JSON) on ADDRESS:PORT; a loopback "
                   "address (127.x.x.x) unless --control-any-address")
        ->check(controlEndpoint());
    app.add_flag("--control-any-address", anyAddress,
                 "let --control listen on an address other than loopback: anyone who "
                 "reaches it can change the pair");
    app.add_flag("--control-cross-origin", crossOrigin,
                 "serve requests that web pages of other origins make (a browser's Origin "
                 "header); refused without, since any page opened could change the pair");
    app.add_option("--scenario", scenario,
                   "JSON file of steps taken after a time or at a request (see docs/simulator.md)");
}

// CLI11's own messages for the few mistakes no option's check sees,
// reworded as sentences that start with what they are about.
std::string plainMessage(const std::string &message) {
    // Built once, on the first call. The patterns follow CLI11's wording, so a message worded
    // differently passes through unchanged. For example, "--port: 1 required N missing" matches
    // the first pattern, $1 is "--port", and the result is "--port: a value is missing".
    static const struct {
        std::regex pattern;
        const char *replacement;
    } rewrites[] = {
        {std::regex("^(\\S+): \\d+ required .* missing$"), "$1: a value is missing"},
        {std::regex("^(\\S+): At Most \\d+ required but received \\d+$"),
         "$1: given more than once"},
        {std::regex("^Could not convert: (\\S+) = (.*)$"), "$1: '$2' is not a value it takes"},
        {std::regex("^(.*) was not readable \\(missing\\?\\)$"),
         "--config $1: cannot read the file"},
        {std::regex("^INI was not able to parse (.*)$"),
         "--config: '$1' is no option of tavms-sim, or no line of KEY = VALUE"},
        {std::regex("^The following arguments? (?:was|were) not expected: (.*)$"),
         "not an option or value of tavms-sim: $1"},
    };
    for (const auto &rewrite : rewrites) {
        if (std::regex_match(message, rewrite.pattern)) {
            return std::regex_replace(message, rewrite.pattern, rewrite.replacement);
        }
    }
    return message;
}

// CLI11 prints this text as it is, so the line end belongs to it.
std::string failureMessage(const CLI::App *, const CLI::Error &e) {
    return "tavms-sim: " + plainMessage(e.what()) + " (tavms-sim --help lists the options)\n";
}


// What the options give that is not yet in the configuration's terms.
struct ExtraOptions {
    std::string dead = "none";
    std::string faultSide = "both";
    std::string control;
    bool controlAnyAddress = false;
    bool controlCrossOrigin = false;
};


// The app keeps references into `c` and `extra`, so both must outlive the parse, and `c` must
// already hold the defaults, which the help texts read here.
void addOptions(CLI::App &app, SimConfig &c, ExtraOptions &extra) {
    app.set_config("--config", "", "read options from an INI file (keys are option names)");
    // A misspelt key in the file must not be ignored silently.
    app.allow_config_extras(false);
    app.set_version_flag("--version", std::string("tavms-sim ") + TAVMTL_VERSION);
    app.footer("Numbers are decimal, or hex after 0x. Exit status: 0 after a clean stop "
               "(SIGINT, SIGTERM), 1 a side or the control API cannot listen, 2 a wrong "
               "command line or INI file, 3 a file or folder it was told to use (the INI file "
               "included) cannot be used.");
    app.failure_message(failureMessage);
    addPlaceOptions(app, c, extra.dead);
    addAnswerOptions(app, c);
    addFileOptions(app, c);
    addFaultOptions(app, c, extra.faultSide);
    addControlOptions(app, extra.control, extra.controlAnyAddress, c.controlCrossOrigin,
                      c.scenarioFile);
    app.add_flag("--quiet,-q", c.quiet, "log to the log file only");
}

// What the options' own checks cannot see: how they go together.
std::string combinationProblem(const SimConfig &c, const ExtraOptions &extra) {
    // Both sides share one port, so only the address tells their listeners apart. The rule holds
    // even when --dead leaves one side out.
    if (c.addressX == c.addressY) {
        return "--x and --y: both sides are at " + c.addressX +
               "; give each side its own address";
    }
    if (extra.controlAnyAddress && extra.control.empty()) {
        return "--control-any-address: there is no --control to allow it for";
    }
    if (c.controlCrossOrigin && extra.control.empty()) {
        return "--control-cross-origin: there is no --control to allow it for";
    }
    const std::string address = extra.control.substr(0, extra.control.rfind(':'));
    if (!extra.control.empty() && !extra.controlAnyAddress && address.compare(0, 4, "127.") != 0) {
        return "--control " + extra.control + ": " + address +
               " is no loopback address; add --control-any-address to serve the control "
               "API there";
    }
    return "";
}

void applyExtras(const ExtraOptions &extra, SimConfig &config) {
    const std::string &dead = extra.dead;
    // The choice is inverted: a dead X leaves Y to serve, and "none" matches neither letter, so
    // both serve.
    config.serve = dead == "x" ? kSideY : dead == "y" ? kSideX : kBothSides;
    config.faultSides = sideMask(extra.faultSide);
    if (!extra.control.empty()) {
        const size_t colon = extra.control.rfind(':');
        uint64_t port = 0;
        // The result can be ignored because controlEndpoint accepted the same text with the same
        // bounds; a change to the range there must be made here too.
        parseNumber(extra.control.substr(colon + 1), 0, 65535, port);
        config.controlAddress = extra.control.substr(0, colon);
        // Port 0 asks the system for one; the log says which.
        config.controlPort = port ? uint16_t(port) : 0;
        // Wanting the API needs a flag of its own, since port 0 is a valid request and cannot also
        // mean that there is no API.
        config.controlWanted = true;
    }
}
} // namespace

// Options write into `config` as they are parsed, so when a status comes back it may be partly
// filled and is not fit to start from.
std::optional<int> readCommandLine(int argc, char **argv, SimConfig &config) {
    CLI::App app{"tavms-sim: simulator of the management server pair"};
    ExtraOptions extra;
    addOptions(app, config, extra);
    tavtools::addReferenceOptions(app);
    // An INI file that cannot be read is a file it cannot use, as an
    // unreadable --scenario is.
    auto refused = [&](const CLI::ParseError &e) {
        // app.exit is called to print the message; the status it returns is dropped for the
        // simulator's own. A CLI::FileError, as for an INI file that cannot be read, gives 3, and
        // other mistakes give 2.
        app.exit(e);
        return dynamic_cast<const CLI::FileError *>(&e) ? kExitFile : kExitUsage;
    };
    if (std::optional<int> status = tavtools::parseOrExit(app, argc, argv, refused)) {
        return status;
    }
    const std::string problem = combinationProblem(config, extra);
    if (!problem.empty()) {
        // This problem is found after CLI11 has finished, so failureMessage does not see it and
        // the program's name is added by hand.
        fprintf(stderr, "tavms-sim: %s\n", problem.c_str());
        return int(kExitUsage);
    }
    // The path alone cannot tell a named image from the default. Simulator::Impl::checkImage needs
    // the difference: a missing named image stops the start, a missing default one is only logged.
    config.imageNamed = app.count("--image") > 0;
    applyExtras(extra, config);
    return std::nullopt;
}

} // namespace tavsim
