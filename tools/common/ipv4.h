// The one reading of an IPv4 address the tools accept: exactly four
// decimal numbers from 0 to 255 joined by dots, with no sign, space, hex,
// octal-looking leading zero or missing part. The command-line checks and
// the connects both use it, so an address is never checked one way and
// used another (inet_addr, for instance, reads "0x7f.1.1.1" and "010.1.1.1"
// as numbers in other bases, and stops at "1.2.3.4x").
#ifndef TAVMS_TOOLS_IPV4_H
#define TAVMS_TOOLS_IPV4_H

#include <stdint.h>

#include <string>

namespace tavtools {

// The address in host byte order; false, with `value` untouched, for
// anything but a strict dotted quad.
inline bool parseIPv4(const std::string &text, uint32_t &value) {
    uint32_t result = 0;
    size_t at = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (at >= text.size() || text[at] != '.') {
                return false;
            }
            ++at;
        }
        const size_t start = at;
        unsigned number = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 3) {
            number = number * 10 + unsigned(text[at] - '0');
            ++at;
        }
        const size_t digits = at - start;
        if (digits == 0 || number > 255 || (digits > 1 && text[start] == '0')) {
            return false;
        }
        result = result << 8 | number;
    }
    if (at != text.size()) {
        return false;
    }
    value = result;
    return true;
}

// What is wrong with `text` as an address, for a usage message naming the
// option; empty when it is a strict dotted quad.
inline std::string ipv4Problem(const std::string &text) {
    uint32_t ignored = 0;
    if (parseIPv4(text, ignored)) {
        return "";
    }
    return "'" + text +
           "' is not an IPv4 address: give four numbers from 0 to 255 joined by dots, "
           "such as 127.0.0.1";
}

// The dotted quad of a host-order address.
inline std::string ipv4Text(uint32_t value) {
    return std::to_string(value >> 24) + "." + std::to_string(value >> 16 & 0xFF) + "." +
           std::to_string(value >> 8 & 0xFF) + "." + std::to_string(value & 0xFF);
}

} // namespace tavtools

#endif
