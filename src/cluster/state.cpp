// The shared registry's common state (see state.h).
#include "cluster/state.h"

namespace reg {

redis_where where;
bool on = false;
std::string keys[10];
std::string beat;
std::string my_id;
std::string sha;
int64_t conn_seq = 0;
std::string epoch;

// A process starts alone, before any connection.
phase_ phase = P_ALONE;
link_ cmd, sub;
int64_t retry_at = -1, retry_wait = 250;
int64_t next_beat = -1, last_feed = -1;
std::deque<int64_t> sent_at;
size_t unanswered = 0;
bool subscribed = false, loaded = false;
bool resync = false;
bool joined = false, said_down = false;
bool going_down = false;
bool refused = false;
int64_t top_rev = 0;
// The value -1 stands until the first sync's answer sets it.
int64_t snap_rev = -1;
std::vector<std::string> held_feed;
bool rebuilding = false;
bool await_mark = false;
std::unordered_map<std::string, std::string> aside;
std::vector<gone_> sync_carried;

// Marks both a pending sync and the holding of feed changes until that sync answers.
void registry_moved() {
    resync = true;
    rebuilding = true;
}

// Keeps top_rev from going down: seen(5) after seen(7) leaves 7.
void seen(int64_t rev) {
    if (rev > top_rev) top_rev = rev;
}

} // namespace reg
