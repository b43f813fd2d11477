// The three indexes and their checks against a plain scan.
#include "server/index.h"

#include "server/tables.h"

#include <chrono>
#include <cstring>
#include <sys/random.h>
#include <unistd.h>
#include <string_view>
#include <vector>

slot_index<uint32_t, addr_hash> con_by_ip;

namespace {

uint64_t seed = 0;

// A 64-bit mix in which every input bit moves every output bit.
uint64_t mix(uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

} // namespace

void hash_seed_init() {
    uint64_t s = 0;
    // Without getrandom() the clock and the process still differ per start.
    if (getrandom(&s, sizeof s, 0) != ssize_t(sizeof s))
        s = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^ (uint64_t(getpid()) << 32);
    seed = s;
}
void hash_seed_set(uint64_t s) { seed = s; }
uint64_t hash_seed() { return seed; }
uint64_t hash_addr(uint32_t a) { return mix(seed ^ mix(a + 0x9e3779b97f4a7c15ull)); }

size_t name_hash::operator()(std::string_view s) const {
    uint64_t h = mix(seed ^ s.size());
    size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        uint64_t w;
        memcpy(&w, s.data() + i, 8);
        h = mix(h ^ w);
    }
    uint64_t w = 0;
    if (i < s.size()) memcpy(&w, s.data() + i, s.size() - i);
    return size_t(mix(h ^ w ^ seed));
}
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
