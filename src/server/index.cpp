// The three indexes and their checks against a plain scan.
#include "server/index.h"

#include "server/tables.h"

slot_index<uint32_t> con_by_ip;
name_index zone_by_name;
name_index lock_by_name;

void index_rebuild() {
    con_by_ip.clear();
    zone_by_name.clear();
    lock_by_name.clear();
    con_by_ip.reserve(con.size());
    lock_by_name.reserve(namelock.size());
    zone_by_name.reserve(zone.size());
    for (int32_t i = 0; i < ncon; ++i) con_by_ip.add(con[size_t(i)].ip.sin.sin_addr.s_addr, i);
    for (int32_t i = 0; i < nzone; ++i) zone_by_name.add(zone[size_t(i)].name, i);
    for (int32_t i = 0; i < nnamelock; ++i) lock_by_name.add(namelock[size_t(i)].name, i);
}

namespace {

// Every used slot is filed under its key and nothing else is filed (so the
// index holds exactly the table); a look-up gives a slot at or below each
// entry that holds the same key, and none below it does. No allocation: the
// fuzz target asks after every step.
template <class T, class I, class F> bool agrees(const T &table, int32_t n, const I &index, F key) {
    if (index.size() != size_t(n)) return false;
    for (int32_t i = 0; i < n; ++i) {
        auto k = key(table[size_t(i)]);
        if (!index.has(k, i)) return false;
        int32_t low = index.find(k);
        if (low < 0 || low > i || !(key(table[size_t(low)]) == k)) return false;
    }
    // The lowest of each key: no earlier slot holds it.
    for (int32_t i = 0; i < n; ++i) {
        auto k = key(table[size_t(i)]);
        if (index.find(k) == i) continue;
        int32_t low = index.find(k);
        for (int32_t j = 0; j < low; ++j)
            if (key(table[size_t(j)]) == k) return false;
    }
    return true;
}

} // namespace

bool index_agrees() {
    return agrees(con, ncon, con_by_ip, [](const con_ &c) { return c.ip.sin.sin_addr.s_addr; }) &&
           agrees(zone, nzone, zone_by_name, [](const zone_ &z) { return std::string_view(z.name); }) &&
           agrees(namelock, nnamelock, lock_by_name, [](const namelock_ &l) { return std::string_view(l.name); });
}
