#include "output.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "codes.h"

namespace tavctl {

Report::Report(std::string command) : command_(std::move(command)) {}

void Report::number(const std::string &key, long long value) {
    fields_.push_back({key, kNumber, std::to_string(value), {}, 0});
}

void Report::text(const std::string &key, const std::string &value) {
    fields_.push_back({key, kText, value, {}, 0});
}

void Report::flag(const std::string &key, bool value) {
    fields_.push_back({key, kFlag, value ? "true" : "false", {}, 0});
}

void Report::code(const std::string &key, uint64_t value) {
    fields_.push_back({key, kCode, "", {}, value});
}

void Report::record(const std::string &key, const uint8_t *data, size_t size) {
    fields_.push_back({key, kRecord, "", Bytes(data, data + size), 0});
}

namespace {
std::string hexString(const Bytes &b) {
    std::string out;
    char two[4];
    for (uint8_t byte : b) {
        snprintf(two, sizeof two, "%02x", byte);
        out += two;
    }
    return out;
}

std::string jsonValue(int kind, const std::string &value,
                      const Bytes &bytes, uint64_t code) {
    switch (kind) {
    case 0: case 2: return value;
    case 1: return jsonString(value);
    case 3:
        return "{\"code\":" + jsonString(codeHex(code)) + ",\"name\":" +
               jsonString(codeName(code)) + "}";
    default: return jsonString(hexString(bytes));
    }
}
} // namespace

void Report::print(bool json) const {
    std::string out;
    if (json) {
        out = "{\"command\":" + jsonString(command_) + ",\"ok\":true";
        for (const Field &f : fields_) {
            out += "," + jsonString(f.key) + ":" +
                   jsonValue(f.kind, f.value, f.bytes, f.code);
        }
        out += "}\n";
    } else {
        for (const Field &f : fields_) {
            if (f.kind == kRecord) {
                out += f.key + " (" + std::to_string(f.bytes.size()) + " bytes):\n" +
                       hexDump(f.bytes.data(), f.bytes.size());
            } else if (f.kind == kCode) {
                out += f.key + ": " + codeName(f.code) + " " + codeHex(f.code) + "\n";
            } else {
                out += f.key + ": " + f.value + "\n";
            }
        }
    }
    fputs(out.c_str(), stdout);
    fflush(stdout);
}

int callFailed(bool json, const std::string &call, uint64_t code) {
    if (json) {
        printf("{\"ok\":false,\"call\":%s,\"code\":%s,\"name\":%s,\"meaning\":%s}\n",
               jsonString(call).c_str(), jsonString(codeHex(code)).c_str(),
               jsonString(codeName(code)).c_str(), jsonString(codeMeaning(code)).c_str());
        fflush(stdout);
    } else {
        fprintf(stderr, "tavmsctl: %s failed: %s %s: %s\n", call.c_str(),
                codeName(code).c_str(), codeHex(code).c_str(), codeMeaning(code).c_str());
    }
    return kExitCallFailed;
}

int problem(bool json, const std::string &message, int status) {
    if (json) {
        printf("{\"ok\":false,\"error\":%s}\n", jsonString(message).c_str());
        fflush(stdout);
    } else {
        fprintf(stderr, "tavmsctl: %s\n", message.c_str());
    }
    return status;
}

std::string hexDump(const uint8_t *data, size_t size) {
    std::string out;
    char line[96];
    for (size_t at = 0; at < size; at += 16) {
        int n = snprintf(line, sizeof line, "%08zx ", at);
        for (size_t i = 0; i < 16; ++i) {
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
        out += line;
        out += "\n";
    }
    return out;
}

std::string jsonString(const std::string &s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

bool readFile(const std::string &path, Bytes &out, std::string &error) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) {
        error = path + ": " + strerror(errno);
        return false;
    }
    out.clear();
    uint8_t buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) {
        out.insert(out.end(), buffer, buffer + n);
    }
    bool ok = !ferror(f);
    fclose(f);
    if (!ok) {
        error = path + ": read error";
    }
    return ok;
}

bool readRecord(const std::string &path, size_t size, uint8_t *out, std::string &error) {
    Bytes content;
    if (!readFile(path, content, error)) {
        return false;
    }
    if (content.size() > size) {
        error = path + ": " + std::to_string(content.size()) + " bytes, the record holds " +
                std::to_string(size);
        return false;
    }
    memset(out, 0, size);
    memcpy(out, content.data(), content.size());
    return true;
}

bool writeFile(const std::string &path, const uint8_t *data, size_t size,
               std::string &error) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) {
        error = path + ": " + strerror(errno);
        return false;
    }
    bool ok = fwrite(data, 1, size, f) == size;
    ok = fclose(f) == 0 && ok;
    if (!ok) {
        error = path + ": write error";
    }
    return ok;
}

} // namespace tavctl
