// The command-line parse both tools share: help and version end the
// program as CLI11 prints them, anything else refused goes to the tool's
// own handler.
#ifndef TAVMS_TOOLS_CLI_PARSE_H
#define TAVMS_TOOLS_CLI_PARSE_H

#include <CLI/CLI.hpp>

#include <optional>

namespace tavtools {

// Parses argv into `app`. Returns the exit status when the program is to
// end here (help or version printed, or what `refused` makes of a parse
// error), nothing when the command line was parsed and the program goes on.
template <class Refused>
std::optional<int> parseOrExit(CLI::App &app, int argc, char **argv, Refused refused) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        return refused(e);
    }
    return std::nullopt;
}

} // namespace tavtools

#endif
