// Calendar seconds from the C library (so libfaketime can move them) and
// up-time from the monotonic clock.
#include "shell/clock.h"

#include <ctime>

static time_t c_time() { return time(nullptr); }
time_t (*clock_source)() = c_time;

int64_t mono_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

static const int64_t started = mono_ms();

int64_t uptime_ms() { return mono_ms() - started; }
