// IPv4 prefixes and prefix sets.
#include "server/prefix.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>

namespace {

// A decimal number of 1 to max_digits digits at s[at], at most max.
bool number(std::string_view s, size_t &at, int max_digits, unsigned max, unsigned &v) {
    // Reads at most max_digits digits. "256" gives 256, above 255, and fails; "007" passes as 7.
    size_t start = at;
    v = 0;
    while (at < s.size() && at - start < size_t(max_digits) && s[at] >= '0' && s[at] <= '9') v = v * 10 + unsigned(s[at++] - '0');
    // A fourth digit is not a shorter number followed by junk.
    if (at < s.size() && s[at] >= '0' && s[at] <= '9') return false;
    return at > start && v <= max;
}

} // namespace

bool parse_prefix(std::string_view s, prefix_ &p, const char *&why) {
    size_t at = 0;
    uint32_t a = 0;
    for (int i = 0; i < 4; ++i) {
        unsigned part;
        if (i > 0) {
            if (at >= s.size() || s[at] != '.') {
                why = "not a dotted IPv4 address";
                return false;
            }
            ++at;
        }
        if (!number(s, at, 3, 255, part)) {
            why = "not a dotted IPv4 address";
            return false;
        }
        a = a << 8 | part;
    }
    // Without a slash the text names one host, so the length is 32.
    unsigned len = 32;
    if (at < s.size() && s[at] == '/') {
        ++at;
        if (!number(s, at, 2, 32, len)) {
            why = "prefix length not 0 to 32";
            return false;
        }
    }
    if (at != s.size()) {
        why = "not an address or prefix";
        return false;
    }
    if (a & ~prefix_mask(int(len))) {
        why = "host bits set";
        return false;
    }
    p = {a, int(len)};
    return true;
}

std::string prefix_text(const prefix_ &p) {
    char b[24];
    uint32_t a = p.net;
    int n = snprintf(b, sizeof b, "%u.%u.%u.%u", a >> 24, a >> 16 & 255, a >> 8 & 255, a & 255);
    if (p.len != 32) snprintf(b + n, sizeof b - size_t(n), "/%d", p.len);
    return b;
}

void prefix_set::clear() {
    for (auto &v : by_len) v.clear();
    used = 0;
    count = 0;
}

// Duplicates are kept here; finish removes them and recounts.
void prefix_set::add(const prefix_ &p) {
    by_len[size_t(p.len)].push_back(p.net);
    used |= uint64_t(1) << p.len;
}

// Must run after the last add; find and has_exact binary-search vectors that only finish sorts.
void prefix_set::finish() {
    count = 0;
    for (auto &v : by_len) {
        std::sort(v.begin(), v.end());
        v.erase(std::unique(v.begin(), v.end()), v.end());
        count += v.size();
    }
}

const prefix_ *prefix_set::find(uint32_t addr_net, prefix_ &hit) const {
    uint32_t a = ntohl(addr_net);
    // Longest first, so the answer names the narrowest entry.
    for (uint64_t u = used; u;) {
        // The highest set bit is the longest length still untried. With lengths 8 and 24 in use,
        // 24 is searched first.
        int len = 63 - __builtin_clzll(u);
        u &= ~(uint64_t(1) << len);
        uint32_t key = a & prefix_mask(len);
        const auto &v = by_len[size_t(len)];
        if (std::binary_search(v.begin(), v.end(), key)) {
            // The result is written into the caller's hit, and a pointer to hit is returned.
            hit = {key, len};
            return &hit;
        }
    }
    return nullptr;
}

bool prefix_set::has_exact(const prefix_ &p) const {
    const auto &v = by_len[size_t(p.len)];
    return std::binary_search(v.begin(), v.end(), p.net);
}
