// The dissector's tables of codes against the list the library and
// tavmsctl are built from: the dissector is one Lua file, installed as it
// stands, so its tables are copies, and this test keeps them true.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "result_codes.h"

namespace {

namespace list = tavms::resultCodes;

std::string dissectorText() {
    std::ifstream in(TAVMS_DISSECTOR_PATH);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The entries `[key] = value` of the table constructor `local NAME = { ... }`.
std::map<unsigned, std::string> luaTable(const std::string &text, const std::string &name) {
    std::map<unsigned, std::string> entries;
    const std::regex start("\nlocal " + name + " = \\{");
    std::smatch found;
    if (!std::regex_search(text, found, start)) {
        ADD_FAILURE() << "no table " << name;
        return entries;
    }
    const size_t from = size_t(found.position(0) + found.length(0));
    const std::string body = text.substr(from, text.find('}', from) - from);
    const std::regex entry("\\[(\\d+)\\]\\s*=\\s*(\"[^\"]*\"|\\d+)");
    for (std::sregex_iterator e(body.begin(), body.end(), entry), end; e != end; ++e) {
        entries[unsigned(std::stoul((*e)[1]))] = (*e)[2];
    }
    return entries;
}

std::string quoted(const char *name) { return std::string("\"") + name + "\""; }

// The server codes of one table as the list converts them.
std::map<unsigned, std::string> conversions(bool highTag) {
    std::map<unsigned, std::string> expected;
    for (const list::ResultCode &c : list::kCodes) {
        const list::ServerCodes &codes = highTag ? c.highTag : c.plain;
        for (int i = 0; i < codes.count; ++i) {
            expected[codes.low[i]] = std::to_string(c.number);
        }
    }
    return expected;
}

// The entries as the Lua file would write them, for the failure message.
std::string asLua(const std::map<unsigned, std::string> &entries) {
    std::string out;
    for (const auto &[key, value] : entries) {
        out += "[" + std::to_string(key) + "] = " + value + ", ";
    }
    return out;
}

} // namespace

TEST(DissectorCodes, TablesMatchTheListOfCodes) {
    const std::string text = dissectorText();
    ASSERT_FALSE(text.empty()) << "cannot read " << TAVMS_DISSECTOR_PATH;
    std::map<unsigned, std::string> names;
    for (const list::ResultCode &c : list::kCodes) {
        names[c.number] = quoted(c.name);
    }
    struct Case {
        const char *table;
        std::map<unsigned, std::string> expected;
    } cases[] = {
        {"CODE_NAMES", names},
        {"SERVER_CODES", conversions(false)},
        {"SERVER_CODES_HIGH_TAG", conversions(true)},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(luaTable(text, c.table), c.expected)
            << c.table << " should read { " << asLua(c.expected) << "}";
    }
}

TEST(DissectorCodes, OwnTagIsTheLibrarysTagWord) {
    const std::regex ownTag("\nlocal OWN_TAG = 0x([0-9A-Fa-f]+)\n");
    const std::string text = dissectorText();
    std::smatch found;
    ASSERT_TRUE(std::regex_search(text, found, ownTag));
    EXPECT_EQ(std::stoul(found[1], nullptr, 16), list::kTagWord);
}
