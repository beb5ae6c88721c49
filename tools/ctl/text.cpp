// Hex dumps, hex strings and the texts of record fields (text.h).
#include "text.h"

#include <stdio.h>
#include <string.h>

namespace tavctl {

namespace {
std::string dumpRow(const uint8_t *data, size_t at, size_t size) {
    char line[96];
    int n = snprintf(line, sizeof line, "%08llx ", (unsigned long long)at);
    for (size_t i = 0; i < 16; ++i) {
        if (i == 8) {
            line[n++] = ' ';
        }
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
    return b + 16 <= size && memcmp(data + a, data + b, 16) == 0;
}
} // namespace

std::string hexDump(const uint8_t *data, size_t size) {
    std::string out;
    bool squeezing = false;
    for (size_t at = 0; at < size; at += 16) {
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
    char end[16];
    snprintf(end, sizeof end, "%08llx\n", (unsigned long long)size);
    return out + end;
}

std::string hexString(const uint8_t *data, size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * size);
    for (size_t i = 0; i < size; ++i) {
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 15];
    }
    return out;
}

namespace {
// Length of the UTF-8 sequence starting at `p` (at most `left` bytes), or
// 0 when it is not a valid, shortest-form sequence of a character.
size_t utf8Length(const unsigned char *p, size_t left) {
    unsigned c = p[0];
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || n > left) {
        return 0;
    }
    unsigned value = n == 1 ? c : c & (0x7F >> n);
    for (size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80) {
            return 0;
        }
        value = value << 6 | (p[i] & 0x3F);
    }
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

void putString(Json &object, const std::string &key, const std::string &text) {
    if (isCleanUtf8(text)) {
        object[key] = text;
    } else {
        object[key] = nullptr;
        object[key + "Hex"] =
            hexString(reinterpret_cast<const uint8_t *>(text.data()), text.size());
    }
}

} // namespace tavctl
