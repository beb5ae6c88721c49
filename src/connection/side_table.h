// The 45 rows of the side table: the mode and the two rounded PC statuses
// that choose a side. Row 44, all zeros, can never match a rounded key.
#ifndef TAVMS_CONNECTION_SIDE_TABLE_H
#define TAVMS_CONNECTION_SIDE_TABLE_H

#include <string.h>

#include "wire_protocol.h"

namespace tavms {

struct SideRow {
    unsigned char connectType;
    unsigned char maintenanceType;
    int statusX;
    int statusY;
    int side;
};

// The rows, with the masked PC statuses spelt short so that a row reads as
// one line of the table.
namespace sideRows {
constexpr int Act = pcStatus::kActive;
constexpr int Alt = pcStatus::kActiveAlternate;
constexpr int Sby = pcStatus::kStandby;
constexpr int One = pcStatus::kStandbyOneSide;
constexpr int Out = pcStatus::kLeftOut;
constexpr int Nq = pcStatus::kNotQualified;

constexpr SideRow kSideRows[] = {
    {0, 0, Act, Nq, 0}, {0, 0, Act, Out, 0}, {0, 0, Alt, Nq, 0},
    {0, 0, Alt, Out, 0}, {0, 0, Nq, Act, 1}, {0, 0, Out, Act, 1},
    {0, 0, Nq, Alt, 1}, {0, 0, Out, Alt, 1}, {1, 0, Act, Out, 0},
    {1, 0, Alt, Out, 0}, {1, 0, Sby, Out, 0}, {1, 0, One, Out, 0},
    {1, 0, Act, Nq, 0}, {1, 0, Alt, Nq, 0}, {1, 0, Sby, Nq, 0},
    {1, 0, One, Nq, 0}, {1, 1, Out, Act, 1}, {1, 1, Out, Alt, 1},
    {1, 1, Out, Sby, 1}, {1, 1, Out, One, 1}, {1, 1, Nq, Act, 1},
    {1, 1, Nq, Alt, 1}, {1, 1, Nq, Sby, 1}, {1, 1, Nq, One, 1},
    {1, 2, Act, Out, 0}, {1, 2, Act, Nq, 0}, {1, 2, Alt, Out, 0},
    {1, 2, Alt, Nq, 0}, {1, 2, Sby, Out, 0}, {1, 2, Sby, Nq, 0},
    {1, 2, Out, Act, 1}, {1, 2, Nq, Act, 1}, {1, 2, Out, Alt, 1},
    {1, 2, Nq, Alt, 1}, {1, 2, Out, Sby, 1}, {1, 2, Nq, Sby, 1},
    {1, 3, Act, Nq, 0}, {1, 3, Act, Out, 0}, {1, 3, Alt, Nq, 0},
    {1, 3, Alt, Out, 0}, {1, 3, Nq, Act, 1}, {1, 3, Out, Act, 1},
    {1, 3, Nq, Alt, 1}, {1, 3, Out, Alt, 1}, {0, 0, 0, 0, 0},
};
} // namespace sideRows
using sideRows::kSideRows;

constexpr bool keysDistinct() {
    constexpr int n = sizeof kSideRows / sizeof kSideRows[0];
    for (int i = 0; i < n; ++i) {
        for (int j = i + 1; j < n; ++j) {
            const SideRow &a = kSideRows[i];
            const SideRow &b = kSideRows[j];
            if (a.connectType == b.connectType &&
                a.maintenanceType == b.maintenanceType &&
                a.statusX == b.statusX && a.statusY == b.statusY) {
                return false;
            }
        }
    }
    return true;
}
static_assert(sizeof kSideRows / sizeof kSideRows[0] == 45, "45 rows");
static_assert(keysDistinct(), "no two rows share a key");

// Fills the object's side table (its key and side columns) with the rows
// above. A template because the table's type is private to the class.
template <class Table> void fillSideTable(Table &table) {
    constexpr int n = sizeof kSideRows / sizeof kSideRows[0];
    static_assert(sizeof table.side / sizeof table.side[0] == n, "45 rows");
    memset(&table, 0, sizeof table);
    for (int row = 0; row < n; ++row) {
        const SideRow &r = kSideRows[row];
        table.key[row].connectType = r.connectType;
        table.key[row].maintenanceType = r.maintenanceType;
        table.key[row].pcStatusAlpha[0] = r.statusX;
        table.key[row].pcStatusAlpha[1] = r.statusY;
        table.side[row] = r.side;
    }
}

} // namespace tavms

#endif
