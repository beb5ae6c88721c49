#include "control/call_values.h"

#include "base/number.h"
#include "wire/protocol.h"

namespace tavsim {

using nlohmann::json;

CallError badRequest(const std::string &what) { return CallError(400, what); }

uint64_t numberIn(const json &value, const char *name, uint64_t max) {
    uint64_t number = 0;
    if (value.is_number_unsigned()) {
        number = value.get<uint64_t>();
    } else if (!value.is_string() || !parseNumber(value.get<std::string>(), 0, max, number)) {
        throw badRequest(std::string(name) + ": not a number from 0 to " + std::to_string(max));
    }
    if (number > max) {
        throw badRequest(std::string(name) + ": more than " + std::to_string(max));
    }
    return number;
}

std::string textIn(const json &value, const char *name) {
    if (!value.is_string()) {
        throw badRequest(std::string(name) + ": expected a string");
    }
    return value.get<std::string>();
}

void onlyFields(const json &body, std::initializer_list<const char *> known) {
    for (const auto &item : body.items()) {
        bool found = false;
        for (const char *name : known) {
            found = found || item.key() == name;
        }
        if (!found) {
            throw badRequest("unknown field '" + item.key() + "'");
        }
    }
}

int sideIndex(const std::string &name) {
    if (name != "x" && name != "y") {
        throw CallError(404, "no side '" + name + "' (x or y)");
    }
    return name == "x" ? 0 : 1;
}

int commandIn(const std::string &text) {
    int command = text == "all" ? -1 : commandFromText(text);
    if (text != "all" && command < 0) {
        throw badRequest("unknown command '" + text + "'");
    }
    return command;
}

namespace {
const char *const kSideNames[] = {"x", "y", "both"};
} // namespace

std::string sidesName(int mask) { return kSideNames[mask - 1]; }

int sidesMask(const std::string &name) {
    for (int mask = 1; mask <= 3; ++mask) {
        if (name == kSideNames[mask - 1]) {
            return mask;
        }
    }
    throw badRequest("side: '" + name + "' is not x, y or both");
}

double probabilityIn(const json &value) {
    if (!value.is_number() || value.get<double>() < 0 || value.get<double>() > 1) {
        throw badRequest("probability: not a number from 0 to 1");
    }
    return value.get<double>();
}

} // namespace tavsim
