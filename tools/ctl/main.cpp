// tavmsctl: every call of libTavMtlComm from the command line. Each
// invocation connects, runs one subcommand (or a session of several) and
// disconnects.
#include <CLI/CLI.hpp>

#include <fstream>
#include <iostream>

#include "commands.h"
#include "output.h"

using namespace tavctl;

namespace {

void addConnectionOptions(CLI::App &app, Options &o) {
    app.add_option("--x", o.x, "X side's IPv4 address")->capture_default_str();
    app.add_option("--y", o.y, "Y side's IPv4 address")->capture_default_str();
    app.add_option("--mode", o.mode, "connectType/maintenanceType")->capture_default_str();
    app.add_option("--req-connect-type", o.reqConnectType, "1 or 2")->capture_default_str();
    app.add_option("--timeouts", o.timeouts,
                   "deadlines in seconds: send,recv,dividedSend,dividedRecv (or one for all)")
        ->capture_default_str();
    app.add_option("--account-file", o.accountFile, "the 534-byte account to log in with");
    app.add_option("--client-guid", o.clientGuid, "this client's GUID (default: a random one)");
    app.add_flag("--json", o.json, "print machine-readable results");
    app.add_option("--progress", o.progress, "progress display of transfers")
        ->check(CLI::IsMember({"auto", "bar", "plain", "none"}))
        ->capture_default_str();
}

// Runs one subcommand per line on the session's one connection; stops at
// the first that fails.
int runSession(Session &session, const std::string &path) {
    std::ifstream file;
    if (!path.empty()) {
        file.open(path);
        if (!file) {
            return problem(session.json(), path + ": cannot open", kExitFile);
        }
    }
    std::istream &in = path.empty() ? std::cin : file;
    std::string line;
    while (std::getline(in, line)) {
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') {
            continue;
        }
        CLI::App lineApp{"session command"};
        Action action;
        addCommands(lineApp, action);
        lineApp.require_subcommand(1);
        try {
            lineApp.parse(line.substr(start), false);
        } catch (const CLI::ParseError &e) {
            return problem(session.json(), "session: '" + line + "': " + e.what(), kExitUsage);
        }
        int status = action(session);
        if (status != kExitOk) {
            return status;
        }
    }
    return kExitOk;
}

} // namespace

int main(int argc, char **argv) {
    CLI::App app{"tavmsctl: operate the management server pair through libTavMtlComm"};
    app.fallthrough();
    Options options;
    addConnectionOptions(app, options);
    Action action;
    addCommands(app, action);
    std::string script;
    CLI::App *session = app.add_subcommand(
        "session", "run subcommands from a file (or stdin), one a line, on one connection");
    session->add_option("--file,-f", script, "the file of subcommands");
    bool runScript = false;
    session->callback([&runScript] { runScript = true; });
    app.require_subcommand(1);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        int rc = app.exit(e);
        return rc == 0 ? kExitOk : kExitUsage;
    }

    Session connection(options);
    int status = runScript ? runSession(connection, script) : action(connection);
    int closed = connection.close();
    return status != kExitOk ? status : closed;
}
