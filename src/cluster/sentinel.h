// Finding the registry's primary through Redis Sentinel: the Sentinels are
// asked in turn for the address of the primary they know by name, the
// answer is checked with ROLE, and one Sentinel is kept listening for
// "+switch-master" so that a failover is heard at once. From the loop, on
// link_ connections; once before the loop, blocking and bounded.
#pragma once
#include <cstdint>
#include <string>

#include "cluster/settings.h"

// Whether w finds its primary through Sentinel.
inline bool sentinel_on(const redis_where &w) { return !w.master.empty(); }

// Before the loop runs: ask the Sentinels in turn and check the answer,
// each step bounded; true with w.addr and w.port set, false with the reason.
bool sentinel_lookup(redis_where &w, std::string &why);

// From the loop: start a search (nothing when one runs already).
void sentinel_find(const redis_where &w);
// The search's outcome: 0 while it runs or when none was started, 1 found
// (w.addr and w.port set), -1 no Sentinel named a primary (why says).
int sentinel_found(redis_where &w, std::string &why);
// A Sentinel said the primary moved elsewhere than w's (once per report).
bool sentinel_moved(const redis_where &w);
// The console line for a primary other than the last one named, or "".
std::string sentinel_news(const redis_where &w);

// A descriptor of the Sentinel connections is ready; false when it is none of theirs.
bool sentinel_ready(uint32_t fd, uint32_t l);
// The next step's time (for the loop's deadline), and the step itself.
int64_t sentinel_when();
void sentinel_tick(const redis_where &w);
void sentinel_stop();
