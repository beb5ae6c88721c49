#include "config/config.h"

#include "base/number.h"

namespace tavsim {

const char *faultName(Fault::Kind kind) {
    static const char *const names[] = {"fail",      "delay",     "stall",     "closeMid",
                                        "badSize",   "pieces",    "latency",   "bandwidth",
                                        "slowClose", "limitData", "timeout",   "reset"};
    return names[kind];
}

std::string SimConfig::logPath() const {
    return logFile.empty() ? dataDir + "/server.log" : logFile;
}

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
    const uint64_t max = kind == Fault::kDelay ? kMaxDelayMs : kMaxFaultCode;
    uint64_t number = 0;
    if (needsValue && !parseNumber(value, 0, max, number)) {
        error = "'" + value + "' in '" + text + "' is not " +
                (kind == Fault::kDelay ? "a delay from 0 to " + std::to_string(max) + " ms"
                                       : "an error code from 0 to " + hexText(max));
        return false;
    }
    fault.errorCode = number;
    fault.delayMs = int(number);
    return true;
}

} // namespace tavsim
