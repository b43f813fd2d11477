// VXDIRSRV_PUBLIC=1: the protections a server on a public address should
// have, each with a default that its own setting overrides. Off, the server
// answers every peer as it always did.
#pragma once
#include <cstdint>

struct public_ {
    bool on = false;           // VXDIRSRV_PUBLIC
    bool drop_short = false;   // VXDIRSRV_DROP_SHORT: datagrams shorter than their type reads are ignored
    int32_t send_bound = 0;    // VXDIRSRV_TRANSFER_SENDS: a transfer ends after this many times its chunk count (0: never)
    bool evict_once = false;   // VXDIRSRV_EVICT_ONCE: a full table gives a once-heard host's slot to a new host
    int32_t max_transfers = 0; // VXDIRSRV_MAX_TRANSFERS: transfers in progress at once (0: one per connection)
    bool latest_port = false;  // VXDIRSRV_LATEST_PORT: answers go to the port of the host's latest datagram
};
extern public_ pub;

// The value of a setting: the environment's when it is set (empty included),
// else the public default when VXDIRSRV_PUBLIC=1, else null.
const char *setting_env(const char *name);

// Read VXDIRSRV_PUBLIC and the settings above for a connection table of
// `table` hosts; false with a message on stderr when one is bad.
bool public_from_env(int32_t table = 65);
// Everything off (tests).
void public_reset();
// At the sweep: one line a minute at most when transfers ended at their
// bound of sends since the last: "TRANSFERS: N ended at their bound of sends."
void public_summary();

// The fewest bytes a client datagram of this type reads (the type byte
// included), and the same for the zone port's handshake.
int client_min_len(uint8_t type);
constexpr int handshake_min_len = 4;
