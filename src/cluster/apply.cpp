// What the registry's answers and the other servers' changes do to the
// tables (see apply.h).
#include "cluster/apply.h"

#include <algorithm>
#include <hiredis/async.h>
#include <hiredis/hiredis.h>
#include <memory>
#include <string>

#include "cluster/cluster.h"
#include "cluster/connect.h"
#include "cluster/records.h"
#include "cluster/send.h"
#include "cluster/state.h"
#include "cluster/sync.h"
#include "server/abuse.h"
#include "server/index.h"
#include "server/server.h"
#include "server/shared.h"
#include "shell/clock.h"

namespace reg {

// --- taking in what the registry holds ---

// A zone whose time has passed stays in the registry until the first sweep
// of some server removes it there (or until it is pruned, when no server
// is left to sweep it), and a server that filled an empty registry again
// may have put it back: it is not taken in by a server that lacks it,
// which would list it until its own sweep while the others have removed it.
//
// Bans are each server's own: a zone of an address banned here is never
// taken from the registry, wherever it was posted.
//
// A change of another server that comes while ours for the same name
// waits for its answer is kept aside (the two come on two connections,
// in no order between them) and taken after the answer if it is newer.
// force: the registry was rebuilt, and its numbers are of a new history.
static void put_aside(char kind, std::string_view name, std::string_view v) {
    std::string k(1, kind);
    k.append(name);
    aside[k] = v;
}

bool apply_zone(std::string_view name, std::string_view v, bool force) {
    zone_ rec;
    if (!parse_zone(name, v, rec)) return false;
    seen(rec.rev);
    zone_ *z = shared_zone(name);
    if (z && z->unsent) {
        put_aside('z', name, v);
        return false;
    }
    if (z && z->rev >= rec.rev && !force) return false;
    if (!z && rec.live < now()) return false;
    if (banned(rec.ip)) return false;
    return zone_put(rec);
}

bool apply_lock(std::string_view name, std::string_view v, bool force) {
    namelock_ rec;
    if (!parse_lock(name, v, rec)) return false;
    seen(rec.rev);
    namelock_ *l = shared_lock(name);
    if (l && l->unsent) {
        put_aside('l', name, v);
        return false;
    }
    if (l && l->rev >= rec.rev && !force) return false;
    return lock_put(rec);
}

// Our change of name was answered: a newer one of another server that came
// meanwhile is taken now.
static void take_aside(char kind, std::string_view name) {
    if (aside.empty()) return;
    std::string k(1, kind);
    k.append(name);
    auto it = aside.find(k);
    if (it == aside.end()) return;
    std::string v = std::move(it->second);
    aside.erase(it);
    if (kind == 'z') {
        apply_zone(name, v);
    } else if (apply_lock(name, v)) {
        save_locks();
    }
}

static bool take_message(std::string_view m);

bool lock_table_full() { return int(nnamelock) >= std::min(int(namelock.size()), int(INT16_MAX)); }

// --- answers on the command connection ---

// What a command carried changed nothing: the connection it went on was
// given up ("stale"), or it never went. The change waits for the next sync.
void lost_changes(const req_ &q) {
    if (q.kind == req_::R_ZDEL) gone_add('z', q.name, q.base, q.whatever);
    if (q.kind == req_::R_LDEL) gone_add('l', q.name, q.base, true);
    for (auto &p : q.parts) lost_changes(*p);
}

static void take_post(const req_ &q, const redisReply *r) {
    if (!r || r->type != REDIS_REPLY_ARRAY || r->elements < 3) return;
    std::string_view v = str(r->element[0]);
    int64_t now_rev = num(r->element[1]);
    std::string_view rec = str(r->element[2]);
    seen(now_rev);
    bool accepted = v == "posted" || v == "updated";
    zone_ *z = shared_zone(q.name);
    // Something newer than this answer came on the feed already.
    if (!(z && z->rev > now_rev)) {
        if (!rec.empty()) {
            zone_ x;
            if (parse_zone(q.name, rec, x) && !banned(x.ip)) {
                if (z) z->unsent = false;
                // Listed as posted: the registry holds what this server sent.
                if (accepted) x.sent = q.sum;
                zone_put(x);
            }
        } else if (z) {
            zone_take(q.name);
        }
    }
    if (accepted != q.accepted) {
        std::string why = accepted ? "listed" : "refused (" + std::string(v) + ")";
        overruled('z', q.name, why);
    }
    take_aside('z', q.name);
}

static void take_zdel(const redisReply *r, const req_ &q) {
    if (!r || r->type != REDIS_REPLY_ARRAY || r->elements < 3) return;
    seen(num(r->element[1]));
    // Refreshed elsewhere before this server's sweep took it out.
    if (str(r->element[0]) == "newer") apply_zone(q.name, str(r->element[2]));
}

static void take_lock(const req_ &q, const redisReply *r) {
    if (!r || r->type != REDIS_REPLY_ARRAY || r->elements < 3) return;
    int64_t now_rev = num(r->element[1]);
    seen(now_rev);
    namelock_ *l = shared_lock(q.name);
    if (str(r->element[0]) == "full") {
        overruled('l', q.name, "refused (too many locks)");
        if (l && l->rev <= now_rev) {
            lock_take(q.name);
            save_locks();
        }
        take_aside('l', q.name);
        return;
    }
    namelock_ x;
    if (l && parse_lock(q.name, str(r->element[2]), x) && l->rev < x.rev) {
        l->rev = x.rev;
        l->unsent = false;
    }
    take_aside('l', q.name);
}

// The heartbeat's answer: {ok, rev, epoch}. A registry whose counter is
// below what this server has seen, or that was rebuilt meanwhile, went
// back: a sync puts what this server holds into it again.
static void take_beat(const redisReply *r) {
    if (!r || r->type != REDIS_REPLY_ARRAY || r->elements < 3) return;
    if (num(r->element[1]) < top_rev || str(r->element[2]) != epoch) registry_moved();
}

// One command's answer, a batch's change's included.
static void take(const req_ &q, const redisReply *r) {
    switch (q.kind) {
    case req_::R_SETUP:
        if (q.name == "script") {
            sha = str(r);
            loaded = true;
        }
        break;
    case req_::R_SYNC:
        if (r->type == REDIS_REPLY_ARRAY && r->elements >= 1 && str(r->element[0]) == "settings") {
            take_sync(r, true);
            sync_lost(std::move(sync_carried));
            refused = true;
            fall_back("settings");
        } else if (take_sync(r, !joined || said_down)) {
            phase = P_UP;
            rebuilding = false;
            await_mark = r->elements >= 7 && str(r->element[5]) != "step";
            reg_stats.up = true;
            said_down = false;
            retry_wait = 250;
            last_feed = mono_ms();
            next_beat = mono_ms() + beat_ms;
            // The feed's changes that came first are applied now, in order.
            auto held = std::move(held_feed);
            held_feed.clear();
            bool locks = false;
            for (auto &m : held) locks = take_message(m) || locks;
            if (locks) save_locks();
        } else {
            sync_lost(std::move(sync_carried));
        }
        break;
    case req_::R_POST:
        take_post(q, r);
        break;
    case req_::R_ZDEL:
        take_zdel(r, q);
        break;
    case req_::R_LOCK:
        take_lock(q, r);
        break;
    case req_::R_LDEL:
        break;
    case req_::R_BEAT:
        take_beat(r);
        break;
    case req_::R_MANY:
        // One answer per change, in order.
        for (size_t i = 0; i < q.parts.size(); ++i) take(*q.parts[i], r->element[i]);
        break;
    }
}

void on_reply(redisAsyncContext *, void *rp, void *priv) {
    std::unique_ptr<req_> q(static_cast<req_ *>(priv));
    auto *r = static_cast<redisReply *>(rp);
    if (q->call) changes_answered();
    if (!r) {
        // The connection is gone: what this carried is sent by the next sync.
        lost_changes(*q);
        if (q->kind == req_::R_SYNC) sync_lost(std::move(sync_carried));
        return;
    }
    if (!sent_at.empty()) sent_at.pop_front();
    size_t changes = q->kind == req_::R_MANY ? q->parts.size() : q->kind >= req_::R_POST && q->kind <= req_::R_LDEL;
    unanswered -= std::min(unanswered, changes);
    if (r->type == REDIS_REPLY_ERROR && q->kind != req_::R_SYNC) {
        // The script failed (not loaded there, say): nothing was changed.
        lost_changes(*q);
        fall_back(std::string(r->str, r->len));
        return;
    }
    if (q->kind != req_::R_SYNC && q->kind != req_::R_SETUP && r->type == REDIS_REPLY_ARRAY && r->elements >= 1 &&
        str(r->element[0]) == "stale") {
        // The registry no longer knows this connection (it was flushed or
        // went back): the change (every change of a batch) is sent again by
        // a sync.
        lost_changes(*q);
        registry_moved();
        return;
    }
    if (q->kind == req_::R_MANY && (r->type != REDIS_REPLY_ARRAY || r->elements != q->parts.size())) {
        lost_changes(*q);
        fall_back("a batch's answer does not fit it");
        return;
    }
    take(*q, r);
}

// --- the feed ---

// One change of the feed; true when it changed the lock table, which the
// caller saves once for all the changes that came together.
static bool apply_change(std::string_view m) {
    auto f = split0(m);
    if (f.size() < 3 || f[0].size() != 1) return false;
    std::string_view name = f[1];
    if (await_mark && phase == P_UP && !rebuilding) {
        if (f[0][0] == 'r' && f.size() >= 4 && name == epoch && f[3] == my_id) await_mark = false;
        return false;
    }
    // The registry was rebuilt from a server's tables: ours go into it too.
    if (f[0][0] == 'r' && phase == P_UP && !rebuilding) {
        if (name != epoch) registry_moved();
        return false;
    }
    if (phase != P_UP || rebuilding) {
        held_feed.emplace_back(m);
        return false;
    }
    if (f[0][0] == 'r') return false;
    // Changes older than the last sync are in it already.
    auto rev_of = [&](std::string_view v) { return to_i64(v.substr(0, v.find('\0'))); };
    std::string_view rest = m.substr(2 + name.size() + 1);
    int64_t rev = rev_of(rest);
    seen(rev);
    if (rev <= snap_rev) return false;
    bool took = false, locks = false;
    switch (f[0][0]) {
    case 'z':
        took = apply_zone(name, rest);
        // No room for it now (our own new zones fill the table while they
        // wait for their answers): the sync after those answers brings it.
        if (!took && zone_by_name.find(name) < 0 && nzone >= int16_t(zone.size())) resync = true;
        break;
    case 'd':
        // An expiry another server's sweep saw first: this server's own
        // sweep removes its copy at the same time, and says so.
        if (f.size() >= 4 && f[3] == "e") break;
        if (zone_ *z = shared_zone(name); z && z->rev < rev) took = zone_take(name);
        break;
    case 'l':
        took = locks = apply_lock(name, rest);
        if (!took && !shared_lock(name) && lock_table_full()) resync = true;
        break;
    case 'u':
        if (namelock_ *l = shared_lock(name); l && l->rev < rev) took = locks = lock_take(name);
        break;
    }
    if (took) ++reg_stats.received;
    return locks;
}

// One message of the feed: a change, or a batch's changes together. A
// batch of this server's own is passed over: each of its changes is taken
// from its answer, which comes on the command connection, and a change of
// another server that came meanwhile waits aside for that answer as ever.
static bool take_message(std::string_view m) {
    if (!is_batch(m)) return apply_change(m);
    std::string_view from;
    std::vector<std::string_view> batch;
    if (!split_batch(m, from, batch) || from == my_id) return false;
    bool locks = false;
    for (auto c : batch) locks = apply_change(c) || locks;
    return locks;
}

void on_feed(redisAsyncContext *, void *rp, void *) {
    auto *r = static_cast<redisReply *>(rp);
    if (!r || r->type != REDIS_REPLY_ARRAY || r->elements < 3) return;
    std::string_view kind = str(r->element[0]);
    std::string_view channel = str(r->element[1]);
    if (kind == "subscribe") {
        if (num(r->element[2]) >= 2) subscribed = true;
        return;
    }
    if (kind != "message") return;
    last_feed = mono_ms();
    if (channel == keys[6] && take_message(str(r->element[2]))) save_locks();
}

} // namespace reg
