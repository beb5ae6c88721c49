// tavms-sim's command line: every option, read into the configuration the
// simulator starts with, and how the options go together.
#ifndef TAVMS_SIM_OPTIONS_H
#define TAVMS_SIM_OPTIONS_H

#include <optional>

#include "config/config.h"

namespace tavsim {

// Exit statuses, the same scheme as tavmsctl's.
enum Exit { kExitOk = 0, kExitFailed = 1, kExitUsage = 2, kExitFile = 3 };

// Reads the command line, and the INI file it names, into `config`; the
// status to exit with when the simulator is not to start: after --help,
// --version or a reference page, or for a wrong command line, whose reason
// is then on stderr.
std::optional<int> readCommandLine(int argc, char **argv, SimConfig &config);

} // namespace tavsim

#endif
