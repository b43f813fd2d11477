// Indexes beside the tables: a client host by address, a zone by name, a
// lock by name. The tables keep their order and their removal rule; each
// index follows every add, removal and move, so a look-up costs the same
// whatever the table's size.
#pragma once
#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

// Key -> the slots that hold it. Several slots may share a key (two test
// zones, a lock file with a name twice); a look-up answers the lowest, as a
// scan from slot 0 would.
template <class K, class H = std::hash<K>, class E = std::equal_to<K>> class slot_index {
  public:
    void add(const K &k, int32_t slot) { m.emplace(k, slot); }
    // The entry in slot `slot` is gone.
    template <class Q> void drop(const Q &k, int32_t slot) {
        auto [a, b] = m.equal_range(k);
        for (; a != b; ++a)
            if (a->second == slot) {
                m.erase(a);
                return;
            }
    }
    // The entry in slot `from` now stands in slot `to`.
    template <class Q> void moved(const Q &k, int32_t from, int32_t to) {
        auto [a, b] = m.equal_range(k);
        for (; a != b; ++a)
            if (a->second == from) {
                a->second = to;
                return;
            }
    }
    // The lowest slot holding k, or -1.
    template <class Q> int32_t find(const Q &k) const {
        auto [a, b] = m.equal_range(k);
        int32_t low = -1;
        for (; a != b; ++a)
            if (low < 0 || a->second < low) low = a->second;
        return low;
    }
    // Whether slot `slot` is filed under k.
    template <class Q> bool has(const Q &k, int32_t slot) const {
        auto [a, b] = m.equal_range(k);
        for (; a != b; ++a)
            if (a->second == slot) return true;
        return false;
    }
    size_t size() const { return m.size(); }
    // Calls f(key, slot) for every filing, in no particular order.
    template <class F> void each(F f) const {
        for (const auto &[k, slot] : m) f(k, slot);
    }
    void clear() { m.clear(); }
    void reserve(size_t n) { m.reserve(n); }
    // The most keys that share one bucket (tests: a chain forged senders built).
    size_t longest_chain() const {
        size_t most = 0;
        for (size_t b = 0; b < m.bucket_count(); ++b) most = std::max(most, m.bucket_size(b));
        return most;
    }
    size_t bucket_count() const { return m.bucket_count(); }

  private:
    std::unordered_multimap<K, int32_t, H, E> m;
};

// Every table's hash is keyed by a seed drawn at start-up, so no sender can
// pick addresses or names that fall into one chain or one slot group.
void hash_seed_init(); // from getrandom(), before any table is filled
void hash_seed_set(uint64_t s); // tests
uint64_t hash_seed();
// An address (network order) mixed with the seed.
uint64_t hash_addr(uint32_t a);
struct addr_hash {
    size_t operator()(uint32_t a) const { return size_t(hash_addr(a)); }
};

// Names are looked up by the text in the datagram, without a copy.
struct name_hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const;
};
using name_index = slot_index<std::string, name_hash, std::equal_to<>>;

extern slot_index<uint32_t, addr_hash> con_by_ip; // IPv4 address, network order
extern name_index zone_by_name;
extern name_index lock_by_name;

// Build all three from the tables (start-up, tests that fill tables by hand).
void index_rebuild();
// Whether each index answers what a plain scan of its table answers, for
// every entry, and holds nothing else (the fuzz target and tests ask).
bool index_agrees();
