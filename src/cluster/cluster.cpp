// The shared registry: its settings and life, and what the server tells it.
// Its other parts: the state they share (state.h), the two connections to
// Redis (commands, and the Pub/Sub feed of the other servers' changes) and
// their phases (connect.cpp), the sync (sync.cpp), what each answer and each
// change does to the tables (apply.cpp), the commands (send.cpp) and the
// records as text (records.cpp).
//
// In step: after a sync (our changes made while away go to the registry,
// which decides them; then we take everything it holds) every change made
// here is sent as it is made, and every change made elsewhere arrives on
// the feed. Each entry carries the registry's number of its last change,
// so an answer or a change older than what the table holds is ignored.
// Out of step (Redis slow, gone, or too far behind): the server goes on
// alone, marks what it changes, and syncs again when it can.
#include "cluster/cluster.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <hiredis/async.h>
#include <memory>
#include <string>
#include <string_view>
#include <sys/random.h>
#include <unistd.h>
#include <vector>

#include "cluster/connect.h"
#include "cluster/link.h"
#include "cluster/records.h"
#include "cluster/send.h"
#include "cluster/sentinel.h"
#include "cluster/settings.h"
#include "cluster/state.h"
#include "cluster/sync.h"
#include "server/abuse.h"
#include "server/index.h"
#include "server/shared.h"
#include "shell/clock.h"

reg_stats_ reg_stats;

using namespace reg;

void cluster_from_env() {
    std::string why;
    if (!redis_from_env(where, why)) {
        fprintf(stderr, "vxdirsrv: %s\n", why.c_str());
        exit(2);
    }
    on = !where.text.empty();
    if (!on) return;
    std::string p = "vxdirsrv:{" + where.cluster + "}:";
    const char *names[10] = {"zones", "locks", "zgone", "lgone", "rev", "settings", "changes", "meta", "addrs", "lockidx"};
    for (int i = 0; i < 10; ++i) keys[i] = p + names[i];
    // Pub/Sub knows no databases: the same cluster name in another database
    // of the same Redis is another registry, and gets a channel of its own.
    if (where.db > 0) keys[6] += ":db" + std::to_string(where.db);
    uint64_t id = 0;
    if (getrandom(&id, sizeof id, 0) != ssize_t(sizeof id)) id = uint64_t(mono_ms()) ^ uint64_t(getpid());
    char b[32];
    snprintf(b, sizeof b, "%016llx", (unsigned long long)id);
    my_id = b;
    beat = p + "beat:" + b;
}

bool cluster_on() { return on; }

void cluster_start() {
    if (!on) return;
    add_deadline(when, WM_REDIS);
    // The changes go together when a loop turn ends.
    add_turn_end(turn_changes);
    if (sentinel_on(where)) add_deadline(sentinel_when, WM_REDIS);
    if (startup_load()) {
        // In step from the loop: the feed, then a sync to catch what came
        // between the load and the subscription.
        phase = P_DOWN;
        retry_at = mono_ms();
        retry_wait = 250;
        return;
    }
    // Only a cluster whose settings differ from ours is never tried again
    // (phase is still P_ALONE after any other failed load).
    if (refused) return;
    phase = P_DOWN;
    retry_at = mono_ms() + retry_wait;
}

void cluster_message(uint32_t w, uint32_t l) {
    if (!on) return;
    if (w != 0) {
        if (uint32_t(cmd.fd) == w) link_ready(cmd, l);
        else if (uint32_t(sub.fd) == w) link_ready(sub, l);
        else sentinel_ready(w, l);
    }
    if (sentinel_on(where)) sentinel_step();
    tick();
}

void cluster_stop() {
    if (!on) return;
    // Sent changes leave with the connection's last write, if they can.
    flush_changes();
    if (cmd.ac && cmd.writing) redisAsyncHandleWrite(cmd.ac);
    going_down = false;
    link_close(cmd);
    link_close(sub);
    sentinel_stop();
    on = false;
}

// --- what the server tells ---

namespace {

// Refused posts go to the registry (which may have listed the name since)
// at most this many a second: junk from the network cannot flood it.
constexpr int refusals_per_s = 20;
int64_t refusal_second = -1;
int refusals_sent = 0;

// A change made here: sent now, or marked for the next sync.
bool sending() {
    if (can_send()) return true;
    if (phase == P_SYNCING || phase == P_UP) resync = true;
    return false;
}

// One change made here, to the script: op and its words after the name.
void change(req_::kind_ kind, const char *op, const std::string &name, std::vector<std::string> more,
            int64_t base = 0, bool whatever = false, bool accepted = false, uint64_t sum = 0) {
    auto q = std::make_unique<req_>();
    q->kind = kind;
    q->name = name;
    q->base = base;
    q->whatever = whatever;
    q->accepted = accepted;
    q->sum = sum;
    more.insert(more.begin(), name);
    if (send_change(std::move(q), op, std::move(more))) ++reg_stats.sent;
}

// A fingerprint of a post as it goes to the registry: the zone's record and
// the post's password (never 0, which stands for none).
uint64_t post_sum(const zone_ &z, const std::string &pw) {
    std::hash<std::string_view> h;
    uint64_t s = h(z.desc) ^ (h(z.password) * 0x9e3779b97f4a7c15ull) ^ (h(pw) * 0xc2b2ae3d27d4eb4full);
    for (uint64_t v : {uint64_t(z.live), uint64_t(z.ip), uint64_t(z.port), uint64_t(uint32_t(z.qels)),
                       uint64_t(uint32_t(z.ver))})
        s = (s ^ v) * 0x100000001b3ull;
    return s | 1;
}

} // namespace

void reg_post(bool accepted, const zone_ &rec, const std::string &pw) {
    if (!on) return;
    // The test zone, or a post that took it over, stays this server's own,
    // and so does its name.
    if (accepted && (zone_private(rec) || !shared_zone(rec.name))) return;
    if (int i = zone_by_name.find(std::string_view(rec.name)); i >= 0 && zone_private(zone[size_t(i)])) return;
    zone_ *z = accepted ? shared_zone(rec.name) : nullptr;
    // A post that repeats the last one sent for its zone, byte for byte (a
    // zone server posting again within the second), changes nothing there:
    // the registry has it, or its answer is on the way. It is not sent again.
    uint64_t sum = z ? post_sum(*z, pw) : 0;
    if (z && z->sent == sum && can_send()) return;
    if (z) z->unsent = true;
    if (!accepted) {
        int64_t sec = mono_ms() / 1000;
        if (sec != refusal_second) {
            refusal_second = sec;
            refusals_sent = 0;
        }
        if (!can_send() || refusals_sent >= refusals_per_s) return;
        ++refusals_sent;
    }
    if (!sending()) {
        // Removed here and posted again while out of step: the post is the
        // latest word, based on what the removal was based on.
        if (int64_t base = gone_take('z', rec.name); z && base >= 0 && z->rev < base) z->rev = base;
        return;
    }
    change(req_::R_POST, "post", rec.name,
           {pw, zone_rec(rec), std::to_string(rec.ip), cap_exempt(ipx.sin.sin_addr.s_addr) ? "1" : "0",
            privatemode ? "1" : "0", std::to_string(abuse_cap())},
           0, false, accepted, sum);
    if (z) z->sent = sum;
}

void reg_zone_gone(const zone_ &z, bool whatever) {
    if (!on || zone_private(z)) return;
    // A zone the registry never had leaves nothing to remove there.
    if (z.rev == 0 && !whatever) return;
    if (!sending()) {
        gone_add('z', z.name, z.rev, whatever);
        return;
    }
    change(req_::R_ZDEL, "zdel", z.name, {std::to_string(z.rev), whatever ? "1" : "0"}, z.rev, whatever);
}

void reg_lock(int n) {
    if (!on) return;
    namelock_ &l = namelock[size_t(n)];
    l.unsent = true;
    if (!sending()) {
        // Unlocked and locked again while out of step: the last one counts.
        if (int64_t base = gone_take('l', l.name); base > l.rev) l.rev = base;
        return;
    }
    change(req_::R_LOCK, "lock", l.name, {l.password, std::to_string(int(maxlock))});
}

void reg_unlock(const namelock_ &l) {
    if (!on) return;
    // Out of step, the unlock applies to the lock as this server saw it:
    // one changed elsewhere meanwhile stays, and the sync says so.
    if (!sending()) {
        gone_add('l', l.name, l.rev, false);
        return;
    }
    change(req_::R_LDEL, "ldel", l.name, {}, l.rev, true);
}
