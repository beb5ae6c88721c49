// Every request the sides received, in order, with what was answered: what
// the control API's journal calls list, count and clear.
#ifndef TAVMS_SIM_JOURNAL_H
#define TAVMS_SIM_JOURNAL_H

#include <stdint.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "wire/protocol.h"

namespace tavsim {

struct JournalEntry {
    uint64_t number = 0;  // 1, 2, ... in the order the requests arrived
    std::string time;     // local time, to the millisecond
    int64_t elapsedMs = 0;  // since the simulator started
    int side = 0;
    int connection = 0;
    uint8_t command = 0;
    bool cancel = false;
    Guid requestId{};
    nlohmann::json fields;  // the decoded body
    bool answered = false;
    uint64_t code = 0;       // the answer's error code
    uint64_t size = 0;       // body and raw bytes sent with the answer
    std::vector<std::string> faults;  // the faults played on the answer
    nlohmann::json answerFields;      // what the answer says of a transfer's part
    // Free text answerers add about the request, in the order they did
    // (none unless one does); see noteOnCurrentRequest().
    std::vector<std::string> notes;
};

// Which entries a listing or a count takes: a command (-1 any), a side
// (-1 any), and only those numbered after `since`.
struct JournalFilter {
    int command = -1;
    int side = -1;
    uint64_t since = 0;
};

class Journal {
public:
    Journal();
    // Adds the request and returns its entry's number.
    uint64_t record(JournalEntry entry);
    void answered(uint64_t number, uint64_t code, uint64_t size,
                  const std::vector<std::string> &faults, nlohmann::json fields = nullptr);
    void note(uint64_t number, const std::string &text);
    std::vector<JournalEntry> entries(const JournalFilter &filter);
    void clear();

private:
    JournalEntry *find(uint64_t number);

    std::mutex mutex_;
    std::chrono::steady_clock::time_point start_;
    std::vector<JournalEntry> entries_;
    uint64_t next_ = 1;
};

// While a side's thread answers a request, the journal entry of that
// request is its current one (a scope from the serving loop sets it). An
// answerer, such as the replay of a capture, calls noteOnCurrentRequest()
// to leave a remark on it, for example that the client's request differs
// from the recorded one; outside a request it does nothing.
class CurrentRequest {
public:
    CurrentRequest(Journal &journal, uint64_t number);
    ~CurrentRequest();
    CurrentRequest(const CurrentRequest &) = delete;
    CurrentRequest &operator=(const CurrentRequest &) = delete;
};
void noteOnCurrentRequest(const std::string &text);

nlohmann::json toJson(const JournalEntry &entry);

} // namespace tavsim

#endif
