// What the shared registry's files share: the settings, the two
// connections, the phase of being in step and the numbers it rests on.
// Internal to src/cluster; defined in state.cpp.
#pragma once
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "cluster/link.h"
#include "cluster/settings.h"

namespace reg {

// How long an answer may take before Redis counts as hung, how often the
// feed is checked, and the longest wait between tries.
constexpr int64_t answer_ms = 3000;
constexpr int64_t beat_ms = 1000;
constexpr int64_t feed_ms = 3500;
constexpr int64_t retry_most_ms = 4000;

extern redis_where where;
extern bool on;
extern std::string keys[10]; // zones locks zgone lgone rev settings changes meta addrs lockidx
extern std::string beat;     // this server's own channel, for the feed's heartbeat
extern std::string my_id;    // this process's name in the registry
extern std::string sha;
// Each sync names a new connection number: only the latest may change the
// registry, so what waited in a connection given up on is refused there.
extern int64_t conn_seq;
extern std::string epoch; // the registry's history our numbers belong to

enum phase_ { P_ALONE, P_DOWN, P_CONNECTING, P_SYNCING, P_UP };
extern phase_ phase;
extern link_ cmd, sub;
extern int64_t retry_at, retry_wait;
extern int64_t next_beat, last_feed;
extern std::deque<int64_t> sent_at; // one per command waiting for its answer
extern size_t unanswered;           // changes sent (or about to be) and not answered yet
extern bool subscribed, loaded;
extern bool resync; // changes were only marked, or the registry went back: sync when the queue is empty
extern bool joined, said_down;
extern bool going_down;
extern bool refused;                       // the cluster's settings are not ours: no more tries
extern int64_t top_rev;                    // the highest registry number seen
extern int64_t snap_rev;                   // the last sync's; the feed's older changes are in it
extern std::vector<std::string> held_feed; // feed changes that came before the sync's answer
// The registry went back or was rebuilt: the feed's changes wait for our
// sync's answer (their numbers may be of another history than ours).
extern bool rebuilding;
// After a sync that rebuilt the registry or added to a rebuilt one, the
// feed's changes are of the old history until that sync's own mark comes
// on the feed: they are passed over until then.
extern bool await_mark;
// Another server's changes that came while ours of the same name waited for
// its answer: kind and name -> the feed's value.
extern std::unordered_map<std::string, std::string> aside;

// A removal made out of step, for the next sync.
struct gone_ {
    char kind; // 'z' or 'l'
    std::string name;
    int64_t base;
    bool whatever;
};
extern std::vector<gone_> sync_carried; // those the sync in flight carries

// A sync that must come soon because the registry is not what we knew.
void registry_moved();
// A registry number was seen.
void seen(int64_t rev);

} // namespace reg
