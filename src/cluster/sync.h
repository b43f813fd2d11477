// The sync: this server's changes made out of step go to the registry,
// which decides them, then everything it holds comes back. Internal to
// src/cluster.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "cluster/state.h"

struct redisReply;

namespace reg {

// A removal made out of step, for the next sync; a name set again here
// takes its removal back (its base, or -1).
void gone_add(char kind, const std::string &name, int64_t base, bool whatever);
int64_t gone_take(char kind, const std::string &name);

// The sync's command (op "sync"), with a new connection number.
std::vector<std::string> sync_args(const char *op);
// The sync did not come back: what it carried is ours to send again.
void sync_lost(std::vector<gone_> carried);
void send_sync();
// The sync's answer into the tables; said: say so on the console. False
// when the server must not join.
bool take_sync(const redisReply *r, bool said);

} // namespace reg
