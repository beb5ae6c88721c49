#include "config.h"

#include <stdlib.h>

namespace tavsim {

std::string SimConfig::logPath() const {
    return logFile.empty() ? dataDir + "/server.log" : logFile;
}

namespace {
bool parseNumber(const std::string &text, uint64_t &value) {
    if (text.empty()) {
        return false;
    }
    char *end = nullptr;
    value = strtoull(text.c_str(), &end, 0);
    return *end == '\0';
}
} // namespace

bool parseFault(Fault::Kind kind, const std::string &text, Fault &fault,
                std::string &error) {
    bool needsValue = kind == Fault::kFail || kind == Fault::kDelay;
    std::string name = text;
    std::string value;
    size_t colon = text.find(':');
    if (colon != std::string::npos) {
        name = text.substr(0, colon);
        value = text.substr(colon + 1);
    }
    if (needsValue != (colon != std::string::npos)) {
        error = needsValue ? "expected COMMAND:VALUE in '" + text + "'"
                           : "expected a command alone in '" + text + "'";
        return false;
    }
    fault = Fault{};
    fault.kind = kind;
    fault.command = name == "all" ? -1 : commandFromText(name);
    if (name != "all" && fault.command < 0) {
        error = "unknown command '" + name + "'";
        return false;
    }
    uint64_t number = 0;
    if (needsValue && !parseNumber(value, number)) {
        error = "not a number: '" + value + "'";
        return false;
    }
    fault.errorCode = number;
    fault.delayMs = int(number);
    return true;
}

} // namespace tavsim
