// Abuse controls: a ban list, a datagram rate per source address, a cap on
// the zones one address may hold, and trusted prefixes exempt from the rate
// and the cap. Each is off unless the operator sets it; with all of them off
// the server does exactly what it did without them.
#pragma once
#include <cstdint>
#include <string>

#include "server/prefix.h"
#include "server/stats.h"
#include "server/tables.h"

// Drops and refusals (banned datagrams, datagrams over the rate, zone posts
// over the cap) are counted in stats.abuse, indexed by stat_abuse.

// Milliseconds for the rate, the cap's notices and the summary (tests
// replace it).
extern int64_t (*abuse_ms)();

// --- settings ---

// VXDIRSRV_ZONES_PER_ADDR, VXDIRSRV_BANS, VXDIRSRV_RATE_PER_ADDR and
// VXDIRSRV_TRUSTED; false with a message on stderr when one is bad.
bool abuse_from_env();
// The same settings one by one (tests); 0 or an empty text is off.
void abuse_set_rate(uint32_t per_second);
void abuse_set_cap(int zones);
bool abuse_set_trusted(const char *list, std::string &why);
void abuse_set_bans(const char *path);
// After the console exists: load the ban list and watch the loop's clock.
void abuse_start();
// Everything off and forgotten (tests).
void abuse_reset();

// --- the receive path ---

// Whether datagrams are screened at all (a ban file or a rate is set).
bool abuse_screening();
// Whether a datagram from addr (network order) may be handled at now_ms;
// a refusal is counted.
bool abuse_admit(uint32_t addr_net, int64_t now_ms);
// The first slot of the group of rate buckets an address falls in (tests).
size_t abuse_group(uint32_t addr_net);
// Take the banned and over-rate datagrams waiting at the head of socket s
// and drop them. True when the notification has nothing left to hand on:
// no handler, trace line or snapshot then sees it.
bool abuse_drop(int s);

// --- zone posts ---

// Whether the post in pack from ipx must be refused by the per-address cap:
// a new name (z null) or a refresh that would move zone z to another
// address. Counts and, once a minute per address, says so.
bool zone_cap_refuses(const zone_ *z);

// The per-address cap (0: none), and whether a post from src is exempt
// from it (a trusted prefix).
int abuse_cap();
bool cap_exempt(uint32_t src_net);
// The abuse settings as one short text, which servers sharing one registry
// must agree on: "rate=R cap=C trusted=T bans=on|off".
std::string abuse_rules_text();

// --- the ban list ---

bool banned(uint32_t addr_net);
const prefix_set &ban_list();
// The ban file changed on disk: load it again and remove the zones and
// connections of banned addresses. Run from the loop a few times a second.
void bans_check();
// Load the ban file now (start-up, tests); bad lines are reported.
void bans_load();
// The operator's "ban" and "unban".
void ban_cmd(const char *arg);
void unban_cmd(const char *arg);
// Run by the loop a few times a second: the ban file's watch and the
// summary line of drops.
void abuse_tick();
