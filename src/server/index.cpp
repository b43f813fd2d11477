// The three indexes and their checks against a plain scan.
#include "server/index.h"

#include "server/tables.h"

#include <cstring>
#include <string_view>
#include <vector>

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

// The check is a judge, not code under test: the fuzz targets' coverage
// hooks in its loops only slowed every step they check.
#if defined(__clang__) && defined(__has_attribute)
#if __has_attribute(no_sanitize)
#define VX_JUDGE __attribute__((no_sanitize("coverage")))
#endif
#endif
#ifndef VX_JUDGE
#define VX_JUDGE
#endif

VX_JUDGE bool same(std::string_view a, std::string_view b) {
    return a.size() == b.size() && memcmp(a.data(), b.data(), a.size()) == 0;
}
VX_JUDGE bool same(uint32_t a, uint32_t b) { return a == b; }

// The index holds exactly the table: as many filings as used slots, each
// filing names a used slot whose entry has the filed key, and no slot is
// filed twice. The filings then are the pairs (key of slot i, i), and a
// look-up, which answers the lowest slot filed under a key, answers what a
// scan from slot 0 answers. One walk over the filings, no look-up and no
// allocation once warm: the fuzz target asks after every step.
template <class T, class I, class F> VX_JUDGE bool agrees(const T &table, int32_t n, const I &index, F key) {
    if (index.size() != size_t(n)) return false;
    static std::vector<uint8_t> seen;
    seen.assign(size_t(n), 0);
    bool ok = true;
    index.each([&](const auto &k, int32_t slot) {
        if (!ok) return;
        if (slot < 0 || slot >= n || seen[size_t(slot)] || !same(key(table[size_t(slot)]), k)) {
            ok = false;
            return;
        }
        seen[size_t(slot)] = 1;
    });
    return ok;
}

} // namespace

VX_JUDGE bool index_agrees() {
    return agrees(con, ncon, con_by_ip, [](const con_ &c) { return c.ip.sin.sin_addr.s_addr; }) &&
           agrees(zone, nzone, zone_by_name, [](const zone_ &z) { return std::string_view(z.name); }) &&
           agrees(namelock, nnamelock, lock_by_name, [](const namelock_ &l) { return std::string_view(l.name); });
}
