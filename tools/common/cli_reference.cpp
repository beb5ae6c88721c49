// Walks a CLI11 App tree: named subcommands are commands, unnamed ones are
// option groups whose options belong to the command that holds them, and
// options in the empty group are hidden (these reference flags among them).
#include "cli_reference.h"

#include <algorithm>
#include <functional>
#include <regex>
#include <sstream>
#include <vector>

namespace tavtools {

namespace {

bool isOptionGroup(const CLI::App *sub) { return sub->get_name().empty(); }

std::vector<const CLI::App *> commandsOf(const CLI::App &app) {
    return app.get_subcommands([](const CLI::App *sub) { return !isOptionGroup(sub); });
}

std::vector<const CLI::App *> optionGroupsOf(const CLI::App &app) {
    return app.get_subcommands([](const CLI::App *sub) { return isOptionGroup(sub); });
}

// The visible options of a command, its option groups' included.
std::vector<const CLI::Option *> optionsOf(const CLI::App &app) {
    // A group has a help flag of its own, which the parser never offers.
    const CLI::Option *unused = isOptionGroup(&app) ? app.get_help_ptr() : nullptr;
    std::vector<const CLI::Option *> options = app.get_options(
        [unused](const CLI::Option *o) { return !o->get_group().empty() && o != unused; });
    for (const CLI::App *group : optionGroupsOf(app)) {
        for (const CLI::Option *o : optionsOf(*group)) {
            options.push_back(o);
        }
    }
    return options;
}

// Every name of an option, short ones first: "-o", "--out".
std::vector<std::string> namesOf(const CLI::Option *o) {
    std::vector<std::string> names;
    for (const std::string &s : o->get_snames()) names.push_back("-" + s);
    for (const std::string &l : o->get_lnames()) names.push_back("--" + l);
    return names;
}

bool takesValue(const CLI::Option *o) { return o->get_expected_max() > 0; }

// The parser's type name is the value's type followed by each check's own
// name ("TEXT:FILE", "INT:INT in [0 - 1]").
std::string checkName(const CLI::Option *o) {
    std::string type = o->get_type_name();
    size_t colon = type.find(':');
    return colon == std::string::npos ? std::string() : type.substr(colon + 1);
}

std::string valueTypeName(const CLI::Option *o) {
    std::string type = o->get_type_name();
    return type.substr(0, type.find(':'));
}

// The bounds of a range check ("INT in [1 - 4]"), when it has one.
bool rangeOf(const CLI::Option *o, long long &low, long long &high) {
    static const std::regex range(R"(\[(-?[0-9]+) - (-?[0-9]+)\])");
    std::smatch m;
    std::string check = checkName(o);
    if (!std::regex_search(check, m, range)) {
        return false;
    }
    low = std::stoll(m[1]);
    high = std::stoll(m[2]);
    return true;
}

// The members of a set check ("{auto,bar,plain,none}").
std::vector<std::string> membersOf(const CLI::Option *o) {
    std::string check = checkName(o);
    std::vector<std::string> members;
    if (check.size() < 2 || check.front() != '{' || check.back() != '}') {
        return members;
    }
    std::stringstream list(check.substr(1, check.size() - 2));
    for (std::string member; std::getline(list, member, ',');) {
        members.push_back(member);
    }
    return members;
}

// --- roff -----------------------------------------------------------------------

// Text as roff reads it: backslashes doubled, minus signs as "\-" (so
// options copy and search as typed), a leading dot or quote made literal.
std::string roff(const std::string &text) {
    std::string out;
    for (char c : text) {
        if (c == '\\') out += "\\e";
        else if (c == '-') out += "\\-";
        else out += c;
    }
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) {
        out.insert(0, "\\&");
    }
    return out;
}

// What a value looks like: the check's name where it says more than the
// type ("FILE", "A.B.C.D", "{x,y,none}"), else the type.
std::string valueLabel(const CLI::Option *o) {
    long long low, high;
    std::string check = checkName(o);
    std::string label = check.empty() || rangeOf(o, low, high) ? valueTypeName(o) : check;
    // Only the INI file's option (set_config) has no type name.
    return label.empty() ? "FILE" : label;
}

std::string optionHeading(const CLI::Option *o) {
    std::string heading;
    for (const std::string &name : namesOf(o)) {
        heading += (heading.empty() ? "" : ", ") + ("\\fB" + roff(name) + "\\fR");
    }
    if (takesValue(o)) {
        heading += " \\fI" + roff(valueLabel(o)) + "\\fR";
        if (o->get_items_expected_max() > 1) heading += " ...";
    }
    return heading;
}

std::string optionText(const CLI::Option *o) {
    std::string text = o->get_description();
    long long low, high;
    if (rangeOf(o, low, high)) {
        text += "; " + std::to_string(low) + " to " + std::to_string(high);
    }
    if (o->get_required()) {
        text += " (required)";
    } else if (!o->get_default_str().empty()) {
        text += " (default: " + o->get_default_str() + ")";
    }
    return roff(text);
}

void writeOptions(std::ostream &out, const std::vector<const CLI::Option *> &options) {
    for (const CLI::Option *o : options) {
        out << ".TP\n" << optionHeading(o) << "\n" << optionText(o) << "\n";
    }
}

// A group that asks for a given number of its options says so.
void writeGroupRules(std::ostream &out, const CLI::App &command) {
    for (const CLI::App *group : optionGroupsOf(command)) {
        std::size_t least = group->get_require_option_min();
        if (least == 0) continue;
        std::string names;
        for (const CLI::Option *o : optionsOf(*group)) {
            names += (names.empty() ? "" : " or ") + ("\\fB" + roff(namesOf(o).back()) + "\\fR");
        }
        std::size_t most = group->get_require_option_max();
        out << ".PP\n"
            << (least == most && least == 1 ? std::string("Exactly one of ")
                                            : "At least " + std::to_string(least) + " of ")
            << names << " is required.\n";
    }
}

// One subcommand and, under their full names, its own subcommands.
void writeCommand(std::ostream &out, const CLI::App &command, const std::string &path) {
    out << ".SS \"" << roff(path) << "\"\n" << roff(command.get_description()) << "\n";
    std::vector<const CLI::App *> subs = commandsOf(command);
    if (!subs.empty()) {
        out << ".PP\nSubcommands:";
        for (const CLI::App *sub : subs) out << " \\fB" << roff(sub->get_name()) << "\\fR";
        out << ".\n";
    }
    std::vector<const CLI::Option *> options = optionsOf(command);
    options.erase(std::remove(options.begin(), options.end(), command.get_help_ptr()), options.end());
    writeOptions(out, options);
    writeGroupRules(out, command);
    for (const CLI::App *sub : subs) {
        writeCommand(out, *sub, path + " " + sub->get_name());
    }
}

// --- bash -----------------------------------------------------------------------

// A word inside bash double quotes.
std::string bashQuoted(const std::string &text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string joined(const std::vector<std::string> &words) {
    std::string out;
    for (const std::string &w : words) out += (out.empty() ? "" : " ") + w;
    return out;
}

// Ranges of more values than this are not worth listing.
constexpr long long kMostListedNumbers = 16;

// What to offer after an option that takes a value.
std::string valueOffers(const CLI::Option *o, const ValueHints &hints) {
    for (const std::string &name : namesOf(o)) {
        auto hint = hints.find(name);
        if (hint != hints.end()) return hint->second;
    }
    std::string check = checkName(o);
    if (check == "FILE") return "@file";
    if (check == "DIR") return "@dir";
    std::vector<std::string> members = membersOf(o);
    if (!members.empty()) return joined(members);
    long long low, high;
    if (rangeOf(o, low, high)) {
        if (high - low >= kMostListedNumbers) return "@none";
        std::vector<std::string> numbers;
        for (long long n = low; n <= high; ++n) numbers.push_back(std::to_string(n));
        return joined(numbers);
    }
    // Free text, as an output file's name or a script's, is completed from
    // the file system, as bash does for any word it knows nothing about.
    return check.empty() && (valueTypeName(o) == "TEXT" || valueTypeName(o).empty()) ? "@file"
                                                                                      : "@none";
}

struct CompletionTables {
    std::ostringstream commands, options, values;
};

void addCompletions(CompletionTables &t, const CLI::App &command, const std::string &path,
                    const ValueHints &hints) {
    std::vector<std::string> subNames, optionNames;
    for (const CLI::App *sub : commandsOf(command)) subNames.push_back(sub->get_name());
    for (const CLI::Option *o : optionsOf(command)) {
        for (const std::string &name : namesOf(o)) {
            optionNames.push_back(name);
            if (takesValue(o)) {
                t.values << "    [" << bashQuoted(path + "|" + name) << "]="
                         << bashQuoted(valueOffers(o, hints)) << "\n";
            }
        }
    }
    t.commands << "    [" << bashQuoted(path) << "]=" << bashQuoted(joined(subNames)) << "\n";
    t.options << "    [" << bashQuoted(path) << "]=" << bashQuoted(joined(optionNames)) << "\n";
    for (const CLI::App *sub : commandsOf(command)) {
        addCompletions(t, *sub, path + " " + sub->get_name(), hints);
    }
}

} // namespace

std::string manReference(const CLI::App &app) {
    std::ostringstream out;
    out << ".SH OPTIONS\n";
    writeOptions(out, optionsOf(app));
    std::vector<const CLI::App *> commands = commandsOf(app);
    if (!commands.empty()) {
        out << ".SH COMMANDS\n";
        for (const CLI::App *command : commands) {
            writeCommand(out, *command, command->get_name());
        }
    }
    return out.str();
}

std::string completionTables(const CLI::App &app, const ValueHints &hints) {
    const std::string function = "@FUNCTION@";
    CompletionTables t;
    // Bash has no empty key: the tool itself is ".", its subcommands
    // ". config", ". config get".
    addCompletions(t, app, ".", hints);
    std::ostringstream out;
    out << "declare -gA " << function << "_commands=(\n" << t.commands.str() << ")\n"
        << "declare -gA " << function << "_options=(\n" << t.options.str() << ")\n"
        << "declare -gA " << function << "_values=(\n" << t.values.str() << ")\n";
    return out.str();
}

void addReferenceOptions(CLI::App &app, const ValueHints &hints) {
    app.add_flag_callback("--help-man", [&app] { throw CLI::CallForVersion(manReference(app), 0); },
                          "print the man page's reference sections")
        ->group("")
        ->configurable(false);
    app.add_flag_callback(
           "--help-completion",
           [&app, hints] { throw CLI::CallForVersion(completionTables(app, hints), 0); },
           "print the bash completion's tables")
        ->group("")
        ->configurable(false);
}

} // namespace tavtools
