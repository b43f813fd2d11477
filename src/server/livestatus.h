// The live status line of the terminal screen: table counts, transfers in
// progress, datagram rates and up-time, outside the eleven console lines.
#pragma once
#include <cstddef>
#include <cstdint>

// Datagram counters and the up-time at one moment.
struct live_sample {
    int64_t up_ms = 0;
    uint64_t rx = 0, tx = 0;
};

live_sample live_sample_now();
// The status text from the tables and two samples (rates between them).
void live_status_text(char *b, size_t n, const live_sample &before, const live_sample &now);
// Install the refresh on the loop's idle hook when the screen paints.
void live_status_start();
