// The public switch and its settings.
#include "server/public.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "server/stats.h"
#include "shell/clock.h"
#include "shell/console.h"

public_ pub;

namespace {

bool public_on() {
    const char *e = getenv("VXDIRSRV_PUBLIC");
    return e && strcmp(e, "1") == 0;
}

// What VXDIRSRV_PUBLIC=1 sets where the operator did not.
struct public_default {
    const char *name, *value;
};
constexpr public_default defaults[] = {
    {"VXDIRSRV_DROP_SHORT", "1"},
    // 20 % loss each way costs about 1.8 sends a chunk; 8 leaves room.
    {"VXDIRSRV_TRANSFER_SENDS", "8"},
    {"VXDIRSRV_EVICT_ONCE", "1"},
    {"VXDIRSRV_LATEST_PORT", "1"},
    // A full list (123,104 bytes) in two seconds.
    {"VXDIRSRV_BUDGET_ADDR", "65536"},
    // One list request and 257 acknowledgements a second, and room.
    {"VXDIRSRV_RATE_PER_ADDR", "300"},
    {"VXDIRSRV_ZONES_PER_ADDR", "16"},
};

// One setting from 0 to max.
bool number(const char *name, long max, int32_t &out) {
    const char *e = setting_env(name);
    out = 0;
    if (!e || !*e) return true;
    char *end = nullptr;
    long v = strtol(e, &end, 10);
    if (*e < '0' || *e > '9' || *end || v > max) {
        fprintf(stderr, "vxdirsrv: %s must be a number from 0 (off) to %ld (got \"%.40s\")\n", name, max, e);
        return false;
    }
    out = int32_t(v);
    return true;
}

bool flag(const char *name, bool &out) {
    int32_t v;
    if (!number(name, 1, v)) return false;
    out = v == 1;
    return true;
}

} // namespace

const char *setting_env(const char *name) {
    const char *e = getenv(name);
    if (e || !public_on()) return e;
    for (const auto &d : defaults)
        if (strcmp(d.name, name) == 0) return d.value;
    return nullptr;
}

bool public_from_env(int32_t table) {
    const char *e = getenv("VXDIRSRV_PUBLIC");
    if (e && *e && strcmp(e, "0") != 0 && strcmp(e, "1") != 0) {
        fprintf(stderr, "vxdirsrv: VXDIRSRV_PUBLIC must be 0 or 1 (got \"%.40s\")\n", e);
        return false;
    }
    public_ p;
    p.on = public_on();
    if (!flag("VXDIRSRV_DROP_SHORT", p.drop_short) || !number("VXDIRSRV_TRANSFER_SENDS", 1000, p.send_bound) ||
        !flag("VXDIRSRV_EVICT_ONCE", p.evict_once) || !number("VXDIRSRV_MAX_TRANSFERS", 65536, p.max_transfers) ||
        !flag("VXDIRSRV_LATEST_PORT", p.latest_port))
        return false;
    // A quarter of the table, so that a full table always has hosts without
    // a transfer to give their slots; at most 1,024 (126 MB in TMP).
    if (p.on && !getenv("VXDIRSRV_MAX_TRANSFERS")) p.max_transfers = std::clamp(table / 4, 1, 1024);
    pub = p;
    return true;
}

namespace {
uint64_t spent_said = 0;
time_t spent_at = 0;
} // namespace

void public_reset() {
    pub = public_{};
    spent_said = 0;
    spent_at = 0;
}

void public_summary() {
    if (stats.transfers_spent < spent_said) spent_said = 0;
    time_t t = now();
    if (stats.transfers_spent == spent_said || (spent_at && t - spent_at < 60)) return;
    char b[96];
    snprintf(b, sizeof b, "TRANSFERS: %llu ended at their bound of sends.",
             (unsigned long long)(stats.transfers_spent - spent_said));
    addtext(b);
    spent_said = stats.transfers_spent;
    spent_at = t;
}

int client_min_len(uint8_t type) {
    switch (type) {
    case 1: return 6;  // xx 01 a b c d: four bytes echoed
    case 3: return 11; // xx 03 and bytes 2-9 echoed, players at 7-10
    case 4: return 4;  // xx 04 n n
    default: return 2; // the type byte
    }
}
