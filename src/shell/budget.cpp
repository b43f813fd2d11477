// Token buckets per destination address and for all traffic, refilled at
// the budget's rate and holding one second of it.
#include "shell/budget.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "server/index.h"
#include "server/public.h"
#include "server/stats.h"

uint64_t budget_dropped = 0;

namespace {

struct bucket_ {
    double tokens = 0;
    int64_t at = -1; // last refill; -1: never used, full
};

uint32_t rate_addr = 0, rate_total = 0;
// Addresses that share a slot share a budget: that only ever lowers it, so
// no sender can reset a victim's budget by crowding it out.
std::array<bucket_, 4096> buckets;
bucket_ total_bucket;

// What each address drew on the total budget lately: bytes, fading with a
// time constant of one second. An address that drew more than half the
// total's second may draw further only while the total keeps the excess
// in hand, so one destination (a forged source's victim) cannot take what
// every other asks for; alone it still has all of it. Addresses that share
// a slot share their draw, which only ever lowers it.
struct draw_ {
    double bytes = 0;
    int64_t at = 0;
};
std::array<draw_, 4096> draws;

double drawn(draw_ &d, int64_t now_ms) {
    if (now_ms > d.at) {
        d.bytes *= std::exp(-double(now_ms - d.at) / 1000.0);
        d.at = now_ms;
    }
    return d.bytes;
}

bool take(bucket_ &b, uint32_t rate, int n, int64_t now_ms) {
    if (b.at < 0) {
        b.tokens = rate;
    } else if (now_ms > b.at) {
        b.tokens += double(rate) * double(now_ms - b.at) / 1000.0;
        if (b.tokens > rate) b.tokens = rate;
    }
    b.at = now_ms;
    return b.tokens >= n;
}

uint32_t slot(uint32_t addr) { return uint32_t(hash_addr(addr) % 4096); }

bool parse(const char *name, uint32_t &v) {
    const char *e = setting_env(name);
    v = 0;
    if (!e || !*e) return true;
    char *end = nullptr;
    unsigned long x = strtoul(e, &end, 10);
    if (*end || x > 0xffffffffUL) {
        fprintf(stderr, "vxdirsrv: %s must be a number of bytes per second (got \"%s\")\n", name, e);
        return false;
    }
    v = uint32_t(x);
    return true;
}

} // namespace

void budget_set(uint32_t per_addr, uint32_t total) {
    rate_addr = per_addr;
    rate_total = total;
    buckets.fill(bucket_{});
    total_bucket = bucket_{};
    draws.fill(draw_{});
    budget_dropped = 0;
}

bool budget_from_env() {
    uint32_t a, t;
    if (!parse("VXDIRSRV_BUDGET_ADDR", a) || !parse("VXDIRSRV_BUDGET_TOTAL", t)) return false;
    budget_set(a, t);
    return true;
}

bool budget_on() { return rate_addr || rate_total; }

bool budget_take(uint32_t addr, int n, int64_t now_ms) {
    bucket_ *b = rate_addr ? &buckets[slot(addr)] : nullptr;
    draw_ *d = rate_total ? &draws[slot(addr)] : nullptr;
    bool ok = (!b || take(*b, rate_addr, n, now_ms)) && (!rate_total || take(total_bucket, rate_total, n, now_ms));
    if (ok && d) {
        double excess = drawn(*d, now_ms) - double(rate_total) / 2;
        ok = excess <= 0 || total_bucket.tokens - n >= excess;
    }
    if (!ok) {
        ++budget_dropped;
        ++stats.budget_held;
        return false;
    }
    if (b) b->tokens -= n;
    if (rate_total) {
        total_bucket.tokens -= n;
        d->bytes += n;
    }
    return true;
}
