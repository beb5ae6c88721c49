// What tavmsctl reports: one report per command, as text or as one JSON
// object, and the exit status it ends with.
#ifndef TAVMSCTL_REPORT_H
#define TAVMSCTL_REPORT_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "text.h"

namespace tavctl {

// Exit statuses. A command interrupted by SIGINT or SIGTERM ends with 130,
// as a shell reports a program ended by SIGINT. kExitNoRights tells an
// installer that the same command would work with administrator rights.
enum Exit {
    kExitOk = 0,
    kExitCallFailed = 1,
    kExitUsage = 2,
    kExitFile = 3,
    kExitNoRights = 4,
    kExitInterrupted = 130
};

// How results are shown, and the command they belong to.
struct Output {
    bool json = false;
    bool dump = false;     // hex-dump whole records in text output
    bool quiet = false;    // no report of a success in text, no progress
    bool verbose = false;  // the steps taken, on stderr
    // The command's data goes to stdout (--out -), so its report goes to
    // stderr instead, out of the data's way.
    bool reportToStderr = false;
    std::string command;   // "config get", "backup", ...
};

// Writes a report (text or a JSON line) where `output` says reports go.
void writeReport(const Output &output, const std::string &text);
// A step of the work, on stderr, when the steps were asked for (-v).
void say(const Output &output, const std::string &step);

// The result of one successful command. In text every field is a line;
// in JSON the fields form the "result" object of the envelope
// {"command": ..., "ok": true, "result": {...}}.
class Report {
public:
    explicit Report(const Output &output);
    void number(const std::string &key, long long value);
    void text(const std::string &key, const std::string &value);
    void flag(const std::string &key, bool value);
    void code(const std::string &key, uint64_t value);
    // A whole record: a hex string in JSON; in text its size, or a hex dump
    // when dumps were asked for.
    void record(const std::string &key, const uint8_t *data, size_t size);
    // One entry of the list `key`: an object in JSON, `line` in text.
    void item(const std::string &key, Json entry, const std::string &line);
    // Prints to stdout (to stderr with reportToStderr); nothing in quiet
    // text output.
    void print() const;

private:
    const Output &output_;
    Json result_ = Json::object();
    std::string text_;
};

// Where a failed call stood: connecting, or a request sent after the tool
// had checked its arguments (so an argument code is the server's refusal).
enum class Stage { kConnect, kRequest };

// Reports a failed library call on stderr (as the JSON envelope with
// "ok": false on stdout) and returns exit status 1. `detail` adds what was
// tried, such as the addresses of a failed connect; the members of
// `more` join the JSON error object.
int callFailed(const Output &output, const std::string &call, uint64_t code, Stage stage,
               const std::string &detail = "", const Json &more = Json::object());
// Reports a problem of `kind` ("usage", "file", "interrupted"); returns
// `status`.
int problem(const Output &output, const std::string &kind, const std::string &message,
            int status);

} // namespace tavctl

#endif
