// Counters of what the server has handled, for monitoring. Plain integers
// bumped where each datagram kind, refusal and send is handled; read only by
// the metrics page.
#pragma once
#include <array>
#include <cstdint>
#include <ctime>

// The three UDP ports, as counters index them.
enum stat_port { SP_CLIENT = 0, SP_ZONE = 1, SP_CONTROL = 2, SP_PORTS = 3 };

// Kinds of received datagrams, as counters index them.
enum stat_kind {
    SK_ECHO = 0,
    SK_LIST,
    SK_ACK,
    SK_DISCONNECT,
    SK_POST,
    SK_HANDSHAKE,
    SK_VERSION,
    SK_SHOW,
    SK_OTHER,
    SK_KINDS
};

// Why the zone port refused a post.
enum stat_refusal { SR_TABLE_FULL = 0, SR_CONFLICT, SR_DENIED, SR_PRIVATE, SR_NAME_TOO_LONG, SR_REFUSALS };

// Why a datagram was dropped before it was handled.
enum stat_abuse { SA_BANNED = 0, SA_RATE, SA_ZONE_CAP, SA_REASONS };

struct stats_ {
    std::array<std::array<uint64_t, SK_KINDS>, SP_PORTS> received{};
    std::array<uint64_t, SP_PORTS> bytes_received{};
    std::array<uint64_t, SP_PORTS> sent{};
    std::array<uint64_t, SP_PORTS> bytes_sent{};
    std::array<uint64_t, SR_REFUSALS> refused{};
    uint64_t hosts_refused = 0;
    uint64_t budget_held = 0;
    uint64_t transfers_completed = 0;
    uint64_t transfers_abandoned = 0;
    // A public server's: datagrams too short for their type, hosts heard
    // once that gave their slot to a new one, transfers not started for
    // want of room.
    uint64_t short_ignored = 0;
    uint64_t hosts_evicted = 0;
    uint64_t transfers_refused = 0;
    uint64_t transfers_spent = 0; // ended at their bound of sends
    std::array<uint64_t, SA_REASONS> abuse{};
};

extern stats_ stats;

// Changes to the zone table: a post, a removal, a fake zone. Whoever shows
// the list rebuilds it only when this has moved.
extern uint64_t zones_changed;

// Bytes of zone-list images held now (a gauge, not a counter): an image
// lives while a transfer sends from it, so stats_reset leaves this alone.
extern uint64_t list_image_bytes;

// Whether each UDP port is bound, and when the process started (Unix seconds).
extern std::array<bool, SP_PORTS> port_bound;
extern time_t started_at;

// One datagram handed to the socket layer on a port.
inline void stat_sent(stat_port p, int n) {
    ++stats.sent[p];
    stats.bytes_sent[p] += uint64_t(n);
}

// Tests: every counter back to zero.
void stats_reset();
