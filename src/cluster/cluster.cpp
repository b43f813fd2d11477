// The shared registry: settings, the two connections to Redis (commands,
// and the Pub/Sub feed of the other servers' changes), the state of being
// in step, and what each answer and each change does to the tables.
//
// In step: after a sync (our changes made while away go to the registry,
// which decides them; then we take everything it holds) every change made
// here is sent as it is made, and every change made elsewhere arrives on
// the feed. Each entry carries the registry's number of its last change,
// so an answer or a change older than what the table holds is ignored.
// Out of step (Redis slow, gone, or too far behind): the server goes on
// alone, marks what it changes, and syncs again when it can.
#include "cluster/cluster.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <hiredis/async.h>
#include <hiredis/hiredis.h>
#include <hiredis/sds.h>
#include <memory>
#include <string>
#include <string_view>
#include <sys/random.h>
#include <unordered_set>
#include <vector>

#include "cluster/connect.h"
#include "cluster/link.h"
#include "cluster/records.h"
#include "cluster/script.h"
#include "cluster/send.h"
#include "cluster/sentinel.h"
#include "cluster/settings.h"
#include "cluster/sync.h"
#include "cluster/state.h"
#include "server/abuse.h"
#include "server/index.h"
#include "server/limits.h"
#include "server/server.h"
#include "server/shared.h"
#include "shell/clock.h"
#include "shell/console.h"

reg_stats_ reg_stats;

namespace reg {

// Refused posts go to the registry (which may have listed the name since)
// at most this many a second: junk from the network cannot flood it.
constexpr int refusals_per_s = 20;
int64_t refusal_second = -1;
int refusals_sent = 0;

int64_t connect_by = -1;
std::string down_why; // a pending fall-back, taken outside hiredis's callbacks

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

void put_aside(char kind, std::string_view name, std::string_view v) {
    std::string k(1, kind);
    k.append(name);
    aside[k] = v;
}

bool apply_zone(std::string_view name, std::string_view v, bool force = false) {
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

bool apply_lock(std::string_view name, std::string_view v, bool force = false) {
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
void take_aside(char kind, std::string_view name) {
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

void apply_feed(std::string_view m);

bool lock_table_full() { return int(nnamelock) >= std::min(int(namelock.size()), int(INT16_MAX)); }

// --- answers on the command connection ---

// What an answer says of a change that changed nothing: the connection it
// went on was given up ("stale"). The change waits for the next sync.
void lost_change(const req_ &q) {
    if (q.kind == req_::R_ZDEL) gone_add('z', q.name, q.base, q.whatever);
    if (q.kind == req_::R_LDEL) gone_add('l', q.name, q.base, true);
}

void take_post(const req_ &q, const redisReply *r) {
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

void take_zdel(const redisReply *r, const req_ &q) {
    if (!r || r->type != REDIS_REPLY_ARRAY || r->elements < 3) return;
    seen(num(r->element[1]));
    // Refreshed elsewhere before this server's sweep took it out.
    if (str(r->element[0]) == "newer") apply_zone(q.name, str(r->element[2]));
}

void take_lock(const req_ &q, const redisReply *r) {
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
void take_beat(const redisReply *r) {
    if (!r || r->type != REDIS_REPLY_ARRAY || r->elements < 3) return;
    if (num(r->element[1]) < top_rev || str(r->element[2]) != epoch) registry_moved();
}

void on_reply(redisAsyncContext *, void *rp, void *priv) {
    std::unique_ptr<req_> q(static_cast<req_ *>(priv));
    auto *r = static_cast<redisReply *>(rp);
    if (!r) {
        // The connection is gone: what this carried is sent by the next sync.
        lost_change(*q);
        if (q->kind == req_::R_SYNC) sync_lost(std::move(sync_carried));
        return;
    }
    if (!sent_at.empty()) sent_at.pop_front();
    if (r->type == REDIS_REPLY_ERROR && q->kind != req_::R_SYNC) {
        fall_back(std::string(r->str, r->len));
        return;
    }
    if (q->kind != req_::R_SYNC && q->kind != req_::R_SETUP && r->type == REDIS_REPLY_ARRAY && r->elements >= 1 &&
        str(r->element[0]) == "stale") {
        // The registry no longer knows this connection (it was flushed or
        // went back): the change is sent again by a sync.
        lost_change(*q);
        registry_moved();
        return;
    }
    switch (q->kind) {
    case req_::R_SETUP:
        if (q->name == "script") {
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
            reg_stats.up = true;
            said_down = false;
            retry_wait = 250;
            last_feed = mono_ms();
            next_beat = mono_ms() + beat_ms;
            // The feed's changes that came first are applied now, in order.
            auto held = std::move(held_feed);
            held_feed.clear();
            for (auto &m : held) apply_feed(m);
        } else {
            sync_lost(std::move(sync_carried));
        }
        break;
    case req_::R_POST:
        take_post(*q, r);
        break;
    case req_::R_ZDEL:
        take_zdel(r, *q);
        break;
    case req_::R_LOCK:
        take_lock(*q, r);
        break;
    case req_::R_LDEL:
        break;
    case req_::R_BEAT:
        take_beat(r);
        break;
    }
}

// --- the feed ---

void apply_feed(std::string_view m) {
    auto f = split0(m);
    if (f.size() < 3 || f[0].size() != 1) return;
    std::string_view name = f[1];
    // The registry was rebuilt from a server's tables: ours go into it too.
    if (f[0][0] == 'r' && phase == P_UP && !rebuilding) {
        if (name != epoch) registry_moved();
        return;
    }
    if (phase != P_UP || rebuilding) {
        held_feed.emplace_back(m);
        return;
    }
    if (f[0][0] == 'r') return;
    // Changes older than the last sync are in it already.
    auto rev_of = [&](std::string_view v) { return to_i64(v.substr(0, v.find('\0'))); };
    std::string_view rest = m.substr(2 + name.size() + 1);
    int64_t rev = rev_of(rest);
    seen(rev);
    if (rev <= snap_rev) return;
    bool took = false;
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
        took = apply_lock(name, rest);
        if (took) save_locks();
        else if (!shared_lock(name) && lock_table_full()) resync = true;
        break;
    case 'u':
        if (namelock_ *l = shared_lock(name); l && l->rev < rev) {
            took = lock_take(name);
            if (took) save_locks();
        }
        break;
    }
    if (took) ++reg_stats.received;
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
    if (channel == keys[6]) apply_feed(str(r->element[2]));
}

// --- connecting and falling back ---

void on_connect(const redisAsyncContext *, int status) {
    if (status != REDIS_OK) fall_back("cannot connect");
}

void on_disconnect(const redisAsyncContext *, int) { fall_back("connection closed"); }

redisAsyncContext *open_one() {
    redisAsyncContext *ac = where.unix_path.empty() ? redisAsyncConnect(where.addr.c_str(), where.port)
                                                     : redisAsyncConnectUnix(where.unix_path.c_str());
    if (!ac) return nullptr;
    if (ac->err) {
        redisAsyncFree(ac);
        return nullptr;
    }
    return ac;
}

// AUTH and SELECT, first on each connection; their answers are checked.
void setup(redisAsyncContext *ac, redisCallbackFn *fn) {
    auto cmd_of = [&](std::vector<std::string> a, const char *what) {
        words_ w(a);
        auto q = std::make_unique<req_>();
        q->kind = req_::R_SETUP;
        q->name = what;
        if (redisAsyncCommandArgv(ac, fn, q.get(), w.count(), w.p.data(), w.n.data()) == REDIS_OK) {
            q.release();
            if (fn == on_reply) sent_at.push_back(mono_ms());
        }
    };
    if (!where.password.empty()) {
        if (where.user.empty())
            cmd_of({"AUTH", where.password}, "auth");
        else
            cmd_of({"AUTH", where.user, where.password}, "auth");
    }
    if (where.db > 0) cmd_of({"SELECT", std::to_string(where.db)}, "select");
}

// The feed connection's own answers to AUTH and SELECT.
void on_sub_setup(redisAsyncContext *, void *rp, void *priv) {
    std::unique_ptr<req_> q(static_cast<req_ *>(priv));
    auto *r = static_cast<redisReply *>(rp);
    if (r && r->type == REDIS_REPLY_ERROR) fall_back(std::string(r->str, r->len));
}

// Through Sentinel a try first finds the primary; the search's end comes
// back here through sentinel_step.
bool finding = false;

void try_connect() {
    retry_at = -1;
    if (sentinel_on(where) && !finding) {
        finding = true;
        sentinel_find(where);
        return;
    }
    finding = false;
    redisAsyncContext *a = open_one();
    redisAsyncContext *b = a ? open_one() : nullptr;
    if (!a || !b) {
        if (a) redisAsyncFree(a);
        fall_back("cannot connect");
        return;
    }
    link_attach(cmd, a);
    link_attach(sub, b);
    redisAsyncSetConnectCallback(a, on_connect);
    redisAsyncSetConnectCallback(b, on_connect);
    redisAsyncSetDisconnectCallback(a, on_disconnect);
    redisAsyncSetDisconnectCallback(b, on_disconnect);
    phase = P_CONNECTING;
    subscribed = loaded = false;
    connect_by = mono_ms() + answer_ms;
    setup(a, on_reply);
    setup(b, on_sub_setup);
    {
        auto q = std::make_unique<req_>();
        q->kind = req_::R_SETUP;
        q->name = "script";
        const char *argv[] = {"SCRIPT", "LOAD", reg_script};
        size_t lens[] = {6, 4, strlen(reg_script)};
        if (redisAsyncCommandArgv(a, on_reply, q.get(), 3, argv, lens) == REDIS_OK) {
            q.release();
            sent_at.push_back(mono_ms());
        }
    }
    const char *argv[] = {"SUBSCRIBE", keys[6].c_str(), beat.c_str()};
    size_t lens[] = {9, keys[6].size(), beat.size()};
    redisAsyncCommandArgv(b, on_feed, nullptr, 3, argv, lens);
}

// The Sentinels' side: a search that ended, a primary that moved.
void sentinel_step() {
    sentinel_tick(where);
    if (sentinel_moved(where)) {
        if (phase == P_CONNECTING || phase == P_SYNCING || phase == P_UP) fall_back("the primary moved");
        else if (phase == P_DOWN && !finding && retry_at >= 0) retry_at = mono_ms();
        retry_wait = 250;
    }
    std::string why;
    if (int f = finding ? sentinel_found(where, why) : 0; f > 0) {
        if (std::string news = sentinel_news(where); !news.empty()) say(news);
        try_connect();
    } else if (f < 0) {
        finding = false;
        fall_back(why);
    }
}

void fall_back(const std::string &why) {
    if (going_down) return;
    going_down = true;
    down_why = why;
}

// Outside hiredis's callbacks: close both connections and try again later.
void settle() {
    if (!going_down) return;
    reg_stats.up = false;
    phase = P_DOWN;
    // Closing calls the waiting commands' callbacks with no answer (and
    // the disconnect callbacks, which ask for this again: it is done).
    link_close(cmd);
    link_close(sub);
    going_down = false;
    sent_at.clear();
    held_feed.clear();
    rebuilding = false;
    aside.clear();
    subscribed = loaded = false;
    snap_rev = -1;
    if (refused) {
        phase = P_ALONE;
        retry_at = -1;
        return;
    }
    if (!said_down) {
        std::string s = joined ? "REGISTRY: lost " : "REGISTRY: cannot reach ";
        say(s.append(where.text).append(" (").append(down_why).append("); running alone, trying again."));
        said_down = true;
    }
    retry_at = mono_ms() + retry_wait;
    retry_wait = std::min(retry_wait * 2, retry_most_ms);
}

// Deadlines: the next try, a connection or an answer taking too long, the
// feed's heartbeat.
void tick() {
    int64_t t = mono_ms();
    if (phase == P_DOWN && retry_at >= 0 && t >= retry_at) try_connect();
    if (phase == P_CONNECTING && t >= connect_by) fall_back("no answer");
    if (!sent_at.empty() && t - sent_at.front() >= answer_ms) fall_back("no answer for 3 seconds");
    if (phase == P_CONNECTING && loaded && subscribed && !going_down) {
        phase = P_SYNCING;
        send_sync();
    }
    if (phase == P_UP) {
        if (t - last_feed >= feed_ms) fall_back("no news on its feed");
        if (t >= next_beat && can_send()) {
            auto q = std::make_unique<req_>();
            q->kind = req_::R_BEAT;
            auto a = script_call("beat");
            a.push_back(beat);
            send(std::move(q), a);
            next_beat = t + beat_ms;
        }
        if (resync && sent_at.empty() && !going_down) send_sync();
    }
    settle();
}

int64_t when() {
    if (!on) return -1;
    if (going_down) return mono_ms();
    int64_t w = -1;
    auto sooner = [&](int64_t x) {
        if (x >= 0 && (w < 0 || x < w)) w = x;
    };
    if (phase == P_DOWN) sooner(retry_at);
    if (phase == P_CONNECTING) {
        sooner(connect_by);
        if (loaded && subscribed) sooner(mono_ms());
    }
    if (!sent_at.empty()) sooner(sent_at.front() + answer_ms);
    if (phase == P_UP) {
        sooner(last_feed + feed_ms);
        // A beat that cannot be sent yet waits for an answer, which wakes
        // the loop anyway; a deadline in the past would make it spin.
        if (can_send()) sooner(next_beat);
        if (resync && sent_at.empty()) sooner(mono_ms());
    }
    return w;
}

// A change made here: sent now, or marked for the next sync.
bool sending() {
    if (can_send()) return true;
    if (phase == P_SYNCING || phase == P_UP) resync = true;
    return false;
}

// The blocking load before the loop runs: one connection, a few seconds at most.
bool startup_load() {
    if (sentinel_on(where)) {
        std::string why;
        if (!sentinel_lookup(where, why)) {
            say("REGISTRY: cannot reach " + where.text + " (" + why + "); running alone, trying again.");
            said_down = true;
            return false;
        }
        if (std::string news = sentinel_news(where); !news.empty()) say(news);
    }
    timeval tv{2, 0};
    redisContext *c = where.unix_path.empty() ? redisConnectWithTimeout(where.addr.c_str(), where.port, tv)
                                              : redisConnectUnixWithTimeout(where.unix_path.c_str(), tv);
    std::string why;
    auto done = [&](bool ok) {
        if (c) redisFree(c);
        if (!ok) {
            std::string s = "REGISTRY: cannot reach ";
            say(s.append(where.text).append(" (").append(why).append("); running alone, trying again."));
            said_down = true;
        }
        return ok;
    };
    if (!c || c->err) {
        why = c ? c->errstr : "cannot connect";
        return done(false);
    }
    redisSetTimeout(c, tv);
    auto call = [&](const std::vector<std::string> &a) -> redisReply * {
        words_ w(a);
        auto *r = static_cast<redisReply *>(redisCommandArgv(c, w.count(), w.p.data(), w.n.data()));
        if (!r) why = c->errstr[0] ? c->errstr : "no answer";
        else if (r->type == REDIS_REPLY_ERROR) why.assign(r->str, r->len);
        return r;
    };
    auto ok = [&](redisReply *r) {
        bool good = r && r->type != REDIS_REPLY_ERROR;
        if (r) freeReplyObject(r);
        return good;
    };
    if (!where.password.empty()) {
        if (!ok(call(where.user.empty() ? std::vector<std::string>{"AUTH", where.password}
                                        : std::vector<std::string>{"AUTH", where.user, where.password})))
            return done(false);
    }
    if (where.db > 0 && !ok(call({"SELECT", std::to_string(where.db)}))) return done(false);
    redisReply *s = call({"SCRIPT", "LOAD", reg_script});
    if (!s || !is_str(s)) {
        if (s) freeReplyObject(s);
        return done(false);
    }
    sha = str(s);
    freeReplyObject(s);
    redisReply *r = call(sync_args("sync"));
    if (!r) {
        sync_lost({});
        return done(false);
    }
    bool joined_now = take_sync(r, true);
    bool differ = r->type == REDIS_REPLY_ARRAY && r->elements >= 1 && str(r->element[0]) == "settings";
    freeReplyObject(r);
    going_down = false;
    if (!joined_now) {
        sync_lost({});
        if (!differ) return done(false);
        refused = true;
        phase = P_ALONE;
        redisFree(c);
        return false;
    }
    redisFree(c);
    return true;
}

} // namespace reg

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
    if (cmd.ac && cmd.writing) redisAsyncHandleWrite(cmd.ac);
    going_down = false;
    link_close(cmd);
    link_close(sub);
    sentinel_stop();
    on = false;
}

// --- what the server tells ---

namespace reg {

// One change made here, to the script: op and its words after the name.
void send_change(req_::kind_ kind, const char *op, const std::string &name, std::vector<std::string> more,
                 int64_t base = 0, bool whatever = false, bool accepted = false) {
    auto q = std::make_unique<req_>();
    q->kind = kind;
    q->name = name;
    q->base = base;
    q->whatever = whatever;
    q->accepted = accepted;
    auto a = script_call(op);
    a.push_back(name);
    a.insert(a.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    send(std::move(q), a);
    ++reg_stats.sent;
}

} // namespace reg

void reg_post(bool accepted, const zone_ &rec, const std::string &pw) {
    if (!on) return;
    // The test zone, or a post that took it over, stays this server's own,
    // and so does its name.
    if (accepted && (zone_private(rec) || !shared_zone(rec.name))) return;
    if (int i = zone_by_name.find(std::string_view(rec.name)); i >= 0 && zone_private(zone[size_t(i)])) return;
    zone_ *z = accepted ? shared_zone(rec.name) : nullptr;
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
    send_change(req_::R_POST, "post", rec.name,
                {pw, zone_rec(rec), std::to_string(rec.ip), cap_exempt(ipx.sin.sin_addr.s_addr) ? "1" : "0",
                 privatemode ? "1" : "0", std::to_string(abuse_cap())},
                0, false, accepted);
}

void reg_zone_gone(const zone_ &z, bool whatever) {
    if (!on || zone_private(z)) return;
    // A zone the registry never had leaves nothing to remove there.
    if (z.rev == 0 && !whatever) return;
    if (!sending()) {
        gone_add('z', z.name, z.rev, whatever);
        return;
    }
    send_change(req_::R_ZDEL, "zdel", z.name, {std::to_string(z.rev), whatever ? "1" : "0"}, z.rev, whatever);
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
    send_change(req_::R_LOCK, "lock", l.name, {l.password, std::to_string(int(maxlock))});
}

void reg_unlock(const namelock_ &l) {
    if (!on) return;
    // Out of step, the unlock applies to the lock as this server saw it:
    // one changed elsewhere meanwhile stays, and the sync says so.
    if (!sending()) {
        gone_add('l', l.name, l.rev, false);
        return;
    }
    send_change(req_::R_LDEL, "ldel", l.name, {}, l.rev, true);
}
