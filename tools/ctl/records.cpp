#include "records.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <filesystem>

#include "input.h"
#include "streams.h"
#include "text.h"
#include "usage.h"

namespace tavctl {

int openOutputAndConnect(Session &s, RecordOut &out) {
    std::string error;
    if (!out.path.empty() && !out.file.open(out.path, error)) {
        return problem(s.output(), "file", error, kExitFile);
    }
    return s.connect();
}

// Leaves printing to the caller, which can add more entries first. A failed write or commit has
// already been reported here, so the caller should only pass the status on.
int emit(Session &s, Report &r, const std::string &key, const void *data, size_t size,
         RecordOut &out) {
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    if (out.path.empty()) {
        r.record(key, bytes, size);
        return kExitOk;
    }
    std::string error;
    if (!out.file.write(bytes, size, error) || !out.file.commit(error)) {
        return problem(s.output(), "file", error, kExitFile);
    }
    r.text(key + "File", out.path);
    return kExitOk;
}

namespace {

// Reads kNameField bytes for the name whatever `size` is, so a record must be at least that long.
void listRecord(Session &s, Report &r, const std::string &noun, const uint8_t *record,
                size_t size, int index) {
    Json entry{{"index", index}};
    putText(entry, "name", record, kNameField);
    entry["record"] = hexString(record, size);
    std::string line =
        noun + " " + std::to_string(index) + ": " + printableText(record, kNameField);
    if (s.output().dump) {
        line += "\n" + hexDump(record, size);
    }
    r.item(noun + "s", std::move(entry), line);
}

} // namespace

int listRecords(Session &s, const char *noun, const void *records, size_t recordSize, int count,
                RecordOut &out) {
    const uint8_t *bytes = static_cast<const uint8_t *>(records);
    Report r(s.output());
    r.number("count", count);
    int status = kExitOk;
    // The file gets the records back to back in one write: 3 records of 100 bytes make 300 bytes,
    // with no header or separator.
    if (!out.path.empty()) {
        status = emit(s, r, std::string(noun) + "s", bytes, recordSize * size_t(count), out);
    } else {
        for (int i = 0; i < count; ++i) {
            listRecord(s, r, noun, bytes + recordSize * size_t(i), recordSize, i);
        }
    }
    if (status == kExitOk) r.print();
    return status;
}

int recordFromAndConnect(Session &s, const std::string &file, const std::string &text,
                         uint8_t *record, size_t size) {
    std::string error;
    memset(record, 0, size);
    if (!file.empty()) {
        if (!readRecord(file, size, record, error)) {
            return problem(s.output(), "file", error, kExitFile);
        }
    } else {
        // The copy stops one byte short, so the zeroed last byte ends the text: 200 characters for
        // a 180-byte record are cut to 179. `size` must be at least 1, or the subtraction wraps.
        memcpy(record, text.data(), std::min(text.size(), size - 1));
    }
    return s.connect();
}

namespace {

// An --in file that exists and is no directory, unless an earlier line of
// the session writes it. The check reads only regular files beyond that:
// what it read from a FIFO or a device would be missing when the line runs.
Refusal inputProblem(const std::string &file, const PendingFiles &pending, bool &readable) {
    readable = false;
    if (file.empty() || file == kStandardStream || pending.contains(file)) {
        return {};
    }
    std::string name = file;
    std::string wrong = existingFile()(name);
    if (!wrong.empty()) {
        return {"usage", "--in: " + wrong, kExitUsage};
    }
    std::error_code ignored;
    readable = std::filesystem::is_regular_file(file, ignored);
    return {};
}

} // namespace

Refusal recordSourceProblem(const std::string &file, size_t size, const PendingFiles &pending) {
    bool readable = false;
    Refusal refusal = inputProblem(file, pending, readable);
    // An empty refusal with `readable` false means no objection, but nothing to inspect yet
    // either.
    if (refusal || !readable) {
        return refusal;
    }
    Bytes scratch(size);
    std::string error;
    if (!readRecord(file, size, scratch.data(), error)) {
        return {"file", error, kExitFile};
    }
    return {};
}

Refusal readableProblem(const std::string &file, const PendingFiles &pending) {
    bool readable = false;
    Refusal refusal = inputProblem(file, pending, readable);
    if (refusal || !readable) {
        return refusal;
    }
    FILE *f = fopen(file.c_str(), "rb");
    if (!f) {
        return {"file", file + ": " + strerror(errno), kExitFile};
    }
    fclose(f);
    return {};
}

} // namespace tavctl
