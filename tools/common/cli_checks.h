// Option checks both tools use, with messages that name the value given.
#ifndef TAVMS_TOOLS_CLI_CHECKS_H
#define TAVMS_TOOLS_CLI_CHECKS_H

#include <CLI/CLI.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "ipv4.h"

namespace tavtools {

// One of `values`, spelt exactly. The check's name, "{a,b}", is what the
// help, the man page and the completion list.
inline CLI::Validator oneOf(const std::vector<std::string> &values) {
    std::string list, names;
    for (const std::string &value : values) {
        list += (list.empty() ? "" : ", ") + value;
        names += (names.empty() ? "" : ",") + value;
    }
    return CLI::Validator(
        [values, list](std::string &text) {
            return std::find(values.begin(), values.end(), text) != values.end()
                       ? std::string()
                       : "'" + text + "' is not one of " + list;
        },
        "{" + names + "}");
}

// An address in the one form both tools read (see ipv4.h).
inline CLI::Validator strictIPv4() {
    return CLI::Validator([](std::string &text) { return ipv4Problem(text); }, "A.B.C.D");
}

} // namespace tavtools

#endif
