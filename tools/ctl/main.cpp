// tavmsctl: every call of libTavMtlComm from the command line. Each
// invocation connects, runs one subcommand (or a session of several) and
// disconnects.
#include <CLI/CLI.hpp>

#include <stdio.h>

#include <algorithm>
#include <sstream>
#include <vector>

#include "cli_reference.h"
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

// One command of a session script, parsed and checked before any runs.
struct ScriptLine {
    int number;
    std::string text;
    Action action;
};

struct SessionOptions {
    std::string file;  // empty: stdin
    bool keepGoing = false;
};

bool readScript(const std::string &path, std::string &script, std::string &error) {
    Bytes bytes;
    bool ok = path.empty() ? readStream(stdin, "stdin", bytes, error)
                           : readFile(path, bytes, error);
    script.assign(bytes.begin(), bytes.end());
    return ok;
}

// The line without the blanks around it (a CR of a Windows file
// included); empty for a blank line or a comment.
std::string commandText(const std::string &line) {
    size_t start = line.find_first_not_of(" \t\r");
    if (start == std::string::npos || line[start] == '#') {
        return "";
    }
    return line.substr(start, line.find_last_not_of(" \t\r") + 1 - start);
}

// Why a line cannot run: it does not parse, or the command's own checks
// refuse it. Empty when it can.
Refusal lineProblem(const std::string &text, const PendingFiles &pending, Action &action) {
    std::string error;
    if (!parseLine(text, action, error)) {
        return {"usage", error, kExitUsage};
    }
    return action.check ? action.check(pending) : Refusal{};
}

// Parses and checks every line of the script, reporting each bad one, so
// that a script either runs from its first line or sends nothing at all.
// Returns the status of the first bad line, or 0 with `lines` filled.
int prepareScript(const Output &output, const std::string &script,
                  std::vector<ScriptLine> &lines) {
    std::istringstream in(script);
    std::string line;
    int status = kExitOk;
    PendingFiles pending;
    for (int number = 1; std::getline(in, line); ++number) {
        std::string text = commandText(line);
        if (text.empty()) {
            continue;
        }
        ScriptLine parsed{number, text, Action{}};
        Refusal refusal = lineProblem(text, pending, parsed.action);
        if (refusal) {
            problem(output, refusal.kind,
                    "session line " + std::to_string(number) + ": '" + text + "': " +
                        refusal.message,
                    refusal.status);
            status = status != kExitOk ? status : refusal.status;
            continue;
        }
        pending.add(parsed.action.writes);
        lines.push_back(std::move(parsed));
    }
    return status;
}

// Runs the checked lines on the session's one connection. Stops at the
// first failure unless asked to keep going; then the highest status of
// all lines counts. An interrupt always stops.
int runScript(Session &session, const std::vector<ScriptLine> &lines, bool keepGoing) {
    int worst = kExitOk;
    for (const ScriptLine &line : lines) {
        if (!session.output().json) {
            // Each command's report under a line that names it.
            printf("== line %d: %s\n", line.number, line.text.c_str());
            fflush(stdout);
        }
        session.output().command = line.action.command;
        int status = line.action.work(session);
        worst = std::max(worst, status);
        if (status == kExitInterrupted || (status != kExitOk && !keepGoing)) {
            return status;
        }
    }
    return worst;
}

int runSession(Session &session, const SessionOptions &options) {
    session.output().command = "session";
    std::string script, error;
    if (!readScript(options.file, script, error)) {
        return problem(session.output(), "file", error, kExitFile);
    }
    std::vector<ScriptLine> lines;
    int status = prepareScript(session.output(), script, lines);
    return status != kExitOk ? status : runScript(session, lines, options.keepGoing);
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
               "registration) failed, 2 a wrong command line or session script (nothing was "
               "sent), 3 a file could not be read or written, 4 no rights to change the event "
               "source's registration (run as an administrator), 130 interrupted (a running "
               "transfer was cancelled first).");
    Options options;
    addConnectionOptions(app, options);
    Action action;
    addCommands(app, action);
    addEventLogCommand(app, action);
    SessionOptions script;
    CLI::App *session = app.add_subcommand(
        "session", "run subcommands from a file (or stdin), one a line, on one connection; "
                   "every line is checked before the first one runs");
    session->add_option("--file,-f", script.file, "the file of subcommands (default: stdin)")
        ->check(CLI::ExistingFile);
    session->add_flag("--keep-going,-k", script.keepGoing,
                      "run every line even after one fails; exit with the highest status");
    session->callback([&action, &script] {
        action = Action{"session", [&script](Session &s) { return runSession(s, script); }};
    });
    tavtools::addReferenceOptions(app, {{"--mode", "0/0 1/0 1/1 1/2 1/3"}});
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
    int status = perform(action, connection);
    int closed = connection.close();
    return status != kExitOk ? status : closed;
}
