// The records a subcommand reads from a file or builds from text before it
// sends them, and the records it writes to a file or shows in its report.
#ifndef TAVMSCTL_RECORDS_H
#define TAVMSCTL_RECORDS_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "action.h"
#include "output_file.h"
#include "report.h"
#include "tool_session.h"

namespace tavctl {

// Names sit at the start of account and group records, zero-terminated,
// within the 32 bytes that `accounts` and `groups` list.
constexpr size_t kNameField = 32;

// A text option that fills the start of a record, zero-terminated: at
// most `most` bytes, so that the zero fits too.
struct TextField {
    size_t most;
    const char *what;  // what the text is, for the help
    const char *why;   // completes "at most N bytes ...", for the message
};

// The pair keeps the first 264 bytes of the 268-byte domain record as its
// current domain, which `domain get` reads back: the name and its zero
// must fit there.
inline constexpr TextField kDomainName = {
    sizeof(TAV::R01::App::_TavCurrentDomain) - 1, "domain name",
    "fit the 264 bytes the pair keeps as its domain, with the terminating zero"};
inline constexpr TextField kOperationText = {
    sizeof(TAV::R01::App::_TavOperation) - 1, "text",
    "fit the 180-byte operation record with the terminating zero"};
inline constexpr TextField kAccountName = {
    kNameField - 1, "account name",
    "fit the 32-byte name field of the account record with the terminating zero"};
// The library sends at most the first 20 bytes of the name of a lookup.
constexpr size_t kLookupName = 20;

// Where a command's record goes: a file opened before anything is sent,
// or the report.
struct RecordOut {
    std::string path;
    OutputFile file;
};

// Opens the --out file, if one is given, then connects: a file that cannot
// be written stops the command before anything is sent.
int openOutputAndConnect(Session &s, RecordOut &out);
// Puts a record received into the --out file (the report names the file
// under `key` + "File"), or else into the report under `key`.
int emit(Session &s, Report &r, const std::string &key, const void *data, size_t size,
         RecordOut &out);
// Lists `count` records of `recordSize` bytes each by the name at their
// start, or writes them all to the --out file.
int listRecords(Session &s, const char *noun, const void *records, size_t recordSize, int count,
                RecordOut &out);

// Fills a record from a file, or puts `text` at its start when no file is
// given (handy for names), then connects.
int recordFromAndConnect(Session &s, const std::string &file, const std::string &text,
                         uint8_t *record, size_t size);
// The checks recordFromAndConnect() makes of the file, without keeping the
// record: the file can be read and holds no more than one record.
Refusal recordSourceProblem(const std::string &file, size_t size, const PendingFiles &pending);
// A file sent whole (a restore image) is checked for being readable only;
// it is read when its line runs.
Refusal readableProblem(const std::string &file, const PendingFiles &pending);

} // namespace tavctl

#endif
