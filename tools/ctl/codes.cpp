#include "codes.h"

#include <stdio.h>

namespace tavctl {

namespace {
using tavms::resultCodes::ResultCode;

const ResultCode *find(uint64_t code) {
    if ((code >> 32) != (kSuccess >> 32)) {
        return nullptr;
    }
    for (const ResultCode &c : tavms::resultCodes::kCodes) {
        if (c.number == uint32_t(code)) {
            return &c;
        }
    }
    return nullptr;
}
} // namespace

std::string codeName(uint64_t code) {
    const ResultCode *c = find(code);
    if (c) {
        return c->name;
    }
    return (code >> 32) == (kSuccess >> 32) ? "CODE_" + std::to_string(uint32_t(code))
                                            : "FOREIGN";
}

std::string codeMeaning(uint64_t code, bool afterChecks) {
    if (afterChecks && code == kSuccess + 1) {
        return "the server refused the request (its code 1 or 5)";
    }
    const ResultCode *c = find(code);
    return c ? c->meaning : "a code this tool does not know";
}

std::string codeHex(uint64_t code) {
    // The text takes 2 characters for 0x, 16 digits and the zero: 19 of the 24 bytes.
    char text[24];
    snprintf(text, sizeof text, "0x%016llx", (unsigned long long)code);
    return text;
}

} // namespace tavctl
