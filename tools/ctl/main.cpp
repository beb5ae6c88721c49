// tavmsctl: every call of libTavMtlComm from the command line. Each
// invocation connects, runs one subcommand (or a session of several) and
// disconnects.
#include <CLI/CLI.hpp>

#include <string>

#include "arguments.h"
#include "cli.h"
#include "cli_reference.h"
#include "eventlog.h"
#include "output.h"
#include "script.h"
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

} // namespace

int main(int argc, char **argv) {
    tavtools::installInterruptHandler();
    CLI::App app{"tavmsctl: operate the management server pair through libTavMtlComm"};
    // Lets an option such as --json follow the subcommand as well as precede it. Subcommands
    // inherit this setting when they are added, so it has to come before the add calls below.
    app.fallthrough();
    app.set_version_flag("--version", versionText());
    app.footer("Exit status: 0 success, 1 a library call (or a change of the event source's "
               "registration) failed, 2 a wrong command line or session script (nothing was "
               "sent), 3 a file could not be read or written, 4 no rights to change the event "
               "source's registration (run as an administrator), 130 interrupted (a running "
               "transfer was cancelled first).");
    Options options;
    addConnectionOptions(app, options);
    // The subcommand callbacks hold a reference to this object and fill it during parse(), so it
    // must outlive the parsing.
    Action action;
    addCommands(app, action);
    addEventLogCommand(app, action);
    addSessionCommand(app, action);
    tavtools::addReferenceOptions(app, {{"--mode", "0/0 1/0 1/1 1/2 1/3"}});
    app.require_subcommand(1);
    try {
        // The help and version requests derive from ParseError in CLI11, so their handlers must
        // come first; otherwise they would be reported as usage errors.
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
    // Runs even when the work failed, so that an open connection is ended. The work's failure
    // takes precedence: 3 from the work and 1 from closing gives 3, while 0 and 1 gives 1.
    int closed = connection.close();
    return status != kExitOk ? status : closed;
}
