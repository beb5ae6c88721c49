// What tavmsctl prints: one report per command, as text or as one JSON
// object, and the files that records are read from and written to.
#ifndef TAVMSCTL_OUTPUT_H
#define TAVMSCTL_OUTPUT_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace tavctl {

using Bytes = std::vector<uint8_t>;
using Json = nlohmann::ordered_json;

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

// The name that stands for stdin as --in, for stdout as --out.
inline const std::string kStandardStream = "-";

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

// hexdump -C's layout, runs of identical rows squeezed into one "*".
std::string hexDump(const uint8_t *data, size_t size);
std::string hexString(const uint8_t *data, size_t size);
// The zero-terminated text at the start of a field of `max` bytes, for
// JSON: a string when it is valid UTF-8 without control characters, else
// null with the bytes as hex beside it under `key + "Hex"`.
void putText(Json &object, const std::string &key, const uint8_t *field, size_t max);
// The same text for a terminal: bytes that are not printable UTF-8 as \xNN.
std::string printableText(const uint8_t *field, size_t max);
// The zero-terminated text at the start of a field of `max` bytes, as it is.
std::string fieldText(const uint8_t *field, size_t max);
bool isCleanUtf8(const std::string &text);

// Reads a record of `size` bytes: a shorter file is padded with zeros, a
// longer one refused. False with a reason in `error`.
// "-" reads stdin.
bool readRecord(const std::string &path, size_t size, uint8_t *out, std::string &error);
bool readFile(const std::string &path, Bytes &out, std::string &error);
// Reads `file` (stdin, say) to its end; `name` is what an error calls it.
bool readStream(FILE *file, const std::string &name, Bytes &out, std::string &error);

// Why `path`, given as --out, cannot be written: it names a directory
// (itself or through links). Empty when it can be tried.
std::string outputDirectoryProblem(const std::string &path);

// Where a command writes a record or a download. A regular file (or a
// name not taken yet) is written under a name of this run's own beside it,
// NAME.XXXXXX.part, made new with O_EXCL, and renamed to NAME only by
// commit(): no reader ever sees a partial file under the final name, and
// of two runs writing one name the last to finish leaves its whole file.
// Dropping it uncommitted removes the partial file. The replacement keeps
// the replaced file's permissions, and its owner and group where this user
// may give them; other hard links to the old file keep the old content,
// as with sed -i and rsync. A symbolic link is followed: the part file goes
// beside the link's target and replaces the target, and the link stays a
// link. Written in place, as the shell's > writes: a device or a FIFO
// (never replaced or removed), stdout for "-", and a file this user may
// write in a folder where they may create nothing. A directory is refused.
class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    bool open(const std::string &path, std::string &error);
    bool write(const void *data, size_t size, std::string &error);
    bool commit(std::string &error);
    void discard();
    // The partial file, empty when the output is written in place.
    const std::string &partPath() const { return partPath_; }

private:
    bool openInPlace(std::string &error);
    bool openPart(std::string &error);
    bool openStdout();
    bool closeFile();
    std::string failure(int reason) const;

    std::string given_;     // the name as given, for messages
    std::string path_;      // the file finally written, links resolved
    std::string partPath_;
    FILE *file_ = nullptr;
};

} // namespace tavctl

#endif
