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

#include "cluster/apply.h"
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
