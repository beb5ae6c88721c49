#include "cli.h"

#include <stdint.h>

#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "output_file.h"
#include "record_commands.h"
#include "records.h"
#include "transfers.h"
#include "usage.h"

namespace tavctl {

using namespace TAV::R01::App;

namespace {

// The values of one command line's options, kept until its work runs.
struct Args {
    std::string in, name, text;
    RecordOut out;
    AccountQuery query;
    int kind = 0, configMode = 0;
    unsigned configByte = 0, cancelAfter = 0;
    size_t chunk = 1048576;
};

// One subcommand: its full name as typed ("config get"), its help, the
// options it takes, its work and the checks that work makes before it
// sends anything (beyond the one of --out, which every command makes). A
// subcommand without work is a group: it only holds the subcommands whose
// path starts with its own, one of which must be given.
struct Subcommand {
    const char *path;
    const char *help;
    void (*options)(CLI::App &, Args &);
    int (*action)(Session &, Args &);
    Refusal (*check)(const Args &, const PendingFiles &);
};

void addOut(CLI::App &sub, Args &a, const std::string &help) {
    sub.add_option("--out,-o", a.out.path, help + " (- for stdout, the report then on stderr)");
}

// --out of a command that receives one record, or a list of them.
template <typename Record>
void addRecordOut(CLI::App &sub, Args &a) {
    addOut(sub, a, "write the " + std::to_string(sizeof(Record)) + "-byte record to this file");
}

template <typename Record>
void addRecordsOut(CLI::App &sub, Args &a) {
    addOut(sub, a, "write the " + std::to_string(sizeof(Record)) + "-byte records to this file");
}

// The work of a command that receives records into --out or its report.
template <int (*receive)(Session &, RecordOut &)>
int intoOut(Session &s, Args &a) {
    return receive(s, a.out);
}

void addCancelAfter(CLI::App &sub, Args &a) {
    sub.add_option("--cancel-after", a.cancelAfter, "cancel the transfer after this many parts")
        ->check(wholeNumber(0, UINT32_MAX));
}

void addDownloadOptions(CLI::App &sub, Args &a) {
    sub.add_option("--out,-o", a.out.path,
                   "the file to write (as FILE.XXXXXX.part, renamed when complete; a device or "
                   "FIFO is written in place; - for stdout, the report then on stderr)")
        ->required();
    addCancelAfter(sub, a);
}

// --in FILE or a record built from text (--name, --text): exactly one.
// The text goes at the start of the record, and must leave room there for
// its terminating zero.
void addRecordSource(CLI::App &sub, Args &a, const char *size, const char *textOption,
                     std::string &text, const TextField &field) {
    CLI::Option_group *group = sub.add_option_group("record", "where the record comes from");
    group->add_option("--in,-i", a.in,
                      std::string("read the ") + size +
                          "-byte record from this file (- for stdin)");
    group->add_option(textOption, text,
                      std::string("or: a record holding this ") + field.what + " (at most " +
                          std::to_string(field.most) + " bytes)")
        ->check(atMostBytes(field.most, field.why));
    group->require_option(1);
}

void addConfigSetOptions(CLI::App &sub, Args &a) {
    sub.add_option("--in,-i", a.in,
                   "the 1584-byte record (a shorter file is padded with zeros; - for stdin)")
        ->required();
    sub.add_option("--byte", a.configByte, "the configuration byte sent with it")
        ->check(wholeNumber(0, 255))
        ->capture_default_str();
    sub.add_option("--config-mode", a.configMode, "the configuration mode, 0 or 1")
        ->check(wholeNumber(0, 1))
        ->capture_default_str();
}

void addAccountsOptions(CLI::App &sub, Args &a) {
    sub.add_option("--selector", a.query.selector, "0 all accounts, 1 by name")
        ->check(wholeNumber(0, 1))
        ->capture_default_str();
    sub.add_option("--name", a.query.name,
                   "with --selector 1: the name, at most " + std::to_string(kLookupName) + " bytes")
        ->check(atMostBytes(kLookupName, "are sent in an account lookup"));
    sub.add_option("--value", a.query.value,
                   "with --selector 1: 1 the exact name, 2 names starting with it")
        ->check(wholeNumber(1, 2));
    addRecordsOut<_TavAccount>(sub, a);
}

void addAccountSetOptions(CLI::App &sub, Args &a) {
    sub.add_option("--kind", a.kind, "1 add, 2 modify, 3 delete, 4 add or replace")
        ->required()
        ->check(wholeNumber(1, 4));
    addRecordSource(sub, a, "328", "--name", a.name, kAccountName);
}

void addRestoreOptions(CLI::App &sub, Args &a) {
    sub.add_option("--in,-i", a.in, "the image file to send (- for stdin)")->required();
    sub.add_option("--chunk", a.chunk, "bytes per part")
        ->check(wholeNumber(1, 1u << 30))
        ->capture_default_str();
    addCancelAfter(sub, a);
}

// The check of a command that sends a record of this type, read from --in.
template <typename Record>
Refusal recordInCheck(const Args &a, const PendingFiles &pending) {
    return recordSourceProblem(a.in, sizeof(Record), pending);
}

// The subcommands in the order --help lists them; a group comes before the
// subcommands it holds.
constexpr Subcommand kSubcommands[] = {
    {"connect", "log in to the pair and show the side chosen and both PC statuses", nullptr,
     [](Session &s, Args &) { return s.showConnect(); }, nullptr},
    {"disconnect", "end the connection of a session", nullptr,
     [](Session &s, Args &) { return s.disconnect(); }, nullptr},
    {"reconnect", "connect, then drop and re-establish the connection, checking that the server "
                  "still reports the same words",
     nullptr, [](Session &s, Args &) { return s.showReconnect(); }, nullptr},
    {"config", "read or write the server's configuration record", nullptr, nullptr, nullptr},
    {"config get", "read the configuration record and its word", addRecordOut<_TavConfig>,
     intoOut<configGet>, nullptr},
    {"config set", "write the configuration record", addConfigSetOptions,
     [](Session &s, Args &a) { return configSet(s, a.in, a.configByte, a.configMode); },
     recordInCheck<_TavConfig>},
    {"display", "read the display data the pair shows operators", addRecordOut<_TavDisplayData>,
     intoOut<displayData>, nullptr},
    {"ping", "read the result of the pair's ping checks", addRecordOut<_TavPingResult>,
     intoOut<pingResult>, nullptr},
    {"domain", "read or set the domain the pair belongs to", nullptr, nullptr, nullptr},
    {"domain get", "read both sides' current domain",
     [](CLI::App &sub, Args &a) { addOut(sub, a, "write both 264-byte records to this file"); },
     intoOut<domainGet>, nullptr},
    {"domain set", "set the domain on both sides",
     [](CLI::App &sub, Args &a) { addRecordSource(sub, a, "268", "--name", a.name, kDomainName); },
     [](Session &s, Args &a) { return domainSet(s, a.in, a.name); },
     recordInCheck<_TavDomain>},
    {"operation", "ask the pair to carry out an operation",
     [](CLI::App &sub, Args &a) {
         addRecordSource(sub, a, "180", "--text", a.text, kOperationText);
     },
     [](Session &s, Args &a) { return operation(s, a.in, a.text); },
     recordInCheck<_TavOperation>},
    {"accounts", "list the accounts, all or by name", addAccountsOptions,
     [](Session &s, Args &a) { return accounts(s, a.query, a.out); },
     [](const Args &a, const PendingFiles &) { return queryProblem(a.query); }},
    {"groups", "list the groups", addRecordsOut<_TavGroup>, intoOut<groups>, nullptr},
    {"account-set", "add, change or delete an account", addAccountSetOptions,
     [](Session &s, Args &a) { return accountSet(s, a.kind, a.in, a.name); },
     recordInCheck<_TavAccount>},
    {"backup", "back up the guest OS image into a file", addDownloadOptions,
     [](Session &s, Args &a) { return backup(s, a.out.path, a.cancelAfter); }, nullptr},
    {"restore", "restore the guest OS image from a file", addRestoreOptions,
     [](Session &s, Args &a) { return restore(s, a.in, a.chunk, a.cancelAfter); },
     [](const Args &a, const PendingFiles &p) { return readableProblem(a.in, p); }},
    {"log", "save the server's log into a file", addDownloadOptions,
     [](Session &s, Args &a) { return saveServerLog(s, a.out.path, a.cancelAfter); }, nullptr},
};

// How long the group of a subcommand's path is: up to its last space, 0
// for a subcommand of the tool itself.
constexpr size_t groupLength(const char *path) {
    size_t length = 0;
    for (size_t i = 0; path[i]; ++i) {
        if (path[i] == ' ') length = i;
    }
    return length;
}

constexpr bool namesGroup(const Subcommand &entry, const char *path, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        if (entry.path[i] != path[i]) return false;
    }
    return entry.path[length] == '\0' && entry.action == nullptr;
}

// Each subcommand's group is a group of the table, added before it.
constexpr bool groupsComeFirst() {
    for (size_t i = 0; i < std::size(kSubcommands); ++i) {
        size_t length = groupLength(kSubcommands[i].path);
        bool found = length == 0;
        for (size_t j = 0; j < i && !found; ++j) {
            found = namesGroup(kSubcommands[j], kSubcommands[i].path, length);
        }
        if (!found) return false;
    }
    return true;
}
static_assert(groupsComeFirst(), "a subcommand stands before the group that holds it");

// The group a subcommand of `path` goes into: the tool itself, or the
// subcommand each word before the last one names.
CLI::App &groupOf(CLI::App &app, const std::string &path) {
    std::istringstream words(path);
    std::vector<std::string> names{std::istream_iterator<std::string>(words), {}};
    CLI::App *group = &app;
    for (size_t i = 0; i + 1 < names.size(); ++i) {
        group = group->get_subcommand(names[i]);
    }
    return *group;
}

std::string lastWord(const std::string &path) { return path.substr(path.rfind(' ') + 1); }

// When the parser chooses `sub`, its work and checks become `action`.
void bindAction(CLI::App &sub, const Subcommand &command, const std::shared_ptr<Args> &args,
                Action &action) {
    const CLI::Option *outOption = sub.get_option_no_throw("--out");
    sub.callback([&action, &command, args, outOption] {
        // An --out that names a directory, or nothing, is refused with the
        // other checks, so that a session finds it before its first line.
        const std::string out = args->out.path;
        const bool noName = outOption && outOption->count() > 0 && out.empty();
        auto checks = [out, noName, &command, args](const PendingFiles &pending) {
            if (noName) {
                return Refusal{"usage",
                               "--out: give the name of the file to write (or - for stdout)",
                               kExitUsage};
            }
            const std::string directory = outputDirectoryProblem(out);
            if (!directory.empty()) {
                return Refusal{"file", directory, kExitFile};
            }
            return command.check ? command.check(*args, pending) : Refusal{};
        };
        auto work = [&command, args](Session &s) { return command.action(s, *args); };
        action = Action{command.path, work, checks, out, args->in};
    });
}

} // namespace

void addCommands(CLI::App &app, Action &action) {
    auto args = std::make_shared<Args>();
    for (const Subcommand &command : kSubcommands) {
        CLI::App *sub =
            groupOf(app, command.path).add_subcommand(lastWord(command.path), command.help);
        if (command.options) {
            command.options(*sub, *args);
        }
        if (command.action) {
            bindAction(*sub, command, args, action);
        } else {
            sub->require_subcommand(1);
        }
    }
}

} // namespace tavctl
