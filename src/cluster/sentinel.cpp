// The Sentinel client: which Redis is the registry's primary now.
//
// A search asks one Sentinel at a time ("SENTINEL get-master-addr-by-name
// NAME", after AUTH when the Sentinels have a password), each within a
// second, then asks the answer itself with ROLE: only a "master" is taken,
// since a Sentinel may still name a primary that was just demoted. A wrong
// or missing answer moves on to the next Sentinel; when none gave a good
// one the search fails and the registry tries again later.
//
// Beside the searches, one connection to a Sentinel stays subscribed to
// "+switch-master", so the servers leave a demoted primary at once instead
// of waiting for it to close their connections. When that Sentinel goes,
// the next one is subscribed a second later.
//
// hiredis's callbacks only note what came; connections are opened and
// closed in sentinel_tick, outside them.
#include "cluster/sentinel.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <hiredis/async.h>
#include <hiredis/hiredis.h>
#include <string_view>
#include <vector>

#include "cluster/link.h"
#include "shell/clock.h"

namespace {

// One Sentinel's answer, or the primary's to ROLE; a new subscription after
// the last one was lost.
constexpr int64_t ask_ms = 1000;
constexpr int64_t watch_retry_ms = 1000;
// The blocking look-up's bound on each connection and answer, and on the
// whole (no new Sentinel is asked after it).
constexpr timeval lookup_tv{0, 500000};
constexpr int64_t lookup_most_ms = 4000;

enum step_ { S_IDLE, S_ASK, S_PROBE, S_FOUND, S_FAILED };

struct search_ {
    step_ step = S_IDLE;
    size_t tried = 0;  // Sentinels asked in this search
    size_t asking = 0; // the one asked now
    int64_t by = -1;   // the current question's deadline
    bool done = false; // its answer came, or its connection went
    bool good = false;
    std::string addr;  // the primary named
    int port = 0;
    std::string why;   // the last reason
};

const redis_where *cfg = nullptr;
search_ s;
size_t first = 0; // the Sentinel asked first: the last one that answered well
link_ ask, probe, watch;
size_t watch_next = 0;
int64_t watch_at = 0;
bool watch_lost = false, moved = false;
std::string moved_to; // where the last "+switch-master" said it went
std::string named; // the primary the console last heard of

std::string addr_text(const std::string &a, int p) { return a + ":" + std::to_string(p); }

std::string sentinel_text(size_t i) {
    return "Sentinel " + addr_text(cfg->sentinels[i].addr, cfg->sentinels[i].port);
}

bool is_str(const redisReply *r) { return r && (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS); }
std::string_view str(const redisReply *r) { return is_str(r) ? std::string_view(r->str, r->len) : std::string_view(); }

// {"127.0.0.1", "6380"}: an address and a port, never a name to look up.
bool parse_addr(const redisReply *r, std::string &addr, int &port, std::string &why) {
    if (r && r->type == REDIS_REPLY_NIL) {
        why = "does not know " + cfg->master;
        return false;
    }
    if (r && r->type == REDIS_REPLY_ERROR) {
        why.assign(r->str, r->len);
        return false;
    }
    if (!r || r->type != REDIS_REPLY_ARRAY || r->elements != 2 || !is_str(r->element[0]) || !is_str(r->element[1])) {
        why = "an unreadable answer";
        return false;
    }
    std::string a(str(r->element[0])), p(str(r->element[1]));
    in_addr x{};
    char *end = nullptr;
    long n = strtol(p.c_str(), &end, 10);
    if (inet_pton(AF_INET, a.c_str(), &x) != 1 || p.empty() || *end || n <= 0 || n > 65535) {
        why = "names " + a + ":" + p + ", not an IPv4 address and port";
        return false;
    }
    addr = a;
    port = int(n);
    return true;
}

// ROLE's answer: {"master", offset, replicas} for the primary.
bool is_master(const redisReply *r, std::string &why) {
    if (r && r->type == REDIS_REPLY_ERROR) {
        why.assign(r->str, r->len);
        return false;
    }
    if (!r || r->type != REDIS_REPLY_ARRAY || r->elements < 1 || !is_str(r->element[0])) {
        why = "an unreadable answer to ROLE";
        return false;
    }
    if (str(r->element[0]) != "master") {
        why = "is a " + std::string(str(r->element[0])) + ", not the primary";
        return false;
    }
    return true;
}

// AUTH's words for the Sentinels (password only) or the data nodes.
std::vector<std::string> auth_words(bool sentinel) {
    if (sentinel) return {"AUTH", cfg->sentinel_password};
    if (cfg->user.empty()) return {"AUTH", cfg->password};
    return {"AUTH", cfg->user, cfg->password};
}

int send_words(redisAsyncContext *ac, redisCallbackFn *fn, const std::vector<std::string> &a) {
    std::vector<const char *> p;
    std::vector<size_t> n;
    for (auto &x : a) {
        p.push_back(x.data());
        n.push_back(x.size());
    }
    return redisAsyncCommandArgv(ac, fn, nullptr, int(a.size()), p.data(), n.data());
}

// --- the search ---

void settle_answer(bool good, const std::string &why) {
    if (s.done) return;
    s.done = true;
    s.good = good;
    if (!good) s.why = why;
}

void on_ask_auth(redisAsyncContext *, void *rp, void *) {
    auto *r = static_cast<redisReply *>(rp);
    if (r && r->type == REDIS_REPLY_ERROR) settle_answer(false, sentinel_text(s.asking) + ": " + std::string(r->str, r->len));
}

void on_ask(redisAsyncContext *, void *rp, void *) {
    auto *r = static_cast<redisReply *>(rp);
    if (!r) {
        settle_answer(false, sentinel_text(s.asking) + ": connection closed");
        return;
    }
    std::string why;
    bool good = parse_addr(r, s.addr, s.port, why);
    settle_answer(good, sentinel_text(s.asking) + " " + why);
}

void on_probe_auth(redisAsyncContext *, void *rp, void *) {
    auto *r = static_cast<redisReply *>(rp);
    if (r && r->type == REDIS_REPLY_ERROR) settle_answer(false, addr_text(s.addr, s.port) + ": " + std::string(r->str, r->len));
}

void on_probe(redisAsyncContext *, void *rp, void *) {
    auto *r = static_cast<redisReply *>(rp);
    if (!r) {
        settle_answer(false, addr_text(s.addr, s.port) + ": connection closed");
        return;
    }
    std::string why;
    bool good = is_master(r, why);
    settle_answer(good, addr_text(s.addr, s.port) + " " + why);
}

void on_connect(const redisAsyncContext *ac, int status) {
    if (status == REDIS_OK) return;
    std::string e = ac->errstr[0] ? ac->errstr : "cannot connect";
    if (ac == ask.ac) settle_answer(false, sentinel_text(s.asking) + ": " + e);
    else if (ac == probe.ac) settle_answer(false, addr_text(s.addr, s.port) + ": " + e);
}

redisAsyncContext *connect_to(const std::string &addr, int port) {
    redisAsyncContext *ac = redisAsyncConnect(addr.c_str(), port);
    if (ac && ac->err) {
        redisAsyncFree(ac);
        return nullptr;
    }
    return ac;
}

// Ask the next Sentinel of this search; the search fails when all were asked.
void ask_next() {
    size_t n = cfg->sentinels.size();
    while (s.tried < n) {
        s.asking = (first + s.tried++) % n;
        s.done = s.good = false;
        const sentinel_addr &a = cfg->sentinels[s.asking];
        redisAsyncContext *ac = connect_to(a.addr, a.port);
        if (!ac) {
            s.why = sentinel_text(s.asking) + ": cannot connect";
            continue;
        }
        link_attach(ask, ac);
        redisAsyncSetConnectCallback(ac, on_connect);
        if (!cfg->sentinel_password.empty()) send_words(ac, on_ask_auth, auth_words(true));
        send_words(ac, on_ask, {"SENTINEL", "get-master-addr-by-name", cfg->master});
        s.step = S_ASK;
        s.by = mono_ms() + ask_ms;
        return;
    }
    s.step = S_FAILED;
}

// Ask the primary named whether it is one.
void probe_named() {
    s.done = s.good = false;
    redisAsyncContext *ac = connect_to(s.addr, s.port);
    if (!ac) {
        s.why = addr_text(s.addr, s.port) + ": cannot connect";
        ask_next();
        return;
    }
    link_attach(probe, ac);
    redisAsyncSetConnectCallback(ac, on_connect);
    if (!cfg->password.empty()) send_words(ac, on_probe_auth, auth_words(false));
    send_words(ac, on_probe, {"ROLE"});
    s.step = S_PROBE;
    s.by = mono_ms() + ask_ms;
}

// --- the watch ---

void on_watch_connect(const redisAsyncContext *, int status) {
    if (status != REDIS_OK) watch_lost = true;
}
void on_watch_gone(const redisAsyncContext *, int) { watch_lost = true; }

void on_watch_auth(redisAsyncContext *, void *rp, void *) {
    auto *r = static_cast<redisReply *>(rp);
    if (r && r->type == REDIS_REPLY_ERROR) watch_lost = true;
}

// "+switch-master" "NAME OLDADDR OLDPORT NEWADDR NEWPORT"
void on_watch(redisAsyncContext *, void *rp, void *) {
    auto *r = static_cast<redisReply *>(rp);
    if (!r) {
        watch_lost = true;
        return;
    }
    if (r->type == REDIS_REPLY_ERROR) {
        watch_lost = true;
        return;
    }
    if (r->type != REDIS_REPLY_ARRAY || r->elements < 3 || str(r->element[0]) != "message") return;
    std::string_view m = str(r->element[2]);
    std::vector<std::string_view> f;
    for (size_t at = 0; at <= m.size();) {
        size_t sp = std::min(m.find(' ', at), m.size());
        f.push_back(m.substr(at, sp - at));
        at = sp + 1;
    }
    if (f.size() != 5 || f[0] != cfg->master) return;
    moved = true;
    moved_to = std::string(f[3]) + ":" + std::string(f[4]);
}

void open_watch() {
    size_t i = watch_next++ % cfg->sentinels.size();
    const sentinel_addr &a = cfg->sentinels[i];
    redisAsyncContext *ac = connect_to(a.addr, a.port);
    if (!ac) {
        watch_at = mono_ms() + watch_retry_ms;
        return;
    }
    link_attach(watch, ac);
    redisAsyncSetConnectCallback(ac, on_watch_connect);
    redisAsyncSetDisconnectCallback(ac, on_watch_gone);
    if (!cfg->sentinel_password.empty()) send_words(ac, on_watch_auth, auth_words(true));
    send_words(ac, on_watch, {"SUBSCRIBE", "+switch-master"});
}

// --- the blocking look-up ---

struct blocking_ {
    redisContext *c = nullptr;
    blocking_(const std::string &addr, int port) {
        c = redisConnectWithTimeout(addr.c_str(), port, lookup_tv);
        if (c && !c->err) redisSetTimeout(c, lookup_tv);
    }
    ~blocking_() {
        if (c) redisFree(c);
    }
    blocking_(const blocking_ &) = delete;
    blocking_ &operator=(const blocking_ &) = delete;
    bool up(std::string &why) const {
        if (c && !c->err) return true;
        why = c ? c->errstr : "cannot connect";
        return false;
    }
    // The answer (to free), or none with why set.
    redisReply *call(const std::vector<std::string> &a, std::string &why) {
        std::vector<const char *> p;
        std::vector<size_t> n;
        for (auto &x : a) {
            p.push_back(x.data());
            n.push_back(x.size());
        }
        auto *r = static_cast<redisReply *>(redisCommandArgv(c, int(a.size()), p.data(), n.data()));
        if (!r) why = c->errstr[0] ? c->errstr : "no answer";
        return r;
    }
    // AUTH when there is a password; false with why.
    bool auth(bool sentinel, std::string &why) {
        if (sentinel ? cfg->sentinel_password.empty() : cfg->password.empty()) return true;
        redisReply *r = call(auth_words(sentinel), why);
        bool good = r && r->type != REDIS_REPLY_ERROR;
        if (r && !good) why.assign(r->str, r->len);
        if (r) freeReplyObject(r);
        return good;
    }
};

} // namespace

bool sentinel_lookup(redis_where &w, std::string &why) {
    cfg = &w;
    size_t n = w.sentinels.size();
    int64_t end = mono_ms() + lookup_most_ms;
    why = "no Sentinel asked";
    for (size_t k = 0; k < n && mono_ms() < end; ++k) {
        size_t i = (first + k) % n;
        std::string addr, e;
        int port = 0;
        {
            blocking_ b(w.sentinels[i].addr, w.sentinels[i].port);
            if (!b.up(e) || !b.auth(true, e)) {
                why = sentinel_text(i) + ": " + e;
                continue;
            }
            redisReply *r = b.call({"SENTINEL", "get-master-addr-by-name", w.master}, e);
            bool answered = r != nullptr, good = r && parse_addr(r, addr, port, e);
            if (r) freeReplyObject(r);
            if (!good) {
                why = sentinel_text(i) + (answered ? " " : ": ") + e;
                continue;
            }
        }
        blocking_ p(addr, port);
        if (!p.up(e) || !p.auth(false, e)) {
            why = addr_text(addr, port) + ": " + e;
            continue;
        }
        redisReply *r = p.call({"ROLE"}, e);
        bool answered = r != nullptr, good = r && is_master(r, e);
        if (r) freeReplyObject(r);
        if (!good) {
            why = addr_text(addr, port) + (answered ? " " : ": ") + e;
            continue;
        }
        first = i;
        w.addr = addr;
        w.port = port;
        return true;
    }
    return false;
}

void sentinel_find(const redis_where &w) {
    cfg = &w;
    if (s.step == S_ASK || s.step == S_PROBE) return;
    s = search_{};
    ask_next();
}

int sentinel_found(redis_where &w, std::string &why) {
    if (s.step == S_FOUND) {
        w.addr = s.addr;
        w.port = s.port;
        s.step = S_IDLE;
        return 1;
    }
    if (s.step == S_FAILED) {
        why = s.why;
        s.step = S_IDLE;
        return -1;
    }
    return 0;
}

bool sentinel_moved(const redis_where &w) {
    bool m = moved;
    moved = false;
    // A server that lost the old primary may have found the new one first.
    return m && moved_to != addr_text(w.addr, w.port);
}

std::string sentinel_news(const redis_where &w) {
    std::string now = addr_text(w.addr, w.port);
    if (now == named) return "";
    named = now;
    return "REGISTRY: sentinel " + w.master + ": the primary is " + now + ".";
}

bool sentinel_ready(uint32_t fd, uint32_t l) {
    for (link_ *k : {&ask, &probe, &watch})
        if (k->ac && uint32_t(k->fd) == fd) {
            link_ready(*k, l);
            return true;
        }
    return false;
}

int64_t sentinel_when() {
    if (!cfg) return -1;
    int64_t t = mono_ms(), w = -1;
    auto sooner = [&](int64_t x) {
        if (x >= 0 && (w < 0 || x < w)) w = x;
    };
    if (s.step == S_ASK || s.step == S_PROBE) sooner(s.done ? t : s.by);
    if (watch_lost) sooner(t);
    else if (!watch.ac) sooner(watch_at);
    return w;
}

void sentinel_tick(const redis_where &w) {
    cfg = &w;
    int64_t t = mono_ms();
    // A question answered, refused, gone or too slow: the next step.
    bool over = s.done || t >= s.by;
    if (s.step == S_ASK && (over || !ask.ac)) {
        if (!s.done) settle_answer(false, sentinel_text(s.asking) + (ask.ac ? ": no answer" : ": connection closed"));
        link_close(ask);
        if (s.good) probe_named();
        else ask_next();
    } else if (s.step == S_PROBE && (over || !probe.ac)) {
        if (!s.done) settle_answer(false, addr_text(s.addr, s.port) + (probe.ac ? ": no answer" : ": connection closed"));
        link_close(probe);
        if (s.good) {
            first = s.asking;
            s.step = S_FOUND;
        } else {
            ask_next();
        }
    }
    if (watch_lost) {
        // Closing calls on_watch_gone, which notes the loss again.
        link_close(watch);
        watch_lost = false;
        watch_at = t + watch_retry_ms;
    } else if (!watch.ac && t >= watch_at) {
        open_watch();
    }
}

void sentinel_stop() {
    link_close(ask);
    link_close(probe);
    link_close(watch);
    s = search_{};
    watch_lost = moved = false;
    cfg = nullptr;
}
