// What tavmsctl prints: one report per command, as text or as JSON, and the
// files that records are read from and written to.
#ifndef TAVMSCTL_OUTPUT_H
#define TAVMSCTL_OUTPUT_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace tavctl {

using Bytes = std::vector<uint8_t>;

// Exit statuses.
enum Exit { kExitOk = 0, kExitCallFailed = 1, kExitUsage = 2, kExitFile = 3 };

class Report {
public:
    explicit Report(std::string command);
    void number(const std::string &key, long long value);
    void text(const std::string &key, const std::string &value);
    void flag(const std::string &key, bool value);
    void code(const std::string &key, uint64_t value);
    // A record: hex-dumped in text, a hex string in JSON.
    void record(const std::string &key, const uint8_t *data, size_t size);
    // Prints to stdout.
    void print(bool json) const;

private:
    enum Kind { kNumber, kText, kFlag, kCode, kRecord };
    struct Field {
        std::string key;
        Kind kind;
        std::string value;
        Bytes bytes;
        uint64_t code = 0;
    };
    std::string command_;
    std::vector<Field> fields_;
};

// Reports a failed call on stderr (or as JSON on stdout) and returns the
// exit status for it.
int callFailed(bool json, const std::string &call, uint64_t code);
// Reports a problem with a file or an argument; returns `status`.
int problem(bool json, const std::string &message, int status);

std::string hexDump(const uint8_t *data, size_t size);
std::string jsonString(const std::string &s);

// Reads a record of `size` bytes: a shorter file is padded with zeros, a
// longer one refused. False with a reason in `error`.
bool readRecord(const std::string &path, size_t size, uint8_t *out, std::string &error);
bool readFile(const std::string &path, Bytes &out, std::string &error);
bool writeFile(const std::string &path, const uint8_t *data, size_t size,
               std::string &error);

} // namespace tavctl

#endif
