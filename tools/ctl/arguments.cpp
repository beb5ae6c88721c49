#include "arguments.h"

#include <stdio.h>

#include <random>

#include "cli_checks.h"
#include "ipv4.h"
#include "usage.h"

namespace tavctl {

uint32_t addressValue(const std::string &text) {
    // Read by the same parser that checked it.
    uint32_t value = 0;
    tavtools::parseIPv4(text, value);
    return value;
}

bool parseGuid(const std::string &text, _GUID &g) {
    // %x stores a whole unsigned int, so the fields are read into temporaries and narrowed
    // afterwards; g stays untouched on failure.
    unsigned d1, d2, d3, b[8];
    int n = sscanf(text.c_str(), "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &d1, &d2, &d3,
                   &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], &b[7]);
    // The widths in the format are upper limits and sscanf ignores text after the last field, so
    // the count alone is not enough: 32 digits and 4 hyphens make 36 characters.
    if (n != 11 || text.size() != 36) {
        return false;
    }
    g.Data1 = d1;
    g.Data2 = (unsigned short)d2;
    g.Data3 = (unsigned short)d3;
    for (int i = 0; i < 8; ++i) {
        g.Data4[i] = (unsigned char)b[i];
    }
    return true;
}

_GUID randomGuid() {
    std::random_device random;
    _GUID g;
    unsigned char *bytes = reinterpret_cast<unsigned char *>(&g);
    for (size_t i = 0; i < sizeof g; ++i) {
        // Each call yields an unsigned int, of which the low byte is kept.
        bytes[i] = (unsigned char)random();
    }
    return g;
}

std::string guidText(const _GUID &g) {
    char text[40];
    // The cast matches %x whatever integer type Data1 has; the 36 characters and their terminator
    // fit in the 40 bytes.
    snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
             unsigned(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2],
             g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

bool parseMode(const std::string &text, unsigned char &connectType,
               unsigned char &maintenanceType) {
    // The length is tested first, so the three indexes are in range. "1/2" gives 1 and 2; a
    // refused text leaves both outputs unchanged.
    if (text.size() != 3 || text[1] != '/' || text[0] < '0' || text[0] > '1' || text[2] < '0' ||
        text[2] > '3') {
        return false;
    }
    connectType = (unsigned char)(text[0] - '0');
    maintenanceType = (unsigned char)(text[2] - '0');
    return true;
}

namespace {

CLI::Validator modeCheck() {
    // CLI11 takes an empty string as acceptance and any other as the error message.
    return CLI::Validator(
        [](std::string &text) {
            unsigned char c, m;
            return parseMode(text, c, m) ? std::string()
                                         : "'" + text + "' is not C/M with C 0 or 1 and M 0 to 3";
        },
        "C/M");
}

CLI::Validator guidCheck() {
    return CLI::Validator(
        [](std::string &text) {
            _GUID g;
            return parseGuid(text, g) ? std::string()
                                      : "'" + text + "' is not a GUID of the form "
                                                     "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx";
        },
        "GUID");
}

// A side given more than once takes the last address given; without the
// option, the environment variable names it, as PGHOST does for psql.
void addSideOption(CLI::App &app, const char *name, const char *variable, std::string &address,
                   const char *help) {
    app.add_option(name, address, help)
        ->check(tavtools::strictIPv4())
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
        ->envname(variable)
        ->capture_default_str();
}

void addLoginOptions(CLI::App &app, Options &o) {
    app.add_option("--mode", o.mode,
                   "connectType/maintenanceType: 0/0 both sides, 1/0 X alone, 1/1 Y alone, "
                   "1/2 the side that answers first, 1/3 as 0/0")
        ->check(modeCheck())
        ->envname("TAVMS_MODE")
        ->capture_default_str();
    app.add_option("--req-connect-type", o.reqConnectType, "passed to the server at login")
        ->check(wholeNumber(1, 2))
        ->capture_default_str();
    app.add_option("--timeouts", o.timeouts,
                   "deadlines in seconds: send,recv,dividedSend,dividedRecv (or one for all)")
        ->delimiter(',')
        ->allow_extra_args(false)
        ->check(wholeNumber(1, 86400))
        ->envname("TAVMS_TIMEOUTS")
        ->capture_default_str();
    app.add_option("--account-file", o.accountFile,
                   "the 534-byte account to log in with (default: the text \"tavmsctl\")")
        ->check(existingFile());
    app.add_option("--client-guid", o.clientGuid,
                   "this client's GUID, as xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx (default: random)")
        ->check(guidCheck());
}

void addOutputOptions(CLI::App &app, Options &o) {
    app.add_flag("--json", o.json, "print one JSON object per command on stdout");
    app.add_flag("--dump", o.dump, "show whole records as hex dumps in text output");
    app.add_flag("--quiet,-q", o.quiet,
                 "print nothing on success in text output, and no progress; errors still show");
    app.add_flag("--verbose,-v", o.verbose, "say on stderr what is done: sides tried, side "
                                            "chosen, files written");
    app.add_option("--progress", o.progress,
                   "progress of transfers on stderr: auto (a bar on a terminal, else nothing), "
                   "bar, plain (a line at every tenth) or none")
        ->check(tavtools::oneOf({"auto", "bar", "plain", "none"}))
        ->capture_default_str();
}

} // namespace

void addConnectionOptions(CLI::App &app, Options &o) {
    addSideOption(app, "--x", "TAVMS_X", o.x, "the X side's IPv4 address");
    addSideOption(app, "--y", "TAVMS_Y", o.y, "the Y side's IPv4 address");
    addLoginOptions(app, o);
    addOutputOptions(app, o);
}

std::string checkConnectionOptions(const Options &o) {
    if (o.quiet && o.verbose) {
        return "--quiet and --verbose: give one or the other";
    }
    if (o.x == o.y) {
        return "--x and --y: the two sides need different addresses (both are " + o.x + ")";
    }
    if (o.timeouts.size() != 1 && o.timeouts.size() != 4) {
        return "--timeouts: give one deadline for all or four (send,recv,dividedSend,dividedRecv)";
    }
    return "";
}

} // namespace tavctl
