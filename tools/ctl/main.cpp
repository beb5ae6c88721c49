// tavmsctl: every call of libTavMtlComm from the command line. Each
// invocation connects, runs one subcommand (or a session of several) and
// disconnects.
#include <CLI/CLI.hpp>

#include <optional>
#include <string>

#include "arguments.h"
#include "cli.h"
#include "cli_parse.h"
#include "cli_reference.h"
#include "eventlog.h"
#include "report.h"
#include "script.h"
#include "streams.h"
#include "tool_platform.h"
#include "tool_session.h"
#include "usage.h"

using namespace tavctl;

namespace {

std::string versionText() {
    return std::string("tavmsctl ") + TAVMTL_VERSION + " (built with libTavMtlComm " +
           TAVMTL_VERSION + ")";
}

// A refused command line may stop the parser before it has seen --json,
// so the words themselves are asked.
bool askedForJson(int argc, char **argv) {
    // Starts at 1 because argv[0] is the program's name. Only the exact word counts, wherever it
    // stands, so even a "--json" given as another option's value selects JSON for the error.
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--json") {
            return true;
        }
    }
    return false;
}

// Builds its own Output because no Session exists yet when a command line is refused.
int usageError(CLI::App &app, bool json, const std::string &message) {
    Output output;
    output.json = json;
    output.command = refusedCommand(app);
    return problem(output, "usage", message, kExitUsage);
}

// The subcommand that `words` name ("config get"), or null.
CLI::App *subcommandNamed(CLI::App &app, const std::vector<std::string> &words) {
    CLI::App *found = &app;
    for (const std::string &word : words) {
        std::vector<CLI::App *> matches = found->get_subcommands(
            [&word](CLI::App *sub) { return sub->get_name() == word; });
        if (matches.empty()) {
            return nullptr;
        }
        found = matches[0];
    }
    return found;
}

// What the usage line puts before the subcommand's name: the program and
// the groups that hold it, "tavmsctl config" for "config get".
std::string usagePrefix(const CLI::App &app, const std::vector<std::string> &words) {
    std::string prefix = app.get_name();
    for (size_t i = 0; i + 1 < words.size(); ++i) {
        prefix += " " + words[i];
    }
    return prefix;
}

// `help COMMAND...`: the help of that subcommand, as COMMAND --help
// prints it, without connecting; `help` alone, the tool's own.
int showHelp(CLI::App &app, const std::vector<std::string> &words, Session &s) {
    CLI::App *sub = subcommandNamed(app, words);
    if (!sub) {
        std::string typed;
        for (const std::string &word : words) {
            typed += " " + word;
        }
        return problem(s.output(), "usage",
                       "help: no subcommand '" + typed.substr(1) + "' (tavmsctl --help lists them)",
                       kExitUsage);
    }
    // The tool's help is asked of its formatter: app.help() now gives that
    // of the subcommand chosen, help itself.
    writeOut(words.empty()
                 ? app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal)
                 : sub->help(usagePrefix(app, words)));
    return kExitOk;
}

void addHelpCommand(CLI::App &app, Action &action) {
    auto words = std::make_shared<std::vector<std::string>>();
    CLI::App *help = app.add_subcommand("help", "show the help of a subcommand, as "
                                                "'tavmsctl help config get'");
    help->add_option("command", *words, "the subcommand, in words");
    help->callback([&app, &action, words] {
        action = Action{"help", [&app, words](Session &s) { return showHelp(app, *words, s); }};
    });
}

int run(int argc, char **argv) {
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
    addSessionCommand(app, action);
    addHelpCommand(app, action);
    tavtools::addReferenceOptions(app, {{"--mode", "0/0 1/0 1/1 1/2 1/3"}});
    app.require_subcommand(1);
    auto refused = [&](const CLI::ParseError &e) {
        return usageError(app, askedForJson(argc, argv), explainParseError(app, e));
    };
    if (std::optional<int> status = tavtools::parseOrExit(app, argc, argv, refused)) {
        return *status;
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

} // namespace

int main(int argc, char **argv) {
    tavtools::openClosedStandardStreams();
    tavtools::installInterruptHandler();
    try {
        int status = run(argc, argv);
        // The parser's help and version go through the C++ streams, and
        // stay buffered until here.
        flushOut();
        return status;
    } catch (const StreamFailed &failure) {
        return reportStreamFailure(failure);
    }
}
