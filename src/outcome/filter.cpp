// The conversion filter: puts a code into a caller's TAV::ErrCode so that
// the first failure of a call wins, and maps the server's codes into the
// library's through two tables built from the list of codes.
#include <stdio.h>

#include "outcome/codes.h"
#include "outcome/report.h"

namespace tavms {
namespace {

namespace list = resultCodes;

// One table of the filter: the library code of every server code from
// `first` to `last`, by its low word, built from the list of codes.
struct Table {
    unsigned int first;
    unsigned int last;
    unsigned char number[64];
};

constexpr bool claims(const list::ServerCodes &codes, unsigned int low) {
    for (int i = 0; i < codes.count; ++i) {
        if (codes.low[i] == low) {
            return true;
        }
    }
    return false;
}

constexpr const list::ServerCodes &codesOf(const list::ResultCode &c, bool highTag) {
    return highTag ? c.highTag : c.plain;
}

// How many codes of the list claim server code `low`.
constexpr int claimants(unsigned int low, bool highTag) {
    int n = 0;
    for (const list::ResultCode &c : list::kCodes) {
        n += claims(codesOf(c, highTag), low) ? 1 : 0;
    }
    return n;
}

constexpr unsigned int libraryNumber(unsigned int low, bool highTag) {
    for (const list::ResultCode &c : list::kCodes) {
        if (claims(codesOf(c, highTag), low)) {
            return c.number;
        }
    }
    return list::kUnclaimed;
}

constexpr Table build(unsigned int first, unsigned int last, bool highTag) {
    Table t{first, last, {}};
    for (unsigned int low = first; low <= last; ++low) {
        t.number[low - first] = static_cast<unsigned char>(libraryNumber(low, highTag));
    }
    return t;
}

// Every server code a row claims lies in its table's range, and no two
// rows claim the same one.
constexpr bool claimedOnceInRange(bool highTag, unsigned int first, unsigned int last) {
    for (const list::ResultCode &c : list::kCodes) {
        const list::ServerCodes &codes = codesOf(c, highTag);
        for (int i = 0; i < codes.count; ++i) {
            const unsigned int low = codes.low[i];
            if (low < first || low > last || claimants(low, highTag) != 1) {
                return false;
            }
        }
    }
    return true;
}

static_assert(claimedOnceInRange(false, list::kFirstPlain, list::kLastPlain),
              "plain server codes: in range, claimed once");
static_assert(claimedOnceInRange(true, list::kFirstHighTag, list::kLastHighTag),
              "high-tag server codes: in range, claimed once");
static_assert(list::kLastPlain - list::kFirstPlain < sizeof Table::number &&
                  list::kLastHighTag - list::kFirstHighTag < sizeof Table::number,
              "each range fits a table");

// Server codes whose tag byte has bit 7 clear, and those whose tag byte
// has it set.
constexpr Table kPlain = build(list::kFirstPlain, list::kLastPlain, false);
constexpr Table kHighTag = build(list::kFirstHighTag, list::kLastHighTag, true);

constexpr unsigned char kOwnTagByte = static_cast<unsigned char>(list::kTagWord);

unsigned char tagByte(unsigned long long value) {
    return static_cast<unsigned char>(value >> 32);
}

// A server code the table does not know converts to `fallback`.
unsigned long long lookUp(const Table &table, unsigned long long key,
                          unsigned long long fallback) {
    if (key < table.first || key > table.last) {
        return fallback;
    }
    return code(table.number[key - table.first]);
}

unsigned long long convert(unsigned long long prev, unsigned long long set,
                           bool force) {
    if (prev == kSuccess) {
        return set;
    }
    if (tagByte(prev) == kOwnTagByte) {
        return force ? set : prev;
    }
    unsigned long long key = prev & 0xFFFFFFFFULL;
    return (tagByte(prev) & 0x80) ? lookUp(kHighTag, key, set)
                                  : lookUp(kPlain, key, set);
}

} // namespace

unsigned long long filter(unsigned long long prev, unsigned long long set,
                          bool force) {
    unsigned long long result = convert(prev, set, force);
    if (result != kSuccess) {
        char message[kLineSize];
        snprintf(message, kLineLimit,
                 "Convert error code. Prev=0x%016llx -> Set=0x%016llx", prev,
                 result);
        report(kInformation, false, &kNoCode, message, __LINE__,
               TAVMS_FUNCTION(_TavMs_ERROR_FILLTER));
    }
    return result;
}

void filterArray(const unsigned long long *src, TAV::ErrCode *dst, int count) {
    for (int i = 0; i < count; ++i) {
        dst[i].code = filter(src[i], kInternal, false);
    }
}

} // namespace tavms

namespace TAV {
namespace MTL {

unsigned long long TavMsAccess::_TavMs_ERROR_FILLTER(unsigned long long prev,
                                                     unsigned long long set,
                                                     bool force) {
    return tavms::filter(prev, set, force);
}

void TavMsAccess::_TavMs_ERROR_FILLTER(const unsigned long long *src,
                                       TAV::ErrCode *dst, int count) {
    tavms::filterArray(src, dst, count);
}

} // namespace MTL
} // namespace TAV
