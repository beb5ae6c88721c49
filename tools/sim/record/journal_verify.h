// Verification of the journal, as WireMock verifies its requests: entries
// matched field by field, counted against what the test expects, and the
// entries that came closest when none matched.
#ifndef TAVMS_SIM_JOURNAL_VERIFY_H
#define TAVMS_SIM_JOURNAL_VERIFY_H

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

namespace tavsim {

// A verification body the call cannot take.
struct BadVerification : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// `request` is {"match": {PATH: MATCHER, ...}, "count": N or {"atLeast":
// N, "atMost": M}}; PATH names a field of an entry as the journal lists
// it, with dots into objects ("fields.account", "answer.code"); MATCHER
// is a value the field equals, or one of {"equalTo": V}, {"contains":
// TEXT}, {"matches": REGEX}, {"absent": true}, {"present": true}. Without
// a count, at least one entry must match. Throws BadVerification for a
// body of another shape.
//
// The answer: {"ok": ..., "count": matched, "entries": [their numbers]},
// and when none matched, "nearMisses": the three entries that failed the
// fewest matchers, each with what differed.
nlohmann::json verifyJournal(const std::vector<nlohmann::json> &entries,
                             const nlohmann::json &request);

} // namespace tavsim

#endif
