// The lock test against a small model of its rules, written apart from it.
//
// Input: flags (1: private mode; count of locks: flags / 2 modulo 9), then
// per lock a name and a password, then the zone name (at most 120 bytes) and
// the post's password. Each text is a length byte and that many bytes;
// zero bytes become 0x01, as no lock, zone name or password holds one.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"

namespace {

std::string text(fz::reader &r, size_t most) {
    auto s = r.take(r.byte() % (most + 1));
    std::string t(s.begin(), s.end());
    for (char &c : t)
        if (c == 0) c = 1;
    return t;
}

struct lock_ {
    std::string name, password;
};

// A lock applies to N when the first length(L)-1 bytes of L (unsigned 16-bit:
// an empty L never applies) start N, or else when all of L stands inside N.
// Every lock that applies needs its password inside W; in private mode at
// least one lock must apply.
int model(const std::vector<lock_> &locks, const std::string &n, const std::string &w, bool priv) {
    bool any = false;
    for (const auto &l : locks) {
        uint16_t k = uint16_t(l.name.size() - 1);
        if (n.size() < k) continue;
        bool prefix = n.compare(0, k, l.name, 0, k) == 0;
        bool inner = n.find(l.name) != std::string::npos;
        if (!prefix && !inner) continue;
        any = true;
        if (w.find(l.password) == std::string::npos) return 1;
    }
    return priv && !any ? 1 : 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fz::begin();
    fz::reader r{data, size};
    uint8_t flags = r.byte();
    bool priv = flags & 1;
    size_t count = flags / 2 % 9;
    std::vector<lock_> locks;
    for (size_t i = 0; i < count; ++i) {
        std::string n = text(r, 40);
        locks.push_back({n, text(r, 40)});
    }
    std::string name = text(r, 120);
    std::string pw = text(r, 255);

    privatemode = priv ? 1 : 0;
    for (size_t i = 0; i < locks.size(); ++i) {
        namelock[i].name = locks[i].name;
        namelock[i].password = locks[i].password;
    }
    nnamelock = int16_t(locks.size());
    // The post's password stands at byte 46 of the shared buffer, as the
    // zone post left it; what follows its end must not count.
    pack.fill(0x41);
    memcpy(&pack[46], pw.data(), pw.size());
    pack[46 + pw.size()] = 0;

    int got = islocked(name.c_str());
    fz::require(got == 0 || got == 1);
    fz::require(got == model(locks, name, pw, priv));
    fz::end();
    return 0;
}
