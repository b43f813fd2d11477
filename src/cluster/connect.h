// The two connections to Redis and their phases: connecting (through the
// Sentinels when they are set), syncing, in step, falling back and trying
// again; the loop's deadlines; the blocking load before the loop runs.
// Internal to src/cluster.
#pragma once
#include <cstdint>
#include <string>

namespace reg {

// Give the connections up; from anywhere, hiredis's callbacks too: they are
// closed later, outside them.
void fall_back(const std::string &why);
// The Sentinels' side: a search that ended, a primary that moved.
void sentinel_step();
// Deadlines: the next try, a connection or an answer taking too long, the
// feed's heartbeat.
void tick();
// When tick is next due, for the loop; -1: never.
int64_t when();
// The blocking load before the loop runs: one connection, a few seconds at most.
bool startup_load();

} // namespace reg
