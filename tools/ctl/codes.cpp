/*
 * Turns a 64-bit result code into a short name, a one-line meaning or hex text for reports. The
 * upper 32 bits are a tag and the lower 32 a number; name and meaning both come from one table
 * search that demands the tag first and then matches the number. A code without a row still gets
 * an answer, so callers need no error path. No state is kept, and the functions can be called in
 * any order.
 */
#include "codes.h"

#include <stdio.h>

namespace tavctl {

namespace {
struct CodeText {
    unsigned number;
    const char *name;
    const char *meaning;
};

// The server's own codes that the library passes on under a number of its
// own are named after the server code they came from.
constexpr CodeText kCodes[] = {
    {0, "SUCCESS", "the call succeeded"},
    {1, "INVALID_ARGUMENT", "an argument is wrong or out of range, or the server refused the request (server code 1 or 5)"},
    {2, "ALREADY_CONNECTED", "connect on an object that is already connected"},
    {3, "TIMEOUT", "a send or receive did not complete within its deadline"},
    {4, "CONNECT_FAILED", "the connection to the side failed, or there was no connection to end"},
    {7, "SERVER_CODE_51", "the server answered with its code 51"},
    {8, "SERVER_CODE_56", "the server answered with its code 56"},
    {10, "GENERAL_FAILURE", "the server refused with a code the library does not name, or its answer was malformed (wrong command or size), or the library itself failed"},
    {12, "NO_SIDE", "no side can be chosen for the PC statuses received (or server code 3)"},
    {13, "CLIENT_WORD_CHANGED", "reconnect: the server's client word changed"},
    {14, "TAIL_WORD_CHANGED", "reconnect: the server's tail word changed"},
    {15, "SERVER_CODE_2", "the server answered with its code 2 or 29"},
    {16, "NOT_CONNECTED", "not connected, or the server closed the connection"},
    {17, "SOCKET_FAILED", "a socket call failed while connecting"},
    {18, "SERVER_CODE_4", "the server answered with its code 4"},
    {20, "SERVER_CODE_54", "the server answered with its code 54 or 55"},
    {21, "SERVER_CODE_30", "the server answered with its code 30, 27 or 28"},
    {23, "SERVER_CODE_28", "the server answered with its code 28"},
    {24, "NO_SIDE_QUALIFIES", "neither side, or both sides, qualify for the connection"},
    {25, "SIDE_UNAVAILABLE", "the side asked for reports PC status 0x53 or 0x43"},
    {26, "SERVER_CODE_58", "the server answered with its code 58"},
    {27, "SERVER_CODE_59", "the server answered with its code 59"},
    {28, "SERVER_CODE_60", "the server answered with its code 60"},
    {29, "SERVER_CODE_61", "the server answered with its code 61"},
    {30, "SERVER_CODE_62", "the server answered with its code 62"},
    {31, "SERVER_CODE_53", "the server answered with its code 53"},
};

const CodeText *find(uint64_t code) {
    // The tag is compared before the number is looked at: a foreign code whose lower half is 4
    // would otherwise be taken for CONNECT_FAILED.
    if ((code >> 32) != (kSuccess >> 32)) {
        return nullptr;
    }
    for (const CodeText &c : kCodes) {
        if (c.number == uint32_t(code)) {
            return &c;
        }
    }
    return nullptr;
}
} // namespace

std::string codeName(uint64_t code) {
    const CodeText *c = find(code);
    if (c) {
        return c->name;
    }
    // A tagged number without a row keeps its decimal value, so number 5 becomes "CODE_5".
    return (code >> 32) == (kSuccess >> 32) ? "CODE_" + std::to_string(uint32_t(code))
                                            : "FOREIGN";
}

std::string codeMeaning(uint64_t code, bool afterChecks) {
    // The table's text for number 1 names two causes. With the arguments already checked one of
    // them drops out, so this case must come before the search.
    if (afterChecks && code == kSuccess + 1) {
        return "the server refused the request (its code 1 or 5)";
    }
    const CodeText *c = find(code);
    return c ? c->meaning : "a code this tool does not know";
}

std::string codeHex(uint64_t code) {
    // The text takes 2 characters for 0x, 16 digits and the zero: 19 of the 24 bytes.
    char text[24];
    snprintf(text, sizeof text, "0x%016llx", (unsigned long long)code);
    return text;
}

} // namespace tavctl
