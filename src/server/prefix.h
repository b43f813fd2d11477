// IPv4 prefixes ("198.51.100.0/24", "203.0.113.7") and sets of them whose
// look-up costs the same with ten prefixes or a hundred thousand.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// One prefix, the network in host order with its host bits clear.
struct prefix_ {
    uint32_t net = 0;
    int len = 32;
    bool operator==(const prefix_ &) const = default;
};

// "a.b.c.d" or "a.b.c.d/len": four decimal parts of 0 to 255 and a length
// of 0 to 32. False with the reason in why; host bits set are an error.
bool parse_prefix(std::string_view s, prefix_ &p, const char *&why);
// Dotted text of a prefix; "/32" is left out.
std::string prefix_text(const prefix_ &p);

// A set of prefixes: one sorted array per prefix length, so a look-up is
// one binary search per length in use (at most 33).
class prefix_set {
  public:
    void clear();
    void add(const prefix_ &p);
    // Sort after the adds; look-ups before it miss what was added since.
    void finish();
    // The longest prefix that holds addr (network order); null if none.
    const prefix_ *find(uint32_t addr_net, prefix_ &hit) const;
    bool has(uint32_t addr_net) const {
        prefix_ hit;
        return find(addr_net, hit) != nullptr;
    }
    // Whether exactly this prefix is in the set.
    bool has_exact(const prefix_ &p) const;
    size_t size() const { return count; }

  private:
    std::array<std::vector<uint32_t>, 33> by_len;
    uint64_t used = 0; // bit n: some prefix of length n
    size_t count = 0;
};

inline uint32_t prefix_mask(int len) { return len == 0 ? 0 : ~uint32_t(0) << (32 - len); }
