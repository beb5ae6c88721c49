// The one reading of a number the simulator accepts on its command line,
// in its INI file and in its fault options: decimal digits, or hex digits
// after "0x", with no sign, space or other base. strtoul and its kin would
// also take " 12", "+12", "-5" (as a huge number) and "010" (as eight).
#ifndef TAVMS_SIM_NUMBER_H
#define TAVMS_SIM_NUMBER_H

#include <stdint.h>

#include <charconv>
#include <string>

namespace tavsim {

// The number in `text` when it lies from `min` to `max`; false, with
// `value` untouched, otherwise.
inline bool parseNumber(const std::string &text, uint64_t min, uint64_t max, uint64_t &value) {
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char *first = text.data() + (hex ? 2 : 0);
    const char *last = text.data() + text.size();
    uint64_t number = 0;
    auto result = std::from_chars(first, last, number, hex ? 16 : 10);
    if (first == last || result.ec != std::errc() || result.ptr != last || number < min ||
        number > max) {
        return false;
    }
    value = number;
    return true;
}

// "0x55" for 0x55: how the status words are shown.
inline std::string hexText(uint64_t value) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    do {
        text.insert(text.begin(), digits[value & 0xF]);
        value >>= 4;
    } while (value);
    if (text.size() == 1) {
        text.insert(text.begin(), '0');
    }
    return "0x" + text;
}

} // namespace tavsim

#endif
