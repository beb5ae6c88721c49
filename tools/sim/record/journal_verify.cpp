/*
 * Checks a list of journal entries, already in JSON, against a request body. The body is first
 * turned into matchers and a lower and upper bound, so a malformed one throws before any entry is
 * looked at. Each entry is then run through every matcher: one without mismatches is counted, the
 * others are kept with their reasons. The count decides the result, and the kept entries serve as
 * near misses if nothing matched.
 */
#include "record/journal_verify.h"

#include <algorithm>
#include <regex>
#include <string>

namespace tavsim {

using nlohmann::json;

namespace {
constexpr size_t kNearMisses = 3;

struct Matcher {
    std::string path;
    std::string kind;  // equalTo, contains, matches, absent, present
    json value;
    std::regex pattern;
};

// Texts from the wire need not be UTF-8.
std::string shown(const json &value) {
    // The replace handler puts a substitute character for invalid UTF-8, where dump's default
    // would throw.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The field at a dotted path, or null when some part of it is missing.
const json *fieldAt(const json &entry, const std::string &path) {
    const json *at = &entry;
    size_t start = 0;
    for (;;) {
        const size_t dot = path.find('.', start);
        // Without a further dot, the length computed from npos is too large and substr stops at
        // the end of the path. For "answer.code" the parts are "answer" (start 0, dot 6) and then
        // "code" (start 7).
        const std::string part = path.substr(start, dot - start);
        // A path into something that is not an object counts as missing, so "answer.code" is
        // missing while an entry's answer is null.
        if (!at->is_object() || !at->contains(part)) {
            return nullptr;
        }
        at = &(*at)[part];
        if (dot == std::string::npos) {
            return at;
        }
        start = dot + 1;
    }
}

Matcher matcherOf(const std::string &path, const json &rule) {
    // A plain value is shorthand for equalTo. An object is always read as a matcher, so comparing
    // with an object needs {"equalTo": {...}} spelled out.
    Matcher m{path, "equalTo", rule, {}};
    if (!rule.is_object()) {
        return m;
    }
    if (rule.size() != 1) {
        throw BadVerification("match." + path + ": one of equalTo, contains, matches, absent, present");
    }
    m.kind = rule.begin().key();
    m.value = rule.begin().value();
    if (m.kind == "contains" || m.kind == "matches") {
        if (!m.value.is_string()) {
            throw BadVerification("match." + path + "." + m.kind + ": expected a string");
        }
    } else if (m.kind == "absent" || m.kind == "present") {
        if (m.value != true) {
            throw BadVerification("match." + path + "." + m.kind + ": expected true");
        }
    } else if (m.kind != "equalTo") {
        throw BadVerification("match." + path + ": unknown matcher '" + m.kind + "'");
    }
    // Compiled once here, since the pattern is used on each entry.
    if (m.kind == "matches") {
        try {
            m.pattern = std::regex(m.value.get<std::string>());
        } catch (const std::regex_error &e) {
            throw BadVerification("match." + path + ".matches: not a regular expression");
        }
    }
    return m;
}

// Empty when the entry's field passes, else what differs.
std::string mismatch(const json &entry, const Matcher &m) {
    const json *field = fieldAt(entry, m.path);
    const std::string have = field ? shown(*field) : "missing";
    // Absent is settled before the missing-field check below, which fails every other kind. A
    // field that holds null exists, so it is present and not absent.
    if (m.kind == "absent") {
        return field ? m.path + " is " + have + ", wanted absent" : "";
    }
    if (!field) {
        return m.path + " is missing";
    }
    bool passes = false;
    if (m.kind == "present") {
        passes = true;
    } else if (m.kind == "equalTo") {
        // Compares JSON values, not text: the number 5 does not equal the string "5".
        passes = *field == m.value;
    } else if (field->is_string()) {
        const std::string text = field->get<std::string>();
        // Contains and matches fail on fields that are not strings. regex_search accepts a hit
        // anywhere in the text, so a pattern for the whole text needs ^ and $.
        passes = m.kind == "contains" ? text.find(m.value.get<std::string>()) != std::string::npos
                                      : std::regex_search(text, m.pattern);
    }
    return passes ? "" : m.path + " is " + have + ", wanted " + m.kind + " " + shown(m.value);
}

// Sets an inclusive range: no count gives 1 to the maximum, 2 gives 2 to 2, {"atLeast": 2} gives 2
// to the maximum, and {"atMost": 3} gives 0 to 3.
void countBounds(const json &request, uint64_t &least, uint64_t &most) {
    least = 1;
    most = UINT64_MAX;
    if (!request.contains("count")) {
        return;
    }
    const json &count = request["count"];
    if (count.is_number_unsigned()) {
        least = most = count.get<uint64_t>();
        return;
    }
    if (!count.is_object() || count.empty()) {
        throw BadVerification("count: a number, or {\"atLeast\": N, \"atMost\": M}");
    }
    for (const auto &bound : count.items()) {
        if ((bound.key() != "atLeast" && bound.key() != "atMost") ||
            !bound.value().is_number_unsigned()) {
            throw BadVerification("count: only atLeast and atMost, each a whole number");
        }
        (bound.key() == "atLeast" ? least : most) = bound.value().get<uint64_t>();
    }
    // Without atLeast the default of 1 must go, or {"atMost": 3} would fail when nothing matches.
    least = count.contains("atLeast") ? least : 0;
}
} // namespace

json verifyJournal(const std::vector<json> &entries, const json &request) {
    for (const auto &item : request.items()) {
        if (item.key() != "match" && item.key() != "count") {
            throw BadVerification("unknown field '" + item.key() + "'");
        }
    }
    const json match = request.value("match", json::object());
    if (!match.is_object()) {
        throw BadVerification("match: expected an object of field matchers");
    }
    std::vector<Matcher> matchers;
    for (const auto &item : match.items()) {
        matchers.push_back(matcherOf(item.key(), item.value()));
    }
    uint64_t least = 0, most = 0;
    countBounds(request, least, most);

    json numbers = json::array();
    std::vector<std::pair<size_t, json>> misses;  // failed matchers, the miss
    for (const json &entry : entries) {
        // Collects every mismatch instead of stopping at the first, because their number ranks the
        // near misses. With no matchers it stays empty and each entry counts.
        json differences = json::array();
        for (const Matcher &m : matchers) {
            const std::string why = mismatch(entry, m);
            if (!why.empty()) differences.push_back(why);
        }
        if (differences.empty()) {
            // The entry must have a "number" field, since reading a missing key of a const json is
            // undefined.
            numbers.push_back(entry["number"]);
        } else {
            misses.emplace_back(differences.size(),
                                json{{"entry", entry}, {"mismatches", differences}});
        }
    }
    const uint64_t count = numbers.size();
    json answer = {{"ok", count >= least && count <= most}, {"count", count}, {"entries", numbers}};
    // Depends on the count, not on ok: a request for count 0 that succeeds still lists near
    // misses.
    if (count == 0) {
        // The stable sort keeps entries with equally many mismatches in the order they were given.
        std::stable_sort(misses.begin(), misses.end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });
        json near = json::array();
        for (size_t i = 0; i < misses.size() && i < kNearMisses; ++i) {
            near.push_back(misses[i].second);
        }
        answer["nearMisses"] = near;
    }
    return answer;
}

} // namespace tavsim
