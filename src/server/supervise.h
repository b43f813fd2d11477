// What the service manager hears (systemd's notify socket): readiness once
// the ports are bound and the tables loaded, a status line every few
// seconds, watchdog pings from the loop itself, and the quit. Nothing at all
// when NOTIFY_SOCKET is unset.
#pragma once
#include <cstddef>

// The status text: table counts, and the registry's state when configured.
void supervise_status_text(char *b, size_t n);
// Start-up is done: READY=1 with the first status; the status and the
// watchdog pings go on from the loop's ticks.
void supervise_ready();
// A clean quit has begun: STOPPING=1.
void supervise_stopping();
