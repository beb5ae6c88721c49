// The conversion filter: puts a code into a caller's TAV::ErrCode so that
// the first failure of a call wins, and maps the server's codes into the
// library's through two fixed tables.
#include <stdio.h>

#include "outcome/codes.h"
#include "outcome/report.h"

namespace tavms {
namespace {

struct Row {
    unsigned long long key;
    unsigned long long value;
};

// The walk stops at the row with this key without comparing it.
constexpr unsigned long long kEndKey = 63;

// Server codes whose tag byte has bit 7 clear.
constexpr Row kTableA[] = {
    {0, code(0)},   {1, code(1)},   {2, code(15)},  {3, code(12)},
    {4, code(18)},  {5, code(1)},   {6, code(10)},  {7, code(10)},
    {8, code(10)},  {9, code(10)},  {10, code(10)}, {11, code(10)},
    {12, code(10)}, {13, code(10)}, {14, code(10)}, {15, code(10)},
    {16, code(10)}, {17, code(10)}, {18, code(10)}, {19, code(10)},
    {20, code(10)}, {21, code(10)}, {22, code(10)}, {23, code(10)},
    {24, code(10)}, {25, code(10)}, {26, code(10)}, {27, code(10)},
    {28, code(23)}, {29, code(15)}, {30, code(21)}, {31, code(10)},
    {32, code(10)}, {33, code(10)}, {34, code(10)}, {35, code(10)},
    {36, code(10)}, {37, code(10)}, {38, code(10)}, {39, code(10)},
    {40, code(10)}, {41, code(10)}, {42, code(10)}, {43, code(10)},
    {44, code(10)}, {45, code(10)}, {46, code(10)}, {47, code(10)},
    {48, code(10)}, {49, code(10)}, {50, code(10)}, {51, code(7)},
    {52, code(10)}, {53, code(31)}, {54, code(20)}, {55, code(20)},
    {56, code(8)},  {57, code(10)}, {58, code(26)}, {59, code(27)},
    {60, code(28)}, {61, code(29)}, {62, code(30)}, {kEndKey, code(10)},
};

// Server codes whose tag byte has bit 7 set. There is no row for key 0.
constexpr Row kTableB[] = {
    {1, code(10)},  {2, code(10)},  {3, code(10)},  {4, code(10)},
    {5, code(10)},  {6, code(10)},  {7, code(10)},  {8, code(10)},
    {9, code(10)},  {10, code(10)}, {11, code(10)}, {12, code(10)},
    {13, code(10)}, {14, code(10)}, {15, code(10)}, {16, code(10)},
    {17, code(10)}, {18, code(10)}, {19, code(10)}, {20, code(10)},
    {21, code(10)}, {22, code(10)}, {23, code(10)}, {24, code(10)},
    {25, code(10)}, {26, code(10)}, {27, code(21)}, {28, code(21)},
    {29, code(10)}, {30, code(10)}, {31, code(10)}, {32, code(10)},
    {33, code(10)}, {34, code(10)}, {kEndKey, code(10)},
};

template <size_t N> constexpr bool ascendingWithEndRow(const Row (&rows)[N]) {
    for (size_t i = 1; i < N; ++i) {
        if (rows[i - 1].key >= rows[i].key) {
            return false;
        }
    }
    return rows[N - 1].key == kEndKey;
}
static_assert(sizeof kTableA / sizeof kTableA[0] == 64, "table A has 64 rows");
static_assert(sizeof kTableB / sizeof kTableB[0] == 35, "table B has 35 rows");
static_assert(ascendingWithEndRow(kTableA), "table A ascending, end row last");
static_assert(ascendingWithEndRow(kTableB), "table B ascending, end row last");

constexpr unsigned char kOwnTagByte = 0x54;

unsigned char tagByte(unsigned long long value) {
    return static_cast<unsigned char>(value >> 32);
}

template <size_t N>
unsigned long long lookUp(const Row (&rows)[N], unsigned long long key,
                          unsigned long long fallback) {
    for (const Row &row : rows) {
        if (row.key == kEndKey) {
            break;
        }
        if (row.key == key) {
            return row.value;
        }
    }
    return fallback;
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
    return (tagByte(prev) & 0x80) ? lookUp(kTableB, key, set)
                                  : lookUp(kTableA, key, set);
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
