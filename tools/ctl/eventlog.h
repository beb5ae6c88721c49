// The eventlog subcommand: registers the library's event source, so that
// Event Viewer shows the report line of each record, and removes it again.
// It changes the registry only and never connects.
#ifndef TAVMSCTL_EVENTLOG_H
#define TAVMSCTL_EVENTLOG_H

#include <CLI/CLI.hpp>

#include "action.h"

namespace tavctl {

// Adds "eventlog register" and "eventlog unregister" to `app`; the one
// chosen stores its work in `action`.
void addEventLogCommand(CLI::App &app, Action &action);

} // namespace tavctl

#endif
