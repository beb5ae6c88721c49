/*
 * Keeps a numbered list of requests behind one mutex and renders its entries as JSON. Recording a
 * request returns its number, which is the handle for adding the answer and notes later. A
 * thread-local journal pointer and number let code that answers a request leave a note without
 * being handed either; a scope object sets them and resets the pointer when it ends.
 */
#include "record/journal.h"

#include "base/logger.h"

#include <algorithm>

namespace tavsim {

namespace {
// The since bound is exclusive: 5 takes entries from 6 on, and 0 takes every number, as numbering
// starts at 1.
bool matches(const JournalEntry &e, const JournalFilter &f) {
    return (f.command < 0 || e.command == f.command) && (f.side < 0 || e.side == f.side) &&
           e.number > f.since;
}

thread_local Journal *currentJournal = nullptr;
thread_local uint64_t currentNumber = 0;
} // namespace

Journal::Journal() : start_(std::chrono::steady_clock::now()) {}

uint64_t Journal::record(JournalEntry entry) {
    entry.time = localTimeNow('T');
    std::lock_guard<std::mutex> lock(mutex_);
    // Taken under the same lock as the number, so a higher number never has a smaller elapsed
    // time. The local time above is read before the lock, so two threads can store theirs out of
    // order.
    entry.elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start_).count();
    entry.number = next_++;
    entries_.push_back(std::move(entry));
    return entries_.back().number;
}

// Numbers only grow, so the entry is found by bisection; a cleared one is
// not found.
JournalEntry *Journal::find(uint64_t number) {
    // The caller must hold mutex_ and drop the pointer before releasing it, because a later
    // push_back may move the entries.
    auto at = std::lower_bound(entries_.begin(), entries_.end(), number,
                               [](const JournalEntry &e, uint64_t n) { return e.number < n; });
    return at != entries_.end() && at->number == number ? &*at : nullptr;
}

void Journal::answered(uint64_t number, uint64_t code, uint64_t size,
                       const std::vector<std::string> &faults, nlohmann::json fields) {
    std::lock_guard<std::mutex> lock(mutex_);
    // If the entry was cleared while its request was being answered, the answer is dropped.
    if (JournalEntry *e = find(number)) {
        e->answered = true;
        e->code = code;
        e->size = size;
        e->faults = faults;
        e->answerFields = std::move(fields);
    }
}

void Journal::note(uint64_t number, const std::string &text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (JournalEntry *e = find(number)) {
        e->notes.push_back(text);
    }
}

std::vector<JournalEntry> Journal::entries(const JournalFilter &filter) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<JournalEntry> found;
    for (const JournalEntry &e : entries_) {
        if (matches(e, filter)) {
            found.push_back(e);
        }
    }
    return found;
}

// Numbering goes on after a clear, so a client's "since" stays meaningful.
void Journal::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
}

// Only the journal's address is kept, so the journal must outlive this scope.
CurrentRequest::CurrentRequest(Journal &journal, uint64_t number) {
    currentJournal = &journal;
    currentNumber = number;
}

// Resets to null, not to an enclosing scope's request: after a nested scope ends, notes of the
// outer one go nowhere.
CurrentRequest::~CurrentRequest() { currentJournal = nullptr; }

void noteOnCurrentRequest(const std::string &text) {
    if (currentJournal) {
        currentJournal->note(currentNumber, text);
    }
}

namespace {
// `note` is every note in one line, for a reader that looks for a
// sentence; `notes` keeps them apart.
std::string joinedNotes(const std::vector<std::string> &notes) {
    std::string line;
    for (const std::string &note : notes) {
        line += (line.empty() ? "" : "; ") + note;
    }
    return line;
}
} // namespace

nlohmann::json toJson(const JournalEntry &e) {
    // Stays null for an unanswered request, which tells it from an answer with code 0.
    nlohmann::json answer = nullptr;
    if (e.answered) {
        answer = {{"code", e.code}, {"size", e.size}, {"faults", e.faults}};
        if (e.answerFields.is_object()) {
            // A field named code, size or faults here replaces the value set above.
            answer.update(e.answerFields);
        }
    }
    return {{"number", e.number},
            {"time", e.time},
            {"elapsedMs", e.elapsedMs},
            {"side", e.side == 0 ? "x" : "y"},
            {"connection", e.connection},
            {"command", commandName(e.command)},
            {"commandNumber", e.command},
            {"cancel", e.cancel},
            {"requestId", guidText(e.requestId)},
            {"fields", e.fields},
            {"answer", answer},
            {"note", joinedNotes(e.notes)},
            {"notes", e.notes}};
}

} // namespace tavsim
