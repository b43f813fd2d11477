// What the registry holds and answers, as text: zone and lock records,
// Redis's replies, the table entries they name, and the console lines the
// registry writes. Internal to src/cluster.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/tables.h"

struct redisReply;

namespace reg {

// A decimal number as the script writes them (at most 18 digits read).
int64_t to_i64(std::string_view s);
// The fields of a value, split at each '\0'.
std::vector<std::string_view> split0(std::string_view s);

// Whether a feed message holds several changes: "m", \0 and the id of the
// server that sent them, then \0 LEN \0 CHANGE for each (LEN its length in
// decimal).
bool is_batch(std::string_view m);
// Such a message into its sender and its changes; false when it is cut or
// malformed.
bool split_batch(std::string_view m, std::string_view &from, std::vector<std::string_view> &out);

// A zone as the registry keeps it, without its number.
std::string zone_rec(const zone_ &z);
// rev \0 live \0 ip \0 port \0 qels \0 ver \0 password \0 desc
bool parse_zone(std::string_view name, std::string_view v, zone_ &z);
// rev \0 password
bool parse_lock(std::string_view name, std::string_view v, namelock_ &l);

// The shared entry of that name in the tables, or null (this server's own,
// such as the operator's test zone, are never shared).
zone_ *shared_zone(std::string_view name);
namelock_ *shared_lock(std::string_view name);

// A reply's text (a string or a status), or a number written either way.
bool is_str(const redisReply *r);
std::string_view str(const redisReply *r);
int64_t num(const redisReply *r);

// A console line of the registry's, in pieces when it is long.
void say(const std::string &s);
// "REGISTRY OVERRULED: zone NAME what." (kind 'l': a lock).
void overruled(char kind, std::string_view name, std::string_view what);

} // namespace reg
