/*
 * Option values are checked by CLI11 validators, and a command line that CLI11 refused is
 * explained in one readable sentence. A validator returns an empty string to accept a value and
 * the complaint otherwise. After a failed parse, explainParseError finds the innermost subcommand
 * that was parsed, looks there for a mistyped subcommand, and otherwise picks an explainer by the
 * type of the error. An explainer that can't tell what happened returns an empty string, and
 * CLI11's own text is used instead. The explainers read what the parse left behind in the App, so
 * they must run after it, on the same App.
 */
#include "usage.h"

#include <algorithm>

#include "tool_platform.h"

namespace tavctl {

namespace {

std::string inQuotes(const std::string &text) { return "'" + text + "'"; }

std::string joined(const std::vector<std::string> &words, const std::string &separator) {
    std::string out;
    for (const std::string &word : words) {
        out += (out.empty() ? "" : separator) + word;
    }
    return out;
}

// Decimal digits only, without a leading zero: CLI11 converts numbers
// with strtoull's base 0, which reads "010" as octal and "0x10" as hex, so
// only the plain decimal form is read the same way by both.
bool plainDecimal(const std::string &text, unsigned long long &value) {
    const size_t kMostDigits = 19;  // every such number fits in 64 bits
    // Empty text has to be refused here, since the loop below would accept it as 0. A lone "0"
    // passes, "007" does not. With at most 19 digits the sum can't wrap, so the loop needs no
    // overflow check; a longer number is refused even if it would fit.
    if (text.empty() || text.size() > kMostDigits || (text.size() > 1 && text[0] == '0')) {
        return false;
    }
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + unsigned(c - '0');
    }
    return true;
}

} // namespace

CLI::Validator wholeNumber(unsigned long long low, unsigned long long high) {
    const std::string range = std::to_string(low) + " to " + std::to_string(high);
    // The bounds and the range text are captured by value because the validator is used long after
    // this call has returned.
    return CLI::Validator(
        [low, high, range](std::string &text) {
            unsigned long long value = 0;
            if (!plainDecimal(text, value)) {
                return inQuotes(text) + " is not a whole number; give one from " + range;
            }
            // Both bounds are included. A number of 20 digits or more never gets here:
            // plainDecimal refuses it, so it is reported as not being a whole number.
            return value >= low && value <= high
                       ? std::string()
                       : text + " is out of range; give a whole number from " + range;
        },
        "INT in [" + std::to_string(low) + " - " + std::to_string(high) + "]");
}

CLI::Validator existingFile() {
    return CLI::Validator(
        [](std::string &path) {
            // The default branch also accepts what is neither a file nor a directory, such as a
            // device or a FIFO.
            switch (tavtools::pathKind(path)) {
            case tavtools::PathKind::kNothing:
                return inQuotes(path) + " does not exist";
            case tavtools::PathKind::kDirectory:
                return inQuotes(path) + " is a directory, not a file";
            default:
                return std::string();
            }
        },
        "FILE");
}

CLI::Validator atMostBytes(size_t most, const std::string &why) {
    return CLI::Validator(
        [most, why](std::string &text) {
            // The limit counts bytes, not characters: in UTF-8 an accented letter takes two or
            // more.
            return text.size() <= most ? std::string()
                                       : std::to_string(text.size()) +
                                             " bytes is too long: at most " +
                                             std::to_string(most) + " bytes " + why;
        },
        "");
}

namespace {

// The Levenshtein distance, computed with a single row: after pass i, row[j] is the cost of
// turning the first i characters of `a` into the first j of `b`. Two swapped letters cost 2, as in
// "restroe" for "restore".
size_t editDistance(const std::string &a, const std::string &b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            // The old value is saved before it is overwritten, because the next column needs it as
            // its diagonal.
            size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The innermost subcommand that was parsed: unknown words belong to it.
CLI::App *deepestParsed(CLI::App &app) {
    // Without a filter, get_subcommands() gives only the subcommands that were parsed. The loop
    // returns in its first pass, so the first one is followed at each level.
    for (CLI::App *sub : app.get_subcommands()) {
        return deepestParsed(*sub);
    }
    return &app;
}

// The subcommands named on the command line so far, as "config set".
std::string parsedCommand(CLI::App &app) {
    for (CLI::App *sub : app.get_subcommands()) {
        std::string rest = parsedCommand(*sub);
        return sub->get_name() + (rest.empty() ? "" : " " + rest);
    }
    return "";
}

// CLI11 keeps option groups among the subcommands, nameless.
std::vector<CLI::App *> namedSubcommands(CLI::App &app) {
    // With a filter, CLI11 searches all declared subcommands, parsed or not, which is what the
    // suggestions and the lists of choices need.
    return app.get_subcommands([](CLI::App *sub) { return !sub->get_name().empty(); });
}

std::vector<CLI::App *> optionGroups(CLI::App &app) {
    return app.get_subcommands([](CLI::App *sub) { return sub->get_name().empty(); });
}

// The word the user typed where a subcommand of `where` was wanted, when
// it names none; empty otherwise.
std::string unknownSubcommand(CLI::App &app, CLI::App &where) {
    // Words that `where` did not keep itself may have been left with another level, so the whole
    // tree is asked next.
    std::vector<std::string> left = where.remaining();
    if (left.empty()) {
        left = app.remaining(true);
    }
    bool wantsSubcommand = !namedSubcommands(where).empty() && where.get_subcommands().empty();
    // rfind with position 0 tests only the start of the word: a leading dash marks an option,
    // which explainExtras deals with.
    return wantsSubcommand && !left.empty() && left[0].rfind("-", 0) != 0 ? left[0] : "";
}

std::string nearestSubcommand(CLI::App &where, const std::string &word) {
    std::string best;
    size_t bestDistance = 3;  // farther than this is no typo
    for (const CLI::App *sub : namedSubcommands(where)) {
        size_t d = editDistance(word, sub->get_name());
        // The strict comparison lets distances 0 to 2 through and keeps the first declared name
        // when two are equally near.
        if (d < bestDistance) {
            bestDistance = d;
            best = sub->get_name();
        }
    }
    return best;
}

std::string explainUnknownSubcommand(CLI::App &where, const std::string &word) {
    std::string best = nearestSubcommand(where, word);
    return "unknown subcommand " + inQuotes(word) +
           (best.empty() ? std::string() : "; did you mean " + inQuotes(best) + "?") +
           " (--help lists them)";
}

// What a RequiredError is about: a subcommand, an option, or one of an
// option group; empty when none of these is missing.
std::string explainMissing(CLI::App &app, CLI::App &where) {
    std::string command = parsedCommand(app);
    std::string prefix = command.empty() ? "" : command + ": ";
    std::vector<std::string> names;
    for (const CLI::App *sub : namedSubcommands(where)) {
        names.push_back(sub->get_name());
    }
    // A missing subcommand is reported before any option. At the top level the message points to
    // --help; below it, the choices are listed by name.
    if (!names.empty() && where.get_subcommands().empty()) {
        return prefix + "a subcommand is required" +
               (command.empty() ? " (--help lists them)" : ": " + joined(names, " or "));
    }
    for (const CLI::Option *option : where.get_options()) {
        if (option->get_required() && option->count() == 0) {
            return prefix + option->get_name() + " is required";
        }
    }
    for (CLI::App *group : optionGroups(where)) {
        std::vector<std::string> choices;
        size_t given = 0;
        for (const CLI::Option *option : group->get_options()) {
            // Every group carries the help flag too.
            if (option == group->get_help_ptr()) {
                continue;
            }
            choices.push_back(option->get_name());
            // Adds one for each option that was given, however often it was repeated.
            given += option->count() > 0;
        }
        // Both none and several end up here; only the latter gets ", not both".
        if (given != 1) {
            return prefix + "give " + joined(choices, " or ") + (given ? ", not both" : "");
        }
    }
    return "";
}

// The subcommand, among `app`'s, that has the option `name`, as
// "config set"; empty when none has.
std::string ownerOf(CLI::App &app, const std::string &name) {
    for (CLI::App *sub : namedSubcommands(app)) {
        // A subcommand's own options are tried before its children's. The path is put together on
        // the way back up, outermost name first.
        if (sub->get_option_no_throw(name)) {
            return sub->get_name();
        }
        std::string deeper = ownerOf(*sub, name);
        if (!deeper.empty()) {
            return sub->get_name() + " " + deeper;
        }
    }
    return "";
}

// Words left over: an option of some other subcommand, an unknown
// option, or arguments nothing takes.
std::string explainExtras(CLI::App &app) {
    std::vector<std::string> words = app.remaining(true);
    if (words.empty()) {
        return "";
    }
    const std::string &first = words[0];
    if (first.rfind("-", 0) != 0) {
        return std::string("unexpected ") + (words.size() > 1 ? "arguments " : "argument ") +
               inQuotes(joined(words, " ")) + " (--help lists what each subcommand takes)";
    }
    // For "--size=5" the name is "--size". Without an equals sign, find returns npos and the whole
    // word is taken.
    std::string name = first.substr(0, first.find('='));
    std::string owner = ownerOf(app, name);
    return !owner.empty() ? name + " is an option of " + inQuotes(owner) +
                                ": give it after that subcommand"
                          : "unknown option " + inQuotes(name) + " (--help lists the options)";
}

// CLI11 says "Could not convert: --dump = x".
std::string explainConversion(const CLI::ParseError &error) {
    const std::string prefix = "Could not convert: ";
    std::string message = error.what();
    // The first " = " ends the option's name, so a value that contains " = " itself stays whole.
    // "Could not convert: --dump = x" becomes "--dump: 'x' is not a value it takes".
    size_t equals = message.find(" = ");
    if (message.rfind(prefix, 0) != 0 || equals == std::string::npos) {
        return "";
    }
    return message.substr(prefix.size(), equals - prefix.size()) + ": " +
           inQuotes(message.substr(equals + 3)) + " is not a value it takes";
}

// CLI11 names the option first: "--x: 1 required TEXT missing".
std::string explainMissingValue(const CLI::ParseError &error) {
    std::string message = error.what();
    std::string option = message.substr(0, message.find(':'));
    // Text before the colon that does not look like an option gives no message, so CLI11's wording
    // is kept.
    return option.rfind("-", 0) == 0 && option.find(' ') == std::string::npos
               ? option + " needs a value"
               : "";
}

} // namespace

std::string explainParseError(CLI::App &app, const CLI::ParseError &error) {
    CLI::App *where = deepestParsed(app);
    // This goes before the error's type is looked at: a mistyped subcommand would otherwise be
    // described as a missing subcommand or an unexpected argument.
    std::string word = unknownSubcommand(app, *where);
    std::string message;
    if (!word.empty()) {
        message = explainUnknownSubcommand(*where, word);
    } else if (dynamic_cast<const CLI::RequiredError *>(&error)) {
        message = explainMissing(app, *where);
    } else if (dynamic_cast<const CLI::ExtrasError *>(&error)) {
        message = explainExtras(app);
    } else if (dynamic_cast<const CLI::ArgumentMismatch *>(&error)) {
        message = explainMissingValue(error);
    } else if (dynamic_cast<const CLI::ConversionError *>(&error)) {
        message = explainConversion(error);
    }
    // Complaints from the validators above match none of the types tested, so they reach the user
    // through what().
    return message.empty() ? error.what() : message;
}

std::string refusedCommand(CLI::App &app) {
    std::string command = parsedCommand(app);
    std::string word = unknownSubcommand(app, *deepestParsed(app));
    // With "config" parsed and "sett" unknown this gives "config sett"; either part alone stands
    // without a space.
    return word.empty() ? command : command.empty() ? word : command + " " + word;
}

} // namespace tavctl
