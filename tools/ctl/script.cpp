#include "script.h"

#include <ctype.h>
#include <stdio.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <vector>

#include "cli.h"
#include "input.h"
#include "streams.h"
#include "usage.h"

namespace tavctl {

namespace {

// The quote that opens a word of `line` and is never closed, or 0. A word
// is quoted when it starts with ', " or `, as the parser splits lines; a
// quote after a backslash does not close it.
char unclosedQuote(const std::string &line) {
    const std::string quotes = "'\"`";
    for (size_t at = 0; at < line.size();) {
        if (isspace(static_cast<unsigned char>(line[at]))) {
            ++at;
        } else if (quotes.find(line[at]) != std::string::npos) {
            size_t end = line.find(line[at], at + 1);
            while (end != std::string::npos && line[end - 1] == '\\') {
                end = line.find(line[at], end + 1);
            }
            if (end == std::string::npos) {
                return line[at];
            }
            at = end + 1;
        } else {
            while (at < line.size() && !isspace(static_cast<unsigned char>(line[at]))) ++at;
        }
    }
    return 0;
}

// Parses one line of a session; false with the message in `error`.
bool parseLine(const std::string &line, Action &action, std::string &error) {
    if (char quote = unclosedQuote(line)) {
        error = std::string("a ") + quote + " that is never closed";
        return false;
    }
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

// A line or a message quoted in a refusal is cut to a length a terminal
// shows: a line of megabytes is no more use on the screen than its start.
constexpr size_t kMostLine = 80;
constexpr size_t kMostMessage = 400;

std::string shortened(const std::string &text, size_t most) {
    return text.size() <= most ? text
                               : text.substr(0, most) + "... (" + std::to_string(text.size()) +
                                     " bytes)";
}

std::string quotedLine(const std::string &text) {
    return text.size() <= kMostLine ? "'" + text + "'"
                                    : "'" + text.substr(0, kMostLine) + "...' (" +
                                          std::to_string(text.size()) + " bytes)";
}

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
int prepareScript(const Output &output, const std::string &script, bool scriptOnStdin,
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
        if (!refusal && scriptOnStdin && parsed.action.reads == kStandardStream) {
            refusal = {"usage",
                       "--in -: stdin holds the script itself; give the script with --file",
                       kExitUsage};
        }
        if (refusal) {
            problem(output, refusal.kind,
                    "session line " + std::to_string(number) + ": " + quotedLine(text) + ": " +
                        shortened(refusal.message, kMostMessage),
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
        session.output().command = line.action.command;
        directReports(line.action, session.output());
        if (!session.output().json && !session.output().quiet) {
            // Each command's report under a line that names it.
            writeReport(session.output(),
                        "== line " + std::to_string(line.number) + ": " + line.text + "\n");
        }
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
    int status = prepareScript(session.output(), script, options.file.empty(), lines);
    return status != kExitOk ? status : runScript(session, lines, options.keepGoing);
}

} // namespace

void addSessionCommand(CLI::App &app, Action &action) {
    auto script = std::make_shared<SessionOptions>();
    CLI::App *session = app.add_subcommand(
        "session", "run subcommands from a file (or stdin), one a line, on one connection; "
                   "every line is checked before the first one runs");
    session->add_option("--file,-f", script->file, "the file of subcommands (default: stdin)")
        ->check(CLI::ExistingFile);
    session->add_flag("--keep-going,-k", script->keepGoing,
                      "run every line even after one fails; exit with the highest status");
    session->callback([&action, script] {
        action = Action{"session", [script](Session &s) { return runSession(s, *script); }};
    });
}

} // namespace tavctl
