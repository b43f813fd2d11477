// The live status line. Built from the loop's idle hook, never per datagram:
// the datagram path only bumps two counters.
#include "server/livestatus.h"

#include <cstdio>
#include <cstring>

#include "server/tables.h"
#include "shell/clock.h"
#include "shell/net.h"
#include "shell/screen.h"
#include "shell/win.h"

namespace {

// Rates are measured over at least this long, so the text changes at most
// twice a second.
constexpr int64_t period_ms = 500;

live_sample last;
char shown[128];

double per_second(uint64_t a, uint64_t b, int64_t ms) { return ms > 0 ? double(b - a) * 1000.0 / double(ms) : 0.0; }

void refresh() {
    live_sample s = live_sample_now();
    if (s.up_ms - last.up_ms < period_ms) return;
    char b[128];
    live_status_text(b, sizeof b, last, s);
    last = s;
    if (strcmp(b, shown) == 0) return;
    strcpy(shown, b);
    if (scr) scr->status(b);
}

} // namespace

live_sample live_sample_now() { return {uptime_ms(), net_rx, net_tx}; }

void live_status_text(char *b, size_t n, const live_sample &before, const live_sample &now) {
    int xfers = 0;
    for (int i = 0; i < ncon; ++i)
        if (con[size_t(i)].f.get() >= 0) ++xfers;
    int64_t ms = now.up_ms - before.up_ms;
    int64_t up = now.up_ms / 1000;
    snprintf(b, n, "Zones %d Conns %d Locks %d Xfers %d | In %.1f/s Out %.1f/s | Up %lldd %02lld:%02lld:%02lld",
             int(nzone), int(ncon), int(nnamelock), xfers, per_second(before.rx, now.rx, ms),
             per_second(before.tx, now.tx, ms), (long long)(up / 86400), (long long)(up / 3600 % 24),
             (long long)(up / 60 % 60), (long long)(up % 60));
}

void live_status_start() {
    if (!scr || !scr->paints()) return;
    last = live_sample_now();
    // The first text goes up at once, rates still zero.
    live_status_text(shown, sizeof shown, last, last);
    scr->status(shown);
    set_idle_hook(refresh);
}
