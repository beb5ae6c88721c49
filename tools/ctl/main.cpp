// tavmsctl: every call of libTavMtlComm from the command line. Each
// invocation connects, runs one subcommand (or a session of several) and
// disconnects.
#include <CLI/CLI.hpp>

#include <fstream>
#include <iostream>

#include "commands.h"
#include "eventlog.h"
#include "output.h"
#include "tool_platform.h"

using namespace tavctl;

namespace {

std::string versionText() {
    return std::string("tavmsctl ") + TAVMTL_VERSION + " (built with libTavMtlComm " +
           TAVMTL_VERSION + ")";
}

// Parses one line of a session; false with the message in `error`.
bool parseLine(const std::string &line, Action &action, std::string &error) {
    CLI::App lineApp{"session command"};
    addCommands(lineApp, action);
    lineApp.require_subcommand(1);
    try {
        lineApp.parse(line, false);
    } catch (const CLI::ParseError &e) {
        error = explainParseError(lineApp, e);
        return false;
    }
    return true;
}

// Runs one subcommand per line on the session's one connection; stops at
// the first that fails.
int runSession(Session &session, const std::string &path) {
    std::ifstream file;
    if (!path.empty()) {
        file.open(path);
        if (!file) {
            return problem(session.output(), "file", path + ": cannot open", kExitFile);
        }
    }
    std::istream &in = path.empty() ? std::cin : file;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        size_t start = line.find_first_not_of(" \t\r");
        if (start == std::string::npos || line[start] == '#') {
            continue;
        }
        Action action;
        std::string error;
        if (!parseLine(line.substr(start), action, error)) {
            session.output().command = "session";
            return problem(session.output(), "usage",
                           "session line " + std::to_string(number) + ": '" + line + "': " + error,
                           kExitUsage);
        }
        session.output().command = action.command;
        int status = action.work(session);
        if (status != kExitOk) {
            return status;
        }
    }
    return kExitOk;
}

// A refused command line may stop the parser before it has seen --json,
// so the words themselves are asked.
bool askedForJson(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--json") {
            return true;
        }
    }
    return false;
}

int usageError(CLI::App &app, bool json, const std::string &message) {
    Output output;
    output.json = json;
    output.command = refusedCommand(app);
    return problem(output, "usage", message, kExitUsage);
}

} // namespace

int main(int argc, char **argv) {
    tavtools::installInterruptHandler();
    CLI::App app{"tavmsctl: operate the management server pair through libTavMtlComm"};
    app.fallthrough();
    app.set_version_flag("--version", versionText());
    app.footer("Exit status: 0 success, 1 a library call (or a change of the event source's "
               "registration) failed, 2 a wrong command line (nothing was sent), 3 a file could "
               "not be read or written, 4 no rights to change the event source's registration "
               "(run as an administrator), 130 interrupted (a running transfer was cancelled "
               "first).");
    Options options;
    addConnectionOptions(app, options);
    Action action;
    addCommands(app, action);
    addEventLogCommand(app, action);
    std::string script;
    CLI::App *session = app.add_subcommand(
        "session", "run subcommands from a file (or stdin), one a line, on one connection");
    session->add_option("--file,-f", script, "the file of subcommands (default: stdin)");
    session->callback([&action, &script] {
        action = Action{"session", [&script](Session &s) { return runSession(s, script); }};
    });
    app.require_subcommand(1);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        return usageError(app, askedForJson(argc, argv), explainParseError(app, e));
    }
    std::string wrong = checkConnectionOptions(options);
    if (!wrong.empty()) {
        return usageError(app, options.json, wrong);
    }

    Session connection(options);
    connection.output().command = action.command;
    int status = action.work(connection);
    int closed = connection.close();
    return status != kExitOk ? status : closed;
}
