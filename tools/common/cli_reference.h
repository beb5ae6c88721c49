// The reference of a tool's command line, written from the parser's own
// definitions so that the man page and the bash completion always show the
// options the program really takes. The build runs each tool with a hidden
// option and puts what it prints into the page's and the completion's
// templates (tools/man/, tools/completion/).
#ifndef TAVMS_TOOLS_CLI_REFERENCE_H
#define TAVMS_TOOLS_CLI_REFERENCE_H

#include <CLI/CLI.hpp>

#include <map>
#include <string>

namespace tavtools {

// Words to offer after an option whose values the parser cannot list (its
// check is a function), by the option's long name: {"--mode", "0/0 1/0"}.
using ValueHints = std::map<std::string, std::string>;

// The OPTIONS section and, when the tool has subcommands, the COMMANDS
// section of its man page, in roff: every option with its value, default
// and description, every subcommand under its full name ("config get").
std::string manReference(const CLI::App &app);

// Bash assignments of the completion's tables: the subcommands and the
// options of each command path, and for each option that takes a value,
// the words to offer ("@file", "@dir" for names from the file system,
// "@none" for nothing). The tables are named after the completion
// function, which the template sets: "@FUNCTION@_commands" and so on.
std::string completionTables(const CLI::App &app, const ValueHints &hints);

// Adds the hidden flags --help-man and --help-completion, which print the
// reference above and exit with status 0 the way --version does (by
// throwing CLI::CallForVersion, which main already handles).
void addReferenceOptions(CLI::App &app, const ValueHints &hints = {});

} // namespace tavtools

#endif
