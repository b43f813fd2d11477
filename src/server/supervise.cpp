// Readiness, status and watchdog for systemd through sd_notify. The pings
// come from a hook of the loop, so a loop that stops turning (a bug, a
// stopped process) stops them and the service manager restarts the server.
#include "server/supervise.h"

#include <cstdio>
#include <cstring>
#include <systemd/sd-daemon.h>

#include "server/hooks.h"
#include "server/tables.h"
#include "shell/clock.h"
#include "shell/win.h"

namespace {

// The status is looked at this often and sent when it changed.
constexpr int64_t status_every_ms = 2000;

int64_t ping_every_ms = 0; // half the watchdog time; 0: no watchdog
int64_t next_ping = 0;
int64_t next_status = 0;
char sent_status[160];

void send_status() {
    char t[128], b[160];
    supervise_status_text(t, sizeof t);
    if (strcmp(t, sent_status) == 0) return;
    snprintf(b, sizeof b, "STATUS=%s", t);
    sd_notify(0, b);
    snprintf(sent_status, sizeof sent_status, "%s", t);
}

// Run by the loop a few times a second whatever the traffic.
void tick() {
    int64_t t = mono_ms();
    if (ping_every_ms > 0 && t >= next_ping) {
        sd_notify(0, "WATCHDOG=1");
        next_ping = t + ping_every_ms;
    }
    if (t >= next_status) {
        send_status();
        next_status = t + status_every_ms;
    }
}

} // namespace

void supervise_status_text(char *b, size_t n) {
    int xfers = 0;
    for (int i = 0; i < ncon; ++i)
        if (con[size_t(i)].f.get() >= 0) ++xfers;
    int k = snprintf(b, n, "Zones %d, connections %d, transfers %d", int(nzone), int(ncon), xfers);
    if (hooks.registry_on() && k > 0 && size_t(k) < n)
        snprintf(b + k, n - size_t(k), "; registry %s", hooks.registry_up() ? "up" : "down");
}

void supervise_ready() {
    const char *e = getenv("NOTIFY_SOCKET");
    if (!e || !*e) return;
    // Half the time the manager waits for a ping, as it asks.
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0) ping_every_ms = int64_t(usec / 2000) > 0 ? int64_t(usec / 2000) : 1;
    char t[128], b[200];
    supervise_status_text(t, sizeof t);
    snprintf(b, sizeof b, "READY=1\nSTATUS=%s", t);
    sd_notify(0, b);
    snprintf(sent_status, sizeof sent_status, "%s", t);
    if (ping_every_ms > 0) sd_notify(0, "WATCHDOG=1");
    int64_t now = mono_ms();
    next_ping = now + ping_every_ms;
    next_status = now + status_every_ms;
    add_tick(tick);
}

void supervise_stopping() {
    const char *e = getenv("NOTIFY_SOCKET");
    if (!e || !*e) return;
    sd_notify(0, "STOPPING=1");
}
