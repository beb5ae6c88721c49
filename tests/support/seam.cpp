/*
 * Swaps the event, trace and clock entries of the platform table for functions that work on
 * file-level state, because those functions receive no context pointer of their own. A
 * ReportCapture allocates two lists and installs its hooks; code that reports then appends to the
 * lists, and the query methods copy them under the lock and pick lines apart by their text fields.
 * ScriptedClock plays ticks back from a vector under a second mutex. Putting the table back is
 * left to a SeamScope: the capture owns one, the clock needs one around it.
 */
#include "seam.h"

#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <utility>

namespace tavtest {

namespace {

std::mutex captureLock;
std::vector<EventRecord> *capturedEvents = nullptr;
std::vector<std::string> *capturedTraces = nullptr;

void captureEvent(unsigned short type, unsigned short category,
                  unsigned long eventId, const char *line) {
    std::lock_guard<std::mutex> guard(captureLock);
    // Null once a capture has ended: its destructor frees the lists before the scope_ member
    // restores the old hooks, so a report arriving in between is dropped.
    if (capturedEvents != nullptr) {
        capturedEvents->push_back(EventRecord{type, category, eventId, line});
    }
}

void captureTrace(const char *line) {
    std::lock_guard<std::mutex> guard(captureLock);
    if (capturedTraces != nullptr) {
        capturedTraces->push_back(line);
    }
}

// Returns the text between name and the next ", ". With no separator left, npos - at is still a
// huge count and substr clips it to the end of the line. "FUNC=f, LINE=5" with "FUNC=" gives "f".
std::string field(const std::string &line, const std::string &name) {
    size_t at = line.find(name);
    if (at == std::string::npos) {
        return "";
    }
    at += name.size();
    return line.substr(at, line.find(", ", at) - at);
}

} // namespace

ReportCapture::ReportCapture(bool withTraces) {
    std::lock_guard<std::mutex> guard(captureLock);
    // scope_ was constructed before this body, so what it restores later is the table as it was
    // before the capture.
    capturedEvents = new std::vector<EventRecord>;
    capturedTraces = new std::vector<std::string>;
    tavms::platform::sys.eventReport = captureEvent;
    tavms::platform::sys.traceOutput = captureTrace;
    tavms::platform::traceEnabled = withTraces;
}

ReportCapture::~ReportCapture() {
    std::lock_guard<std::mutex> guard(captureLock);
    delete capturedEvents;
    delete capturedTraces;
    capturedEvents = nullptr;
    capturedTraces = nullptr;
}

std::vector<EventRecord> ReportCapture::events() const {
    std::lock_guard<std::mutex> guard(captureLock);
    return *capturedEvents;
}

std::vector<std::string> ReportCapture::traces() const {
    std::lock_guard<std::mutex> guard(captureLock);
    return *capturedTraces;
}

size_t ReportCapture::count() const {
    std::lock_guard<std::mutex> guard(captureLock);
    return capturedEvents->size();
}

void ReportCapture::clear() {
    std::lock_guard<std::mutex> guard(captureLock);
    capturedEvents->clear();
    capturedTraces->clear();
}

static std::string qualified(const std::string &function) {
    return function.rfind("TAV::", 0) == 0 ? function
                                           : "TAV::MTL::TavMsAccess::" + function;
}

std::vector<std::string> ReportCapture::linesOf(const std::string &function) const {
    std::vector<std::string> lines;
    // events() returns a copy, so the lock is not held while the lines are compared.
    for (const EventRecord &e : events()) {
        if (functionOf(e.line) == qualified(function)) {
            lines.push_back(e.line);
        }
    }
    return lines;
}

bool ReportCapture::has(unsigned short type, const std::string &function,
                        const std::string &message) const {
    for (const EventRecord &e : events()) {
        if (e.type == type && functionOf(e.line) == qualified(function) &&
            messageOf(e.line) == message) {
            return true;
        }
    }
    return false;
}

std::string messageOf(const std::string &line) {
    size_t code = line.find("ErrorCode=0x");
    // Searched from the end, so a message that itself contains ", FILE=" stays whole.
    size_t file = line.rfind(", FILE=");
    if (code == std::string::npos || file == std::string::npos) {
        return "";
    }
    // The message has no label: it starts after 16 hex digits and ", ", that is 12 + 16 + 2 = 30
    // characters past the start of "ErrorCode=0x".
    size_t start = code + strlen("ErrorCode=0x") + 16 + 2;
    return start <= file ? line.substr(start, file - start) : "";
}

std::string functionOf(const std::string &line) { return field(line, "FUNC="); }

// Gives 0 both for a code of zero and for a line without the field.
unsigned long long codeOf(const std::string &line) {
    return strtoull(field(line, "ErrorCode=0x").c_str(), nullptr, 16);
}

namespace {
std::mutex clockLock;
std::vector<uint32_t> clockScript;
size_t clockReads = 0;
} // namespace

void ScriptedClock::install(std::vector<uint32_t> ticks) {
    std::lock_guard<std::mutex> guard(clockLock);
    // The script is never empty, so size() - 1 below cannot wrap.
    clockScript = ticks.empty() ? std::vector<uint32_t>{0} : std::move(ticks);
    clockReads = 0;
    tavms::platform::sys.tickCount = [] {
        std::lock_guard<std::mutex> guard(clockLock);
        // The script {5, 9} yields 5, 9, 9 and so on, while clockReads keeps counting past its
        // end.
        const size_t at = clockReads < clockScript.size() ? clockReads : clockScript.size() - 1;
        ++clockReads;
        return clockScript[at];
    };
}

size_t ScriptedClock::reads() {
    std::lock_guard<std::mutex> guard(clockLock);
    return clockReads;
}

} // namespace tavtest
