// Abuse controls on the receive path and at zone posts: the rate per
// source address, the per-address zone cap, trusted prefixes, the drop
// counts and their summary line. The ban list itself is bans.cpp.
#include "server/abuse.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "server/index.h"
#include "server/public.h"
#include "server/server.h"
#include "shell/clock.h"
#include "shell/console.h"
#include "shell/net.h"
#include "shell/win.h"

int64_t (*abuse_ms)() = mono_ms;

// Shared with bans.cpp.
std::string ban_path;
bool bans_on = false;

namespace {

uint32_t rate = 0; // datagrams a second per address; 0: no rate
int cap = 0;       // zones per address; 0: no cap
prefix_set trusted;
bool trusting = false;
std::string trusted_text; // as set

// One token bucket per source address, holding one second of the rate.
// The table never grows: forged sources only take over slots. A group of
// four slots keeps the addresses it serves; a newcomer takes a free slot or
// one whose bucket has refilled (taking it resets nothing), and when there
// is none it draws with the other newcomers of the group on the group's
// shared bucket: a colliding address never resets a drained bucket. The
// group comes from the seeded hash, so a sender cannot aim at a victim's.
struct bucket_ {
    uint32_t addr = 0;
    bool used = false;
    double tokens = 0;
    int64_t at = 0;
};
constexpr size_t nbuckets = 4096, ways = 4;
std::array<bucket_, nbuckets> buckets;
std::array<bucket_, nbuckets / ways> shared;

size_t group_of(uint32_t addr) { return size_t(hash_addr(addr) % (nbuckets / ways)) * ways; }

bool refilled(const bucket_ &b, int64_t now_ms) {
    return b.tokens + double(rate) * double(now_ms - b.at) / 1000.0 >= double(rate);
}

bucket_ &bucket_for(uint32_t addr, int64_t now_ms) {
    size_t g = group_of(addr);
    bucket_ *spare = nullptr;
    for (size_t i = g; i < g + ways; ++i) {
        bucket_ &b = buckets[i];
        if (b.used && b.addr == addr) return b;
        if (b.used && !refilled(b, now_ms)) continue;
        // A free slot first, then the least recently used refilled one.
        if (!spare || (spare->used && (!b.used || b.at < spare->at))) spare = &b;
    }
    if (spare) {
        *spare = {addr, true, double(rate), now_ms};
        return *spare;
    }
    bucket_ &s = shared[g / ways];
    if (!s.used) s = {0, true, double(rate), now_ms};
    return s;
}

bool take_token(uint32_t addr, int64_t now_ms) {
    bucket_ &b = bucket_for(addr, now_ms);
    if (now_ms > b.at) {
        b.tokens += double(rate) * double(now_ms - b.at) / 1000.0;
        if (b.tokens > rate) b.tokens = rate;
        b.at = now_ms;
    }
    if (b.tokens < 1) return false;
    b.tokens -= 1;
    return true;
}

// When each address last heard that it holds its zones; a shared slot
// costs at most an extra line.
struct said_ {
    uint32_t addr = 0;
    int64_t at = -1;
};
std::array<said_, 256> said;

// The summary: counts when it was last written, and when the next may go.
uint64_t reported[3] = {0, 0, 0};
int64_t next_summary = 0;

// One setting: a number from 0 to max, empty or unset being 0.
bool number_env(const char *name, unsigned long max, const char *what, unsigned long &v) {
    const char *e = setting_env(name);
    v = 0;
    if (!e || !*e) return true;
    char *end = nullptr;
    unsigned long x = strtoul(e, &end, 10);
    if (*e < '0' || *e > '9' || *end || x > max) {
        fprintf(stderr, "vxdirsrv: %s must be %s from 0 (off) to %lu (got \"%s\")\n", name, what, max, e);
        return false;
    }
    v = x;
    return true;
}

} // namespace

bool abuse_set_trusted(const char *list, std::string &why) {
    trusted.clear();
    trusting = false;
    trusted_text.clear();
    std::string_view s(list ? list : "");
    if (s.empty()) return true;
    size_t at = 0;
    for (;;) {
        size_t comma = s.find(',', at);
        std::string_view item = s.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        prefix_ p;
        const char *reason = nullptr;
        if (!parse_prefix(item, p, reason)) {
            // Appended piece by piece: GCC 12 at -O3 reports a false -Wrestrict
            // overlap in operator+ of a literal and a temporary string.
            why.assign(1, '"').append(item).append("\": ").append(reason);
            trusted.clear();
            return false;
        }
        trusted.add(p);
        if (comma == std::string_view::npos) break;
        at = comma + 1;
    }
    trusted.finish();
    trusting = true;
    trusted_text = list;
    return true;
}

int abuse_cap() { return cap; }

bool cap_exempt(uint32_t src_net) { return trusting && trusted.has(src_net); }

std::string abuse_rules_text() {
    char b[64];
    snprintf(b, sizeof b, "rate=%u cap=%d trusted=", unsigned(rate), cap);
    return std::string(b).append(trusted_text).append(bans_on ? " bans=on" : " bans=off");
}

void abuse_set_rate(uint32_t per_second) {
    rate = per_second;
    buckets.fill(bucket_{});
    shared.fill(bucket_{});
}

void abuse_set_cap(int zones) {
    cap = zones;
    said.fill(said_{});
}

void abuse_set_bans(const char *path) {
    ban_path = path ? path : "";
    bans_on = !ban_path.empty();
}

bool abuse_from_env() {
    unsigned long r, c;
    if (!number_env("VXDIRSRV_RATE_PER_ADDR", 1000000, "a number of datagrams per second", r)) return false;
    if (!number_env("VXDIRSRV_ZONES_PER_ADDR", 65535, "a number of zones", c)) return false;
    std::string why;
    if (!abuse_set_trusted(getenv("VXDIRSRV_TRUSTED"), why)) {
        fprintf(stderr, "vxdirsrv: VXDIRSRV_TRUSTED must be prefixes as ADDR[/LEN],... (%s)\n", why.c_str());
        return false;
    }
    abuse_set_rate(uint32_t(r));
    abuse_set_cap(int(c));
    abuse_set_bans(getenv("VXDIRSRV_BANS"));
    return true;
}

void abuse_start() {
    if (bans_on) bans_load();
    // Nothing watches the clock for controls that are off.
    if (bans_on || rate || cap) add_tick(abuse_tick);
}

void abuse_reset() {
    abuse_set_rate(0);
    abuse_set_cap(0);
    trusted.clear();
    trusting = false;
    trusted_text.clear();
    abuse_set_bans(nullptr);
    bans_load();
    for (int i = 0; i < SA_REASONS; ++i) stats.abuse[size_t(i)] = reported[i] = 0;
    next_summary = 0;
    abuse_ms = mono_ms;
}

size_t abuse_group(uint32_t addr_net) { return group_of(addr_net); }

bool abuse_screening() { return bans_on || rate; }

bool abuse_admit(uint32_t addr_net, int64_t now_ms) {
    if (bans_on && banned(addr_net)) {
        ++stats.abuse[SA_BANNED];
        return false;
    }
    if (!rate || (trusting && trusted.has(addr_net))) return true;
    if (take_token(addr_net, now_ms)) return true;
    ++stats.abuse[SA_RATE];
    return false;
}

bool abuse_drop(int s) {
    // A bound per notification, so a flood never holds up the keyboard,
    // the timer or the other ports: after it, the socket is notified anew.
    constexpr int most = 256;
    int64_t t = abuse_ms();
    ip_ from;
    bool dropped = false;
    for (int i = 0; i < most; ++i) {
        if (!io->peek(s, from)) {
            // Nothing waits any more: the socket is watched again.
            if (dropped) sock_rearm_read(s);
            return dropped;
        }
        if (abuse_admit(from.sin.sin_addr.s_addr, t)) return false;
        io->skip(s);
        dropped = true;
    }
    sock_repost_read(s);
    return true;
}

bool zone_cap_refuses(const zone_ *z) {
    if (!cap) return false;
    uint32_t src = ipx.sin.sin_addr.s_addr;
    // The address the zone would be listed under.
    uint32_t at = src == evilip ? myip : src;
    if (z && z->ip == at) return false;
    if (cap_exempt(src)) return false;
    int held = 0;
    for (int i = 0; i < nzone; ++i) {
        const zone_ &o = zone[size_t(i)];
        // The operator's test zone is not any address's zone.
        if (o.ip == at && !is_test_zone(o)) ++held;
    }
    if (held < cap) return false;
    ++stats.abuse[SA_ZONE_CAP];
    int64_t t = abuse_ms();
    said_ &s = said[hash_addr(at) % said.size()];
    if (s.addr != at || s.at < 0 || t - s.at >= 60000) {
        s = {at, t};
        char b[256];
        snprintf(b, sizeof b, "ZONE CAP: %s holds its %d zones; further ones refused.", dotted(at), cap);
        addtext(b);
    }
    return true;
}

void abuse_tick() {
    if (bans_on) bans_check();
    // One summary line a minute at most, whatever the flood.
    int64_t t = abuse_ms();
    if (t < next_summary) return;
    uint64_t d[SA_REASONS];
    bool any = false;
    for (int i = 0; i < SA_REASONS; ++i) {
        // The counters were set back (tests): count from there.
        if (stats.abuse[size_t(i)] < reported[i]) reported[i] = 0;
        d[i] = stats.abuse[size_t(i)] - reported[i];
        any = any || d[i];
    }
    if (!any) return;
    char b[256];
    snprintf(b, sizeof b, "ABUSE: dropped %llu banned and %llu over-rate datagrams, refused %llu zones over the cap.",
             (unsigned long long)d[0], (unsigned long long)d[1], (unsigned long long)d[2]);
    addtext(b);
    for (int i = 0; i < SA_REASONS; ++i) reported[i] = stats.abuse[size_t(i)];
    next_summary = t + 60000;
}
