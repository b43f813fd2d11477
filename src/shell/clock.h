// Clocks: seconds since 1970 for expiry times, milliseconds of up-time.
#pragma once
#include <cstdint>
#include <ctime>

// Calendar seconds, read afresh on every call (tests replace the source).
extern time_t (*clock_source)();
inline time_t now() { return clock_source(); }

// Milliseconds since the program started, from the monotonic clock.
int64_t uptime_ms();
// Milliseconds on the monotonic clock.
int64_t mono_ms();
