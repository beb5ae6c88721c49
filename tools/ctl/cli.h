// tavmsctl's subcommands as the command line names them, with their
// options and the work each one does.
#ifndef TAVMSCTL_CLI_H
#define TAVMSCTL_CLI_H

#include <CLI/CLI.hpp>

#include "action.h"

namespace tavctl {

// Adds every subcommand to `app`; the one chosen stores its work in `action`.
void addCommands(CLI::App &app, Action &action);

} // namespace tavctl

#endif
