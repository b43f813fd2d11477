// What the registry's answers and the other servers' changes (the feed) do
// to the tables. Internal to src/cluster.
#pragma once
#include <string_view>

struct redisAsyncContext;

namespace reg {

struct req_;

// A zone or a lock as the registry holds it, put into the tables by the
// rules written above them in apply.cpp (force: the registry was rebuilt,
// its numbers are of a new history). True when taken.
bool apply_zone(std::string_view name, std::string_view v, bool force = false);
bool apply_lock(std::string_view name, std::string_view v, bool force = false);
// No room for one more lock.
bool lock_table_full();

// What a command carried changed nothing (its connection was given up, or
// it never went): the removals in it go with the next sync, as the posts
// and locks it carried do (they stay marked unsent).
void lost_changes(const req_ &q);

// hiredis's callbacks: an answer on the command connection (priv: its
// req_), and the feed connection's messages.
void on_reply(redisAsyncContext *, void *r, void *priv);
void on_feed(redisAsyncContext *, void *rp, void *);

} // namespace reg
