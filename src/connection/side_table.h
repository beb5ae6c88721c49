// The 45 rows of the side table: the mode and the two rounded PC statuses
// that choose a side. Row 44, all zeros, can never match a rounded key.
#ifndef TAVMS_CONNECTION_SIDE_TABLE_H
#define TAVMS_CONNECTION_SIDE_TABLE_H

#include <string.h>

namespace tavms {

struct SideRow {
    unsigned char connectType;
    unsigned char maintenanceType;
    int statusX;
    int statusY;
    int side;
};

constexpr SideRow kSideRows[] = {
    {0, 0, 0x55, 0x61, 0}, {0, 0, 0x55, 0x60, 0}, {0, 0, 0x45, 0x61, 0},
    {0, 0, 0x45, 0x60, 0}, {0, 0, 0x61, 0x55, 1}, {0, 0, 0x60, 0x55, 1},
    {0, 0, 0x61, 0x45, 1}, {0, 0, 0x60, 0x45, 1}, {1, 0, 0x55, 0x60, 0},
    {1, 0, 0x45, 0x60, 0}, {1, 0, 0x23, 0x60, 0}, {1, 0, 0x21, 0x60, 0},
    {1, 0, 0x55, 0x61, 0}, {1, 0, 0x45, 0x61, 0}, {1, 0, 0x23, 0x61, 0},
    {1, 0, 0x21, 0x61, 0}, {1, 1, 0x60, 0x55, 1}, {1, 1, 0x60, 0x45, 1},
    {1, 1, 0x60, 0x23, 1}, {1, 1, 0x60, 0x21, 1}, {1, 1, 0x61, 0x55, 1},
    {1, 1, 0x61, 0x45, 1}, {1, 1, 0x61, 0x23, 1}, {1, 1, 0x61, 0x21, 1},
    {1, 2, 0x55, 0x60, 0}, {1, 2, 0x55, 0x61, 0}, {1, 2, 0x45, 0x60, 0},
    {1, 2, 0x45, 0x61, 0}, {1, 2, 0x23, 0x60, 0}, {1, 2, 0x23, 0x61, 0},
    {1, 2, 0x60, 0x55, 1}, {1, 2, 0x61, 0x55, 1}, {1, 2, 0x60, 0x45, 1},
    {1, 2, 0x61, 0x45, 1}, {1, 2, 0x60, 0x23, 1}, {1, 2, 0x61, 0x23, 1},
    {1, 3, 0x55, 0x61, 0}, {1, 3, 0x55, 0x60, 0}, {1, 3, 0x45, 0x61, 0},
    {1, 3, 0x45, 0x60, 0}, {1, 3, 0x61, 0x55, 1}, {1, 3, 0x60, 0x55, 1},
    {1, 3, 0x61, 0x45, 1}, {1, 3, 0x60, 0x45, 1}, {0, 0, 0, 0, 0},
};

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
