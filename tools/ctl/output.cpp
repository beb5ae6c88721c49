#include "output.h"

#include <errno.h>
#include <string.h>

#include <random>

#include "codes.h"
#include "streams.h"
#include "tool_platform.h"

namespace tavctl {

// Only a reference is kept, so the Output must outlive the Report.
Report::Report(const Output &output) : output_(output) {}

void Report::number(const std::string &key, long long value) {
    result_[key] = value;
    // A key used twice replaces its value in the JSON but adds a second line to the text.
    text_ += key + ": " + std::to_string(value) + "\n";
}

namespace {

// `text` as a JSON string when it is clean text, else null with its bytes
// as hex beside it under `key + "Hex"`.
void putString(Json &object, const std::string &key, const std::string &text) {
    if (isCleanUtf8(text)) {
        object[key] = text;
    } else {
        // The key stays present as null, so a reader can tell unprintable bytes from a missing
        // field. The bytes 41 FF under "name" give "name": null and "nameHex": "41ff".
        object[key] = nullptr;
        object[key + "Hex"] =
            hexString(reinterpret_cast<const uint8_t *>(text.data()), text.size());
    }
}

} // namespace

void Report::text(const std::string &key, const std::string &value) {
    // Values that are not clean text (names from files, say) stay out of
    // the JSON string and show as hex instead.
    putString(result_, key, value);
    text_ += key + ": " +
             printableText(reinterpret_cast<const uint8_t *>(value.data()), value.size()) + "\n";
}

void Report::flag(const std::string &key, bool value) {
    result_[key] = value;
    text_ += key + ": " + (value ? "true" : "false") + "\n";
}

void Report::code(const std::string &key, uint64_t value) {
    result_[key] = Json{{"code", codeHex(value)}, {"name", codeName(value)}};
    text_ += key + ": " + codeName(value) + " " + codeHex(value) + "\n";
}

void Report::record(const std::string &key, const uint8_t *data, size_t size) {
    result_[key] = hexString(data, size);
    // The dump setting affects the text alone; the JSON above carries every byte either way.
    if (output_.dump) {
        text_ += key + " (" + std::to_string(size) + " bytes):\n" + hexDump(data, size);
    } else {
        text_ += key + ": " + std::to_string(size) + " bytes (--dump shows them, --out saves them)\n";
    }
}

void Report::item(const std::string &key, Json entry, const std::string &line) {
    // The array is made by the first entry, so a list without entries leaves no key in the result.
    // The key must not also be used for a plain field, because push_back throws on a string or
    // number.
    if (!result_.contains(key)) {
        result_[key] = Json::array();
    }
    result_[key].push_back(std::move(entry));
    text_ += line + "\n";
}

void writeReport(const Output &output, const std::string &text) {
    if (output.reportToStderr) {
        writeErr(text);
    } else {
        writeOut(text);
    }
}

void say(const Output &output, const std::string &step) {
    if (output.verbose) {
        writeErr("tavmsctl: " + step + "\n");
    }
}

namespace {
void printJson(const Output &output, const Json &envelope) {
    // Every string was checked or built as UTF-8; replacing stays as the
    // last guard so the output always parses.
    writeReport(output, envelope.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
}
} // namespace

void Report::print() const {
    if (output_.json) {
        printJson(output_, Json{{"command", output_.command}, {"ok", true}, {"result", result_}});
    } else if (!output_.quiet) {
        writeReport(output_, text_);
    }
}

int callFailed(const Output &output, const std::string &call, uint64_t code, Stage stage,
               const std::string &detail, const Json &more) {
    std::string meaning = codeMeaning(code, stage == Stage::kRequest);
    if (output.json) {
        Json error{{"kind", "call"},     {"call", call},       {"code", codeHex(code)},
                   {"name", codeName(code)}, {"meaning", meaning}};
        if (!detail.empty()) {
            error["detail"] = detail;
        }
        error.update(more);
        printJson(output, Json{{"command", output.command},
                               {"ok", false},
                               {"exit", int(kExitCallFailed)},
                               {"error", error}});
    } else {
        writeErr("tavmsctl: " + call + " failed: " + codeName(code) + " " + codeHex(code) + ": " +
                 meaning + (detail.empty() ? "" : "; ") + detail + "\n");
    }
    return kExitCallFailed;
}

int problem(const Output &output, const std::string &kind, const std::string &message,
            int status) {
    if (output.json) {
        // A message that quotes what the user typed may hold bytes that
        // are no text; they show escaped, the rest of the message as it is.
        const uint8_t *bytes = reinterpret_cast<const uint8_t *>(message.data());
        Json error{{"kind", kind},
                   {"message", isCleanUtf8(message) ? message
                                                    : printableText(bytes, message.size())}};
        printJson(output, Json{{"command", output.command},
                               {"ok", false},
                               {"exit", status},
                               {"error", error}});
    } else {
        writeErr("tavmsctl: " + message + "\n");
    }
    return status;
}

namespace {
std::string dumpRow(const uint8_t *data, size_t at, size_t size) {
    // The longest row fits: 16 offset digits and a space, 48 for the bytes, 1 for the middle gap,
    // 3 before the text, 16 characters, the closing bar and the terminator make 87.
    char line[96];
    int n = snprintf(line, sizeof line, "%08llx ", (unsigned long long)at);
    for (size_t i = 0; i < 16; ++i) {
        if (i == 8) {
            line[n++] = ' ';
        }
        // Missing bytes of a short last row become three blanks, the width of " xx", so the text
        // column stays aligned.
        n += at + i < size ? snprintf(line + n, sizeof line - n, " %02x", data[at + i])
                           : snprintf(line + n, sizeof line - n, "   ");
    }
    n += snprintf(line + n, sizeof line - n, "  |");
    for (size_t i = 0; i < 16 && at + i < size; ++i) {
        uint8_t c = data[at + i];
        line[n++] = c >= 0x20 && c < 0x7F ? char(c) : '.';
    }
    line[n++] = '|';
    line[n] = '\0';
    return std::string(line) + "\n";
}

bool sameRow(const uint8_t *data, size_t a, size_t b, size_t size) {
    // A short last row never counts as equal, so it is always printed. The bound on `b` covers `a`
    // too, since the caller passes the earlier row as `a`.
    return b + 16 <= size && memcmp(data + a, data + b, 16) == 0;
}
} // namespace

std::string hexDump(const uint8_t *data, size_t size) {
    std::string out;
    bool squeezing = false;
    for (size_t at = 0; at < size; at += 16) {
        // Each row is compared with its neighbour, not with the last one printed. For 48 zero
        // bytes, row 0 is printed, row 16 becomes "*", row 32 adds nothing, and the end line reads
        // 00000030.
        if (at >= 16 && sameRow(data, at - 16, at, size)) {
            if (!squeezing) {
                out += "*\n";
                squeezing = true;
            }
            continue;
        }
        squeezing = false;
        out += dumpRow(data, at, size);
    }
    // The end line gives the total size, which shows how far a squeezed run at the end reaches.
    char end[16];
    snprintf(end, sizeof end, "%08llx\n", (unsigned long long)size);
    return out + end;
}

std::string hexString(const uint8_t *data, size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * size);
    for (size_t i = 0; i < size; ++i) {
        // High digit first and leading zeros kept, so a byte always takes two characters: 0x0A
        // gives "0a".
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 15];
    }
    return out;
}

namespace {
// Length of the UTF-8 sequence starting at `p` (at most `left` bytes), or
// 0 when it is not a valid, shortest-form sequence of a character.
size_t utf8Length(const unsigned char *p, size_t left) {
    // Reads p[0] unchecked, so `left` must be at least 1. The lead byte's top bits give the
    // length: 0xE2 >> 4 is 14, hence 3. A continuation byte or 0xF8 and above gives 0.
    unsigned c = p[0];
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || n > left) {
        return 0;
    }
    // The shift leaves just the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three,
    // 0x07 for four.
    unsigned value = n == 1 ? c : c & (0x7F >> n);
    for (size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80) {
            return 0;
        }
        value = value << 6 | (p[i] & 0x3F);
    }
    // Indexed by length, this rejects overlong forms: C0 80 decodes to 0, below the 0x80 that two
    // bytes must reach. E2 82 AC decodes to 0x20AC, above 0x800, and passes.
    static const unsigned kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    bool surrogate = value >= 0xD800 && value <= 0xDFFF;
    return value < kSmallest[n] || value > 0x10FFFF || surrogate ? 0 : n;
}

} // namespace

std::string fieldText(const uint8_t *field, size_t max) {
    size_t n = strnlen(reinterpret_cast<const char *>(field), max);
    return std::string(reinterpret_cast<const char *>(field), n);
}

bool isCleanUtf8(const std::string &text) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text.data());
    for (size_t at = 0; at < text.size();) {
        size_t n = utf8Length(p + at, text.size() - at);
        // Tab and newline count as control characters here, so text holding them is not clean.
        // Empty text is.
        if (n == 0 || (n == 1 && (p[at] < 0x20 || p[at] == 0x7F))) {
            return false;
        }
        at += n;
    }
    return true;
}

void putText(Json &object, const std::string &key, const uint8_t *field, size_t max) {
    putString(object, key, fieldText(field, max));
}

std::string printableText(const uint8_t *field, size_t max) {
    std::string text = fieldText(field, max);
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text.data());
    std::string out;
    for (size_t at = 0; at < text.size();) {
        size_t n = utf8Length(p + at, text.size() - at);
        if (n == 0 || (n == 1 && (p[at] < 0x20 || p[at] == 0x7F))) {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\x%02x", p[at]);
            out += escaped;
            at += 1;
        } else {
            out.append(text, at, n);
            at += n;
        }
    }
    return out;
}

bool readStream(FILE *file, const std::string &name, Bytes &out, std::string &error) {
    out.clear();
    uint8_t buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) {
        out.insert(out.end(), buffer, buffer + n);
    }
    // fread returns 0 at the end and on an error alike; ferror tells them apart. Bytes read before
    // the error stay in `out`.
    if (ferror(file)) {
        error = name + ": read error: " + strerror(errno);
        return false;
    }
    return true;
}

bool readFile(const std::string &path, Bytes &out, std::string &error) {
    if (path == kStandardStream) {
        tavtools::setBinary(stdin);
        return readStream(stdin, "stdin", out, error);
    }
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) {
        error = path + ": " + strerror(errno);
        return false;
    }
    bool ok = readStream(f, path, out, error);
    fclose(f);
    return ok;
}

bool readRecord(const std::string &path, size_t size, uint8_t *out, std::string &error) {
    Bytes content;
    if (!readFile(path, content, error)) {
        return false;
    }
    // Checked before `out` is touched, so a refused file leaves the caller's record as it was.
    if (content.size() > size) {
        error = path + ": " + std::to_string(content.size()) + " bytes, the record holds " +
                std::to_string(size);
        return false;
    }
    // A 10-byte file read into a 16-byte record leaves its last 6 bytes zero.
    memset(out, 0, size);
    memcpy(out, content.data(), content.size());
    return true;
}

std::string outputDirectoryProblem(const std::string &path) {
    if (path.empty() || path == kStandardStream ||
        tavtools::pathKind(tavtools::resolveLinks(path)) != tavtools::PathKind::kDirectory) {
        return "";
    }
    return path + ": is a directory; --out names the file to write";
}

OutputFile::~OutputFile() { discard(); }

bool OutputFile::open(const std::string &path, std::string &error) {
    discard();
    given_ = path == kStandardStream ? "stdout" : path;
    if (path.empty()) {
        error = "--out: give the name of the file to write (or - for stdout)";
        return false;
    }
    if (path == kStandardStream) {
        return openStdout();
    }
    path_ = tavtools::resolveLinks(path);
    switch (tavtools::pathKind(path_)) {
    case tavtools::PathKind::kDirectory:
        error = outputDirectoryProblem(path);
        return false;
    case tavtools::PathKind::kOther:
        return openInPlace(error);
    default:
        return openPart(error);
    }
}

std::string OutputFile::failure(int reason) const { return given_ + ": " + strerror(reason); }

bool OutputFile::openStdout() {
    tavtools::setBinary(stdout);
    file_ = stdout;
    return true;
}

// What the user asked to write into as it is: a device or FIFO is no file
// to replace, and a file in a folder closed to new files can only be
// overwritten.
bool OutputFile::openInPlace(std::string &error) {
    file_ = fopen(path_.c_str(), "wb");
    if (!file_) {
        error = failure(errno);
        return false;
    }
    return true;
}

namespace {
// Six letters and digits that make a part file's name this run's own.
std::string uniqueTag() {
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static std::random_device random;
    std::uniform_int_distribution<size_t> pick(0, sizeof kLetters - 2);
    std::string tag;
    for (int i = 0; i < 6; ++i) {
        tag += kLetters[pick(random)];
    }
    return tag;
}

// Names taken by other runs are skipped; past this many, something else
// is wrong with the folder.
constexpr int kPartNameTries = 100;
} // namespace

bool OutputFile::openPart(std::string &error) {
    int reason = EEXIST;
    for (int tries = 0; !file_ && reason == EEXIST && tries < kPartNameTries; ++tries) {
        partPath_ = path_ + "." + uniqueTag() + ".part";
        file_ = tavtools::createReplacement(partPath_, path_);
        reason = errno;
    }
    if (!file_) {
        partPath_.clear();
        bool folderClosed = reason == EACCES || reason == EPERM;
        if (folderClosed && tavtools::pathKind(path_) == tavtools::PathKind::kRegularFile) {
            return openInPlace(error);
        }
        error = failure(reason);
        return false;
    }
    // An interrupt that ends the program before commit() takes the partial
    // file with it.
    tavtools::removeOnInterrupt(partPath_.c_str());
    return true;
}

bool OutputFile::write(const void *data, size_t size, std::string &error) {
    if (size && fwrite(data, 1, size, file_) != size) {
        error = given_ + ": write error: " + strerror(errno);
        return false;
    }
    return true;
}

// Closes the file, stdout only flushed; false when what was written did
// not all get there.
bool OutputFile::closeFile() {
    FILE *file = file_;
    file_ = nullptr;
    if (file == stdout) {
        return fflush(stdout) == 0 && !ferror(stdout);
    }
    return fclose(file) == 0;
}

bool OutputFile::commit(std::string &error) {
    errno = 0;
    bool done = closeFile();
    if (!done) {
        error = given_ + ": write error: " + strerror(errno ? errno : EIO);
    } else if (!partPath_.empty()) {
        done = tavtools::replaceFile(partPath_, path_, error);
    }
    if (done && !partPath_.empty()) {
        // Renamed: nothing is left under the part's name to remove.
        tavtools::removeOnInterrupt(nullptr);
        partPath_.clear();
    }
    discard();
    return done;
}

void OutputFile::discard() {
    if (file_) {
        closeFile();
    }
    if (!partPath_.empty()) {
        remove(partPath_.c_str());
        tavtools::removeOnInterrupt(nullptr);
        partPath_.clear();
    }
}

} // namespace tavctl
