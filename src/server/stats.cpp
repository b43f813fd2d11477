// Counters of what the server has handled.
#include "server/stats.h"

stats_ stats;
uint64_t zones_changed = 0;
uint64_t list_image_bytes = 0;
std::array<bool, SP_PORTS> port_bound{};
time_t started_at = 0;

void stats_reset() {
    stats = stats_{};
    zones_changed = 0;
    port_bound = {};
    started_at = 0;
}
