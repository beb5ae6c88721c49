// The session subcommand: a script of subcommands, one a line, run on one
// connection once every line has been checked.
#ifndef TAVMSCTL_SCRIPT_H
#define TAVMSCTL_SCRIPT_H

#include <CLI/CLI.hpp>

#include "action.h"

namespace tavctl {

// Adds "session" to `app`; when chosen, it stores its work in `action`.
void addSessionCommand(CLI::App &app, Action &action);

} // namespace tavctl

#endif
