// The two connections to Redis and their phases (see connect.h).
#include "cluster/connect.h"

#include <algorithm>
#include <cstring>
#include <hiredis/async.h>
#include <hiredis/hiredis.h>
#include <memory>
#include <vector>

#include "cluster/apply.h"
#include "cluster/cluster.h"
#include "cluster/link.h"
#include "cluster/records.h"
#include "cluster/script.h"
#include "cluster/send.h"
#include "cluster/sentinel.h"
#include "cluster/state.h"
#include "cluster/sync.h"
#include "shell/clock.h"

namespace reg {

// Deadline of the connecting phase, set to now plus answer_ms by try_connect; tick falls back once
// it passes while the phase is still P_CONNECTING.
static int64_t connect_by = -1;
static std::string down_why; // a pending fall-back, taken outside hiredis's callbacks

// --- connecting and falling back ---

static void on_connect(const redisAsyncContext *, int status) {
    // Only records the fall-back; the connections are closed later by settle, outside this
    // callback.
    if (status != REDIS_OK) fall_back("cannot connect");
}

static void on_disconnect(const redisAsyncContext *, int) { fall_back("connection closed"); }

// A unix socket path, when set, wins over address and port; a context that reports an error is
// freed here, so callers get either null or a usable context.
static redisAsyncContext *open_one() {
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
static void setup(redisAsyncContext *ac, redisCallbackFn *fn) {
    // The request stays owned by the unique_ptr until hiredis accepts the command, and is then
    // released to the reply callback, which frees it; only the command connection's setup pushes a
    // send time, so only its answers run against answer_ms.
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
        // A user name selects the two-argument AUTH form; without one only the password is sent.
        if (where.user.empty())
            cmd_of({"AUTH", where.password}, "auth");
        else
            cmd_of({"AUTH", where.user, where.password}, "auth");
    }
    // Database 0 is Redis's default, so SELECT is sent only for a higher number.
    if (where.db > 0) cmd_of({"SELECT", std::to_string(where.db)}, "select");
}

// The feed connection's own answers to AUTH and SELECT.
static void on_sub_setup(redisAsyncContext *, void *rp, void *priv) {
    // Taking ownership frees the request on every path; a null reply, as when the connection
    // closes, causes no fall-back here.
    std::unique_ptr<req_> q(static_cast<req_ *>(priv));
    auto *r = static_cast<redisReply *>(rp);
    if (r && r->type == REDIS_REPLY_ERROR) fall_back(std::string(r->str, r->len));
}

// Through Sentinel a try first finds the primary; the search's end comes
// back here through sentinel_step.
static bool finding = false;

static void try_connect() {
    retry_at = -1;
    // With Sentinels the first call only starts the search and returns; sentinel_step calls back
    // in with finding still true, and that second call connects.
    if (sentinel_on(where) && !finding) {
        finding = true;
        sentinel_find(where);
        return;
    }
    finding = false;
    redisAsyncContext *a = open_one();
    // The second connection is opened only when the first worked; neither is attached yet, so a
    // lone first one is freed directly.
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
    // tick moves on to syncing only once both of these are set again for this attempt.
    subscribed = loaded = false;
    connect_by = mono_ms() + answer_ms;
    setup(a, on_reply);
    setup(b, on_sub_setup);
    {
        auto q = std::make_unique<req_>();
        q->kind = req_::R_SETUP;
        q->name = "script";
        const char *argv[] = {"SCRIPT", "LOAD", reg_script};
        // The literal lengths are those of "SCRIPT" and "LOAD".
        size_t lens[] = {6, 4, strlen(reg_script)};
        if (redisAsyncCommandArgv(a, on_reply, q.get(), 3, argv, lens) == REDIS_OK) {
            q.release();
            sent_at.push_back(mono_ms());
        }
    }
    // The subscription has no request and no send time: its answers go to on_feed, and only
    // connect_by bounds it.
    const char *argv[] = {"SUBSCRIBE", keys[6].c_str(), beat.c_str()};
    size_t lens[] = {9, keys[6].size(), beat.size()};
    redisAsyncCommandArgv(b, on_feed, nullptr, 3, argv, lens);
}

// The Sentinels' side: a search that ended, a primary that moved.
void sentinel_step() {
    sentinel_tick(where);
    if (sentinel_moved(where)) {
        // A move while connected or in step drops the connections; a move while waiting to retry
        // pulls the retry forward to now.
        if (phase == P_CONNECTING || phase == P_SYNCING || phase == P_UP) fall_back("the primary moved");
        else if (phase == P_DOWN && !finding && retry_at >= 0) retry_at = mono_ms();
        // The backoff starts again from 250 ms after a move.
        retry_wait = 250;
    }
    std::string why;
    // sentinel_found is asked only during a search: above zero a primary was found, below zero the
    // search failed with why, zero means it goes on.
    if (int f = finding ? sentinel_found(where, why) : 0; f > 0) {
        if (std::string news = sentinel_news(where); !news.empty()) say(news);
        try_connect();
    } else if (f < 0) {
        finding = false;
        fall_back(why);
    }
}

void fall_back(const std::string &why) {
    // The first reason is kept until settle clears going_down, so later calls, such as those of
    // the disconnect callbacks fired while closing, change nothing.
    if (going_down) return;
    going_down = true;
    down_why = why;
}

// Outside hiredis's callbacks: close both connections and try again later.
static void settle() {
    if (!going_down) return;
    reg_stats.up = false;
    phase = P_DOWN;
    // Closing calls the waiting commands' callbacks with no answer (and
    // the disconnect callbacks, which ask for this again: it is done);
    // the turn's changes not yet sent go with the next sync too.
    drop_changes();
    link_close(cmd);
    link_close(sub);
    // Cleared only after both links are closed, so the fall-backs that closing raises are ignored
    // rather than left pending.
    going_down = false;
    sent_at.clear();
    unanswered = 0;
    held_feed.clear();
    rebuilding = false;
    await_mark = false;
    aside.clear();
    subscribed = loaded = false;
    snap_rev = -1;
    // The registry refused this server, so it stays alone and never tries again.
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
    // Doubling backoff: with retry_wait at 250 the next try is 250 ms away and the wait after it
    // 500, then 1000, up to retry_most_ms.
    retry_at = mono_ms() + retry_wait;
    retry_wait = std::min(retry_wait * 2, retry_most_ms);
}

// Deadlines: the next try, a connection or an answer taking too long, the
// feed's heartbeat.
void tick() {
    int64_t t = mono_ms();
    if (phase == P_DOWN && retry_at >= 0 && t >= retry_at) try_connect();
    if (phase == P_CONNECTING && t >= connect_by) fall_back("no answer");
    // sent_at holds send times in order, so its front is the oldest unanswered command.
    if (!sent_at.empty() && t - sent_at.front() >= answer_ms) fall_back("no answer for 3 seconds");
    // Both the script load and the subscription have answered and no fall-back is pending: the
    // sync can go out.
    if (phase == P_CONNECTING && loaded && subscribed && !going_down) {
        phase = P_SYNCING;
        send_sync();
    }
    if (phase == P_UP) {
        if (t - last_feed >= feed_ms) fall_back("no news on its feed");
        // next_beat moves only when a beat is actually sent, so a blocked beat goes out on the
        // first tick that can send it.
        if (t >= next_beat && can_send()) {
            auto q = std::make_unique<req_>();
            q->kind = req_::R_BEAT;
            auto a = script_call("beat");
            a.push_back(beat);
            send(std::move(q), a);
            next_beat = t + beat_ms;
        }
        // A resync waits until no command is outstanding and no changes are queued.
        if (resync && sent_at.empty() && !changes_waiting() && !going_down) send_sync();
    }
    // Last, so that a fall-back raised by any step above, or by a callback during the turn, is
    // settled in this same call.
    settle();
}

int64_t when() {
    if (!on) return -1;
    // A pending fall-back is due at once, so the loop calls tick, and with it settle, without
    // waiting.
    if (going_down) return mono_ms();
    int64_t w = -1;
    // Keeps the earliest non-negative deadline: from -1, then 900 and 400, w ends at 400.
    auto sooner = [&](int64_t x) {
        if (x >= 0 && (w < 0 || x < w)) w = x;
    };
    if (phase == P_DOWN) sooner(retry_at);
    if (phase == P_CONNECTING) {
        sooner(connect_by);
        // Both setup answers are in, so tick is due now to start the sync.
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
    // Two seconds bound the connect and, through redisSetTimeout below, each blocking command.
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
        // The failure text comes from the context for a lost connection and from the error reply
        // otherwise; the caller still frees any reply.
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
    // SCRIPT LOAD answers the script's SHA1 digest as a string, kept in sha.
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
    // The script answers {settings, THEIRS} when the registry holds other settings than this
    // server's.
    bool differ = r->type == REDIS_REPLY_ARRAY && r->elements >= 1 && str(r->element[0]) == "settings";
    freeReplyObject(r);
    // Any fall-back recorded during the load is dropped: no asynchronous connection is open yet to
    // be closed.
    going_down = false;
    if (!joined_now) {
        sync_lost({});
        if (!differ) return done(false);
        // Differing settings leave this server alone for good, with no "cannot reach" line and no
        // retry later.
        refused = true;
        phase = P_ALONE;
        redisFree(c);
        return false;
    }
    redisFree(c);
    return true;
}

} // namespace reg
