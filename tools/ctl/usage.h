// The checks of option values and the messages of a refused command line:
// each a plain sentence that names the option, as the user typed it.
#ifndef TAVMSCTL_USAGE_H
#define TAVMSCTL_USAGE_H

#include <CLI/CLI.hpp>

#include <stddef.h>

#include <string>
#include <vector>

namespace tavctl {

// A whole decimal number from `low` to `high`, no sign or space.
CLI::Validator wholeNumber(unsigned long long low, unsigned long long high);
// A file that exists and is no directory.
CLI::Validator existingFile();
// Text of at most `most` bytes; `why` completes "at most N bytes ..." with
// where the limit comes from.
CLI::Validator atMostBytes(size_t most, const std::string &why);

// The message for a command line CLI11 refused: names an unknown
// subcommand and suggests the nearest one, and says in words what is
// missing or not expected.
std::string explainParseError(CLI::App &app, const CLI::ParseError &error);
// The command a refused command line was meant to run, as far as it
// goes: the subcommands parsed, then an unknown one the user typed.
std::string refusedCommand(CLI::App &app);

} // namespace tavctl

#endif
