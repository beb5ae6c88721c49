// The library's result codes, in one list: the number each carries in the
// low word under the library's tag word, its name, a one-line meaning, and
// the server codes the conversion filter turns into it. The library's
// filter and named codes, tavmsctl's names and meanings, and the
// dissector's tables all come from this list (the dissector's by a test
// that reads them against it), so it is plain C++ with no standard library.
#ifndef TAVMS_PROTOCOL_RESULT_CODES_H
#define TAVMS_PROTOCOL_RESULT_CODES_H

namespace tavms {
namespace resultCodes {

// The high word of every code of the library; its low byte is the tag
// byte that tells the library's codes from the server's.
constexpr unsigned int kTagWord = 0x80000054;

// The low words of the server codes one library code is converted from.
struct ServerCodes {
    int count;
    unsigned int low[3];
};
constexpr ServerCodes none() { return {0, {}}; }
constexpr ServerCodes from(unsigned int a) { return {1, {a}}; }
constexpr ServerCodes from(unsigned int a, unsigned int b) { return {2, {a, b}}; }

struct ResultCode {
    unsigned int number;
    const char *name;
    const char *meaning;
    // Server codes whose tag byte has bit 7 clear, and those whose tag
    // byte has it set: the filter keeps a table for each.
    ServerCodes plain;
    ServerCodes highTag;
};

// The server's own codes that the library passes on under a number of its
// own are named after the server code they came from.
inline constexpr ResultCode kCodes[] = {
    {0, "SUCCESS", "the call succeeded", from(0), none()},
    {1, "INVALID_ARGUMENT", "an argument is wrong or out of range, or the server refused the request (server code 1 or 5)", from(1, 5), none()},
    {2, "ALREADY_CONNECTED", "connect on an object that is already connected", none(), none()},
    {3, "TIMEOUT", "a send or receive did not complete within its deadline", none(), none()},
    {4, "CONNECT_FAILED", "the connection to the side failed, or there was no connection to end", none(), none()},
    {7, "SERVER_CODE_51", "the server answered with its code 51", from(51), none()},
    {8, "SERVER_CODE_56", "the server answered with its code 56", from(56), none()},
    {10, "GENERAL_FAILURE", "the server refused with a code the library does not name, or its answer was malformed (wrong command or size), or the library itself failed", none(), none()},
    {12, "NO_SIDE", "no side can be chosen for the PC statuses received (or server code 3)", from(3), none()},
    {13, "CLIENT_WORD_CHANGED", "reconnect: the server's client word changed", none(), none()},
    {14, "TAIL_WORD_CHANGED", "reconnect: the server's tail word changed", none(), none()},
    {15, "SERVER_CODE_2", "the server answered with its code 2 or 29", from(2, 29), none()},
    {16, "NOT_CONNECTED", "not connected, or the server closed the connection", none(), none()},
    {17, "SOCKET_FAILED", "a socket call failed while connecting", none(), none()},
    {18, "SERVER_CODE_4", "the server answered with its code 4", from(4), none()},
    {20, "SERVER_CODE_54", "the server answered with its code 54 or 55", from(54, 55), none()},
    {21, "SERVER_CODE_30", "the server answered with its code 30, 27 or 28", from(30), from(27, 28)},
    {23, "SERVER_CODE_28", "the server answered with its code 28", from(28), none()},
    {24, "NO_SIDE_QUALIFIES", "neither side, or both sides, qualify for the connection", none(), none()},
    {25, "SIDE_UNAVAILABLE", "the side asked for reports PC status 0x53 or 0x43", none(), none()},
    {26, "SERVER_CODE_58", "the server answered with its code 58", from(58), none()},
    {27, "SERVER_CODE_59", "the server answered with its code 59", from(59), none()},
    {28, "SERVER_CODE_60", "the server answered with its code 60", from(60), none()},
    {29, "SERVER_CODE_61", "the server answered with its code 61", from(61), none()},
    {30, "SERVER_CODE_62", "the server answered with its code 62", from(62), none()},
    {31, "SERVER_CODE_53", "the server answered with its code 53", from(53), none()},
};
constexpr int kCount = int(sizeof kCodes / sizeof kCodes[0]);

// The server codes each table knows, by low word: a known code that no row
// above claims becomes this one; an unknown code is no conversion, and the
// filter keeps the code it was asked to record.
constexpr unsigned int kUnclaimed = 10;
constexpr unsigned int kFirstPlain = 0;
constexpr unsigned int kLastPlain = 62;
constexpr unsigned int kFirstHighTag = 1;
constexpr unsigned int kLastHighTag = 34;

constexpr bool sameText(const char *a, const char *b) {
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

constexpr int indexOf(const char *name) {
    int i = 0;
    while (i < kCount && !sameText(kCodes[i].name, name)) {
        ++i;
    }
    return i;
}

// The number of the code named `name`; a name the list lacks reads past
// its end, which stops a constant's compilation.
constexpr unsigned int numberOf(const char *name) {
    return kCodes[indexOf(name)].number;
}

static_assert(numberOf("GENERAL_FAILURE") == kUnclaimed,
              "an unclaimed server code becomes the general failure");

} // namespace resultCodes
} // namespace tavms

#endif
