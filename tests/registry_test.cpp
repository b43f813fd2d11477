// The registry's script decides posts and locks for every server sharing it:
// its rules must be the server's own. Each case runs through the server's
// lock test in process and through the script in a real redis-server. The
// script's lock test reads an index of the locks: its verdicts are the
// rule's through every change to the locks and a lost index, and the
// documented Redis ACL lets it run.
#include <csignal>
#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <random>
#include <sys/wait.h>

#include "cluster/records.h"
#include "cluster/script.h"
#include "support.h"

namespace {

std::string find_redis() {
    for (const char *p : {"/usr/bin/redis-server", "/usr/sbin/redis-server", "/usr/local/bin/redis-server"})
        if (access(p, X_OK) == 0) return p;
    return "";
}

// One redis-server on a loopback port, in a scratch directory, for the
// whole file.
class registry : public ::testing::Test {
  protected:
    static inline pid_t pid = -1;
    static inline redisContext *c = nullptr;
    static inline std::string sha;
    static inline std::string dir;
    static inline int port = 0;

    static void SetUpTestSuite() {
        std::string bin = find_redis();
        if (bin.empty()) return;
        char t[] = "/tmp/vx-registry.XXXXXX";
        if (!mkdtemp(t)) return;
        dir = t;
        std::mt19937 rng{std::random_device{}()};
        for (int tries = 0; tries < 5 && !c; ++tries) {
            port = std::uniform_int_distribution<int>(20000, 60000)(rng);
            std::string ps = std::to_string(port);
            pid = fork();
            if (pid == 0) {
                int null = open("/dev/null", O_WRONLY);
                dup2(null, 1);
                dup2(null, 2);
                execl(bin.c_str(), bin.c_str(), "--port", ps.c_str(), "--bind", "127.0.0.1", "--save", "",
                      "--appendonly", "no", "--dir", dir.c_str(), (char *)nullptr);
                _exit(127);
            }
            // Bounded: up to 5 s for it to answer.
            for (int i = 0; i < 100 && !c; ++i) {
                usleep(50000);
                redisContext *x = redisConnectWithTimeout("127.0.0.1", port, timeval{1, 0});
                if (x && !x->err) {
                    auto *r = static_cast<redisReply *>(redisCommand(x, "PING"));
                    if (r && r->type == REDIS_REPLY_STATUS) c = x;
                    if (r) freeReplyObject(r);
                }
                if (!c && x) redisFree(x);
                int st;
                if (waitpid(pid, &st, WNOHANG) == pid) {
                    pid = -1;
                    break;
                }
            }
            if (!c && pid > 0) stop();
        }
        if (!c) return;
        auto *r = static_cast<redisReply *>(redisCommand(c, "SCRIPT LOAD %s", reg_script));
        if (r && r->type == REDIS_REPLY_STRING) sha.assign(r->str, r->len);
        if (r) freeReplyObject(r);
    }
    static void stop() {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    static void TearDownTestSuite() {
        if (c) redisFree(c);
        c = nullptr;
        if (pid > 0) stop();
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }

    void SetUp() override {
        if (find_redis().empty()) GTEST_SKIP() << "redis-server is not installed";
        ASSERT_NE(c, nullptr) << "redis-server did not start";
        ASSERT_FALSE(sha.empty()) << "the script did not load";
        cmd({"FLUSHALL"});
        tables_reset();
        index_rebuild();
        privatemode = 0;
        flush();
    }

    // An empty registry that knows server "t" on its current connection.
    void flush() {
        cmd({"FLUSHALL"});
        cmd({"HSET", "t:meta", "conn:t", std::to_string(seq)});
    }

    // One command; the reply as its strings (an array flattened one level).
    std::vector<std::string> cmd(const std::vector<std::string> &a) { return cmd_on(c, a); }
    // One command's reply, as hiredis gives it (binary safe).
    static redisReply *argv_cmd(redisContext *c, const std::vector<std::string> &a) {
        std::vector<const char *> argv;
        std::vector<size_t> lens;
        for (auto &x : a) {
            argv.push_back(x.data());
            lens.push_back(x.size());
        }
        return static_cast<redisReply *>(redisCommandArgv(c, int(a.size()), argv.data(), lens.data()));
    }
    static std::vector<std::string> cmd_on(redisContext *c, const std::vector<std::string> &a) {
        auto *r = argv_cmd(c, a);
        std::vector<std::string> out;
        if (!r) return {"(no reply)"};
        if (r->type == REDIS_REPLY_ERROR) out.push_back("ERR " + std::string(r->str, r->len));
        else if (r->type == REDIS_REPLY_ARRAY)
            for (size_t i = 0; i < r->elements; ++i) {
                auto *e = r->element[i];
                if (e->type == REDIS_REPLY_INTEGER) out.push_back(std::to_string(e->integer));
                else if (e->str) out.emplace_back(e->str, e->len);
                else out.emplace_back();
            }
        else if (r->str) out.emplace_back(r->str, r->len);
        else out.push_back(std::to_string(r->integer));
        freeReplyObject(r);
        return out;
    }

    // The script as server id on its connection number n.
    std::vector<std::string> script_as(const std::string &id, int64_t n, const std::string &op,
                                       std::vector<std::string> args) {
        std::vector<std::string> a{"EVALSHA", sha, "10"};
        for (const char *k : {"zones", "locks", "zgone", "lgone", "rev", "settings", "changes", "meta", "addrs", "lockidx"})
            a.push_back(std::string("t:") + k);
        a.push_back(op);
        a.push_back(id);
        a.push_back(std::to_string(n));
        a.insert(a.end(), args.begin(), args.end());
        return cmd(a);
    }

    // As server "t": each sync names a new connection, as the server's do;
    // a sync's words after the floor start with the history it knows (none).
    int64_t seq = 1;
    std::vector<std::string> script(const std::string &op, std::vector<std::string> args) {
        if (op == "sync") {
            ++seq;
            args.insert(args.begin() + 1, "");
        }
        return script_as("t", seq, op, std::move(args));
    }

    // A zone's record without its number: live ip port qels ver password desc.
    static std::string rec(const std::string &pw, uint32_t ip = 7, long live = 4000000000L) {
        std::string r = std::to_string(live);
        for (auto f : {std::to_string(ip), std::string("11853"), std::string("3"), std::string("100"), pw,
                       std::string("desc")})
            r.append(1, '\0').append(f);
        return r;
    }

    std::string post(const std::string &name, const std::string &pw, bool priv = false, int cap = 0,
                     uint32_t ip = 7) {
        return script("post", {name, pw, rec(pw.substr(0, 400), ip), std::to_string(ip), "0", priv ? "1" : "0",
                               std::to_string(cap)})[0];
    }
};

// The lock test: the same cases through the server and through the script.
TEST_F(registry, LockTestAgreesWithTheServer) {
    struct lock_case {
        const char *what;
        std::vector<std::pair<std::string, std::string>> locks; // name (with its space), password
        bool priv;
        std::string name, pw;
        bool refused;
    };
    const lock_case cases[] = {
        {"no locks", {}, false, "Alpha", "x", false},
        {"prefix, wrong password", {{"Alp ", "s"}}, false, "Alpha", "x", true},
        {"prefix, password inside the post's", {{"Alp ", "s"}}, false, "Alpha", "xsx", false},
        {"the whole lock name inside the name", {{"ph ", "s"}}, false, "Al ph a", "x", true},
        {"lock name longer than the name", {{"Alphabet ", "s"}}, false, "Alp", "x", false},
        {"one-letter lock", {{"A ", "s"}}, false, "Azure", "nope", true},
        {"empty lock name never applies", {{"", "s"}}, false, "Alpha", "x", false},
        {"empty lock password always given", {{"Alp ", ""}}, false, "Alpha", "x", false},
        {"second lock refuses", {{"Al ", "a"}, {"Alp ", "b"}}, false, "Alpha", "a", true},
        {"both passwords given", {{"Al ", "a"}, {"Alp ", "b"}}, false, "Alpha", "ab", false},
        {"private: no lock matches", {{"Beta ", "b"}}, true, "Alpha", "x", true},
        {"private: a lock matches with its password", {{"Alp ", "s"}}, true, "Alpha", "s", false},
        {"private: no locks at all", {}, true, "Alpha", "x", true},
        {"pattern characters are plain", {{"a.% ", "%"}}, false, "a.%b", "%", false},
        {"pattern characters, wrong password", {{"a.% ", "%"}}, false, "a.%b", "x", true},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        flush();
        tables_reset();
        nnamelock = 0;
        for (auto &[n, p] : k.locks) {
            namelock[size_t(nnamelock)].name = n;
            namelock[size_t(nnamelock)].password = p;
            ++nnamelock;
            cmd({"HSET", "t:locks", n, std::string("1").append(1, '\0').append(p)});
        }
        index_rebuild();
        privatemode = k.priv ? 1 : 0;
        pack.fill(0);
        memcpy(&pack[46], k.pw.data(), k.pw.size());
        bool here = islocked(k.name.c_str()) != 0;
        EXPECT_EQ(here, k.refused) << "the server";
        std::string v = post(k.name, k.pw, k.priv);
        EXPECT_EQ(v != "posted", k.refused) << "the script said " << v;
    }
}

// A known name needs its password; the table takes 257 zones; the cap
// counts the zones listed under an address.
TEST_F(registry, PostRules) {
    EXPECT_EQ(post("Alpha", "a"), "posted");
    EXPECT_EQ(post("Alpha", "a"), "updated");
    EXPECT_EQ(post("Alpha", "b"), "conflict");
    // The stored password is the first 400 characters: a longer one never
    // matches it again, as on a single server.
    std::string longpw(450, 'p');
    EXPECT_EQ(post("Long", longpw), "posted");
    EXPECT_EQ(post("Long", longpw), "conflict");
    for (int i = 0; i < 255; ++i) ASSERT_EQ(post("Z" + std::to_string(i), "p"), "posted") << i;
    EXPECT_EQ(cmd({"HLEN", "t:zones"})[0], "257");
    EXPECT_EQ(post("One more", "p"), "full");
    EXPECT_EQ(post("Alpha", "a"), "updated") << "a refresh needs no room";

    // Two refreshes by the owner: the one that reaches the registry last
    // is the latest (a connection given up on can deliver nothing late),
    // whatever the clocks of the servers that took them say.
    auto later = script("post", {"Alpha", "a", rec("a", 7, 3999999000L), "7", "0", "0", "0"});
    EXPECT_EQ(later[0], "updated");
    EXPECT_NE(cmd({"HGET", "t:zones", "Alpha"})[0].find("3999999000"), std::string::npos);

    flush();
    EXPECT_EQ(post("C1", "p", false, 2, 9), "posted");
    EXPECT_EQ(post("C2", "p", false, 2, 9), "posted");
    EXPECT_EQ(post("C3", "p", false, 2, 9), "cap");
    EXPECT_EQ(post("C3", "p", false, 2, 10), "posted");
    EXPECT_EQ(post("C3", "p", false, 2, 9), "cap") << "moving to a full address";
    EXPECT_EQ(post("C1", "p", false, 2, 9), "updated") << "staying at its address";
    EXPECT_EQ(script("zdel", {"C1", "0", "1"})[0], "deleted");
    EXPECT_EQ(post("C3", "p", false, 2, 9), "updated") << "a drop makes room at the address";
    EXPECT_EQ(post("C4", "p", false, 2, 10), "posted") << "the move left room at the old one";
    EXPECT_EQ(post("C5", "p", false, 2, 9), "cap");
}

// Every change takes the next number; a removal leaves a marker that keeps
// an older copy from coming back in a sync, and a newer copy is kept.
TEST_F(registry, RemovalsAndSyncMerge) {
    // A server joins first: the registry takes its settings.
    ASSERT_EQ(script("sync", {"0", "p=0", "0", "0", "64", "0", "0", "0"})[0], "ok");
    ASSERT_EQ(post("Old", "a"), "posted");
    ASSERT_EQ(post("Kept", "k"), "posted");
    auto d = script("zdel", {"Old", "1", "0"});
    EXPECT_EQ(d[0], "deleted");
    // Refreshed elsewhere (number 2 is newer than 1): an expiry based on 1 keeps it.
    EXPECT_EQ(script("zdel", {"Kept", "1", "0"})[0], "newer");
    EXPECT_EQ(script("zdel", {"Kept", "1", "1"})[0], "deleted") << "the operator's drop removes whatever came";

    auto sync = [&](std::vector<std::string> zones, bool unsent_all = false) {
        std::vector<std::string> a{"0", "p=0", "0", "0", "64", std::to_string(zones.size() / 2), "0", "0"};
        for (size_t i = 0; i + 1 < zones.size(); i += 2) {
            a.push_back(zones[i]);
            a.push_back(zones[i + 1]); // base
            a.push_back(unsent_all ? "1" : "0");
            a.push_back(rec("a"));
            a.push_back("0");
        }
        return script("sync", a);
    };
    // A kept copy of the removed zone (based on 1) stays removed; one the
    // registry never saw from a server already in the cluster is not added.
    auto s = sync({"Old", "1", "Stranger", "0"});
    ASSERT_EQ(s[0], "ok");
    EXPECT_EQ(cmd({"HEXISTS", "t:zones", "Old"})[0], "0");
    EXPECT_EQ(cmd({"HEXISTS", "t:zones", "Stranger"})[0], "0");
    // A registry that came back empty is filled again from what servers hold.
    cmd({"FLUSHALL"});
    s = sync({"Old", "1", "Back", "3"});
    ASSERT_EQ(s[0], "ok");
    EXPECT_EQ(cmd({"HEXISTS", "t:zones", "Back"})[0], "1");
    // Posts taken while away are decided as posts: a new name is listed, a
    // name another password holds is refused and said so.
    ASSERT_EQ(post("Held", "other"), "posted");
    s = sync({"Mine", "0", "Held", "0"}, true);
    ASSERT_GE(s.size(), 5u);
    EXPECT_EQ(cmd({"HEXISTS", "t:zones", "Mine"})[0], "1");
    auto held = cmd({"HGET", "t:zones", "Held"});
    EXPECT_NE(held[0].find("other"), std::string::npos) << "the registry's holder stays";
    // Other rule settings: refused, the registry's settings kept.
    auto other = script("sync", {"0", "p=1", "1", "0", "64", "0", "0", "0"});
    ASSERT_EQ(other.size(), 2u);
    EXPECT_EQ(other[0], "settings");
    EXPECT_EQ(other[1], "p=0");
    // The counter never goes below a server's floor.
    script("sync", {"5000", "p=0", "0", "0", "64", "0", "0", "0"});
    EXPECT_EQ(post("After", "x"), "posted");
    EXPECT_GT(std::stoll(cmd({"GET", "t:rev"})[0]), 5000);
}

// Each sync names the server's connection: what an older connection of the
// same server delivers late changes nothing and is answered "stale", syncs
// included; a flushed registry knows no connection at all.
TEST_F(registry, OnlyTheLatestConnectionChangesTheRegistry) {
    auto sync_as = [&](int64_t n) { return script_as("t", n, "sync", {"0", "", "p=0", "0", "0", "64", "0", "0", "0"}); };
    ASSERT_EQ(sync_as(5)[0], "ok");
    auto post_on = [&](int64_t n, const std::string &name) {
        return script_as("t", n, "post", {name, "p", rec("p"), "7", "0", "0", "0"})[0];
    };
    EXPECT_EQ(post_on(5, "Now"), "posted");
    struct late_case {
        const char *what, *op;
        std::vector<std::string> args;
    };
    ASSERT_EQ(script_as("t", 5, "lock", {"Kept ", "new", "64"})[0], "locked");
    const late_case cases[] = {
        {"a first post", "post", {"Late", "p", rec("p"), "7", "0", "0", "0"}},
        {"a refresh", "post", {"Now", "p", rec("p", 7, 1), "7", "0", "0", "0"}},
        {"a drop", "zdel", {"Now", "0", "1"}},
        {"a lock", "lock", {"Kept ", "old", "64"}},
        {"an unlock", "ldel", {"Kept "}},
        {"a sync", "sync", {"0", "", "p=0", "0", "0", "64", "0", "0", "0"}},
        {"a beat", "beat", {"t:beat"}},
    };
    auto before = std::make_pair(cmd({"HGETALL", "t:zones"}), cmd({"HGETALL", "t:locks"}));
    auto rev = cmd({"GET", "t:rev"});
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(script_as("t", 4, k.op, k.args)[0], "stale");
        EXPECT_EQ(script_as("u", 1, k.op == std::string("sync") ? "post" : k.op, k.args)[0], "stale") << "an unknown server";
    }
    EXPECT_EQ(std::make_pair(cmd({"HGETALL", "t:zones"}), cmd({"HGETALL", "t:locks"})), before);
    EXPECT_EQ(cmd({"GET", "t:rev"}), rev) << "a refused command takes no number";
    EXPECT_EQ(post_on(5, "Now"), "updated") << "the latest connection still works";
    cmd({"FLUSHALL"});
    EXPECT_EQ(post_on(5, "Now"), "stale");
    EXPECT_EQ(script_as("t", 5, "beat", {"t:beat"})[0], "stale");
}

// Nothing expires on a timer, and a registry that went back (flushed, or a
// replica without the last writes) is emptied and filled again from the
// servers' tables under a new history: the first server to sync after it
// rebuilds, the others add what they hold unless removed since.
TEST_F(registry, AWentBackRegistryIsRebuiltFromTheServers) {
    auto sync_as = [&](const std::string &id, int64_t n, int64_t floor, const std::string &known,
                       std::vector<std::string> locks) {
        std::vector<std::string> a{std::to_string(floor), known, "p=0", "0", "0", "64", "0",
                                   std::to_string(locks.size() / 2), "0"};
        for (size_t i = 0; i + 1 < locks.size(); i += 2) {
            a.push_back(locks[i]);
            a.push_back(locks[i + 1]); // base
            a.push_back("0");
            a.push_back("pw");
        }
        return script_as(id, n, "sync", a);
    };
    auto s = sync_as("t", 2, 0, "", {});
    ASSERT_EQ(s.size(), 7u);
    EXPECT_EQ(s[5], "rebuilt") << "an empty registry starts a history";
    const std::string first = s[6];
    ASSERT_EQ(script_as("t", 2, "lock", {"Foo ", "pw", "64"})[0], "locked");
    ASSERT_EQ(script_as("t", 2, "lock", {"Bar ", "pw", "64"})[0], "locked");
    ASSERT_EQ(sync_as("u", 4, 0, first, {"Foo ", "3", "Bar ", "4"})[5], "step") << "a second server joins";
    for (const char *k : {"t:locks", "t:rev", "t:settings", "t:meta"}) EXPECT_EQ(cmd({"TTL", k})[0], "-1") << k;

    // The registry goes back to a copy where the counter is 1 and Foo and
    // Bar are held; the servers had seen number 40, unlocked Foo (t holds
    // Bar only; u holds Bar and a lock Baz the copy lacks).
    cmd({"SET", "t:rev", "1"});
    s = sync_as("t", 3, 40, first, {"Bar ", "3"});
    ASSERT_EQ(s.size(), 7u);
    EXPECT_EQ(s[5], "rebuilt");
    EXPECT_NE(s[6], first) << "a new history";
    EXPECT_EQ(cmd({"HKEYS", "t:locks"}), (std::vector<std::string>{"Bar "})) << "Foo, unlocked by every server, stays gone";
    EXPECT_GT(std::stoll(cmd({"GET", "t:rev"})[0]), 40) << "numbers go on above the servers'";
    EXPECT_EQ(script_as("t", 3, "ldel", {"Bar "})[0], "unlocked");

    // The other server's connection may change nothing until it syncs, and
    // a late sync of an older connection of it stays refused.
    EXPECT_EQ(script_as("u", 4, "lock", {"Foo ", "pw", "64"})[0], "stale");
    EXPECT_EQ(sync_as("u", 3, 41, first, {"Foo ", "3"})[0], "stale");
    s = sync_as("u", 5, 41, first, {"Bar ", "3", "Baz ", "39"});
    ASSERT_EQ(s.size(), 7u);
    EXPECT_EQ(s[5], "union") << "the other server's history is the old one";
    auto keys = cmd({"HKEYS", "t:locks"});
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"Baz "})) << "Bar was unlocked after the rebuild; Baz is kept";
    // A server of the new history syncs as usual.
    s = sync_as("t", 4, std::stoll(s[1]), s[6], {"Baz ", "1"});
    EXPECT_EQ(s[5], "step");
}

// Locks: the table's limit, and an unlock's marker.
TEST_F(registry, LockLimit) {
    EXPECT_EQ(script("lock", {"A ", "p", "1"})[0], "locked");
    EXPECT_EQ(script("lock", {"B ", "p", "1"})[0], "locked");
    EXPECT_EQ(script("lock", {"C ", "p", "1"})[0], "full") << "a table of 2 (limit 1 + 1) is full";
    EXPECT_EQ(script("lock", {"A ", "q", "1"})[0], "locked") << "changing a lock needs no room";
    EXPECT_EQ(script("ldel", {"A "})[0], "unlocked");
    EXPECT_EQ(script("ldel", {"A "})[0], "absent");
    EXPECT_EQ(cmd({"HEXISTS", "t:lgone", "A "})[0], "1");
}


// The lock test as it reads, walking every lock: the verdict of a new name
// s with password w ("posted", "denied" or "private").
std::string lock_rule(const std::map<std::string, std::string> &locks, const std::string &s, const std::string &w,
                      bool priv) {
    bool matched = false;
    for (auto &[l, pw] : locks) {
        if (l.empty()) continue;
        size_t k = l.size() - 1;
        bool prefix = s.size() >= k && s.compare(0, k, l, 0, k) == 0;
        if (!prefix && s.find(l) == std::string::npos) continue;
        matched = true;
        if (w.find(pw) == std::string::npos) return "denied";
    }
    return priv && !matched ? "private" : "posted";
}

class lock_index : public registry {
  protected:
    std::map<std::string, std::string> locks; // what the registry should hold

    void lock(const std::string &n, const std::string &pw) {
        ASSERT_EQ(script("lock", {n, pw, "100000"})[0], "locked") << n;
        locks[n] = pw;
    }
    void unlock(const std::string &n) {
        ASSERT_EQ(script("ldel", {n})[0], locks.count(n) ? "unlocked" : "absent") << n;
        locks.erase(n);
    }
    // A post of a name the registry does not list yet.
    std::string post_new(const std::string &s, const std::string &w, bool priv) {
        cmd({"DEL", "t:zones"});
        return post(s, w, priv);
    }
    // The index as field -> value, each value's bytes sorted (a group's
    // last bytes are kept in the order they came).
    std::map<std::string, std::string> index() {
        auto a = cmd({"HGETALL", "t:lockidx"});
        std::map<std::string, std::string> m;
        for (size_t i = 0; i + 1 < a.size(); i += 2) {
            std::string v = a[i + 1];
            if (!a[i].empty() && a[i][0] == 'p') std::sort(v.begin(), v.end());
            m[a[i]] = v;
        }
        return m;
    }
    // The index kept (as it stands now, or as it stood at `kept`) equals
    // the one built afresh from the locks.
    void index_is_exact(std::map<std::string, std::string> kept) {
        cmd({"DEL", "t:lockidx"});
        post_new("", "", false); // any lock test builds it again
        EXPECT_EQ(kept, index()) << "the index kept through the changes differs from one built from the locks";
    }
};

// A table of names, locks and passwords: the script's verdict, with the
// index kept through locks and unlocks and with the index key deleted,
// is the rule's.
TEST_F(lock_index, VerdictsFollowTheRule) {
    using pairs = std::vector<std::pair<std::string, std::string>>;
    struct lock_case {
        const char *what;
        pairs locks;                     // name, password, in order
        std::vector<std::string> unlock; // then removed
        std::string name, pw;
        bool priv;
        std::string want;
    };
    const lock_case cases[] = {
        {"no locks", {}, {}, "Alpha", "x", false, "posted"},
        {"no locks, private", {}, {}, "Alpha", "x", true, "private"},
        {"prefix, wrong password", {{"Alp ", "s"}}, {}, "Alpha", "x", false, "denied"},
        {"prefix, password inside the post's", {{"Alp ", "s"}}, {}, "Alpha", "xsx", false, "posted"},
        {"prefix whose last byte differs", {{"Alpx", "s"}}, {}, "Alpha", "x", false, "denied"},
        {"name shorter than a lock", {{"Alphabet ", "s"}}, {}, "Alpha", "x", false, "posted"},
        {"name one shorter than a lock: its prefix", {{"Alphabet ", "s"}}, {}, "Alphabet", "x", false, "denied"},
        {"name two shorter than a lock", {{"Alphabet ", "s"}}, {}, "Alphabe", "x", false, "posted"},
        {"name as long as the lock's prefix, another byte", {{"Alpha ", "s"}}, {}, "Alphx", "x", false, "posted"},
        {"lock of length 1 matches every name", {{"Q", "s"}}, {}, "Zed", "x", false, "denied"},
        {"lock of length 1, its password", {{"Q", "s"}}, {}, "Zed", "s", false, "posted"},
        {"lock of length 1, the empty name", {{"Q", "s"}}, {}, "", "x", false, "denied"},
        {"the whole lock name inside the name", {{"ph ", "s"}}, {}, "Al ph a", "x", false, "denied"},
        {"inside, at the end", {{"zone", "s"}}, {}, "My zone", "x", false, "denied"},
        {"inside, with its password", {{"zone", "s"}}, {}, "My zone 2", "s", false, "posted"},
        {"inside only in part", {{"zone", "s"}}, {}, "My zon", "x", false, "posted"},
        {"the name is the lock", {{"Beta", "s"}}, {}, "Beta", "x", false, "denied"},
        {"one group of last bytes, one wrong", {{"Ab1", "a"}, {"Ab2", "b"}, {"Ab3", "c"}}, {}, "Ab9", "ab", false,
         "denied"},
        {"one group of last bytes, all given", {{"Ab1", "a"}, {"Ab2", "b"}, {"Ab3", "c"}}, {}, "Ab9", "abc", false,
         "posted"},
        {"second lock refuses", {{"Al ", "a"}, {"Alp ", "b"}}, {}, "Alpha", "a", false, "denied"},
        {"both passwords given", {{"Al ", "a"}, {"Alp ", "b"}}, {}, "Alpha", "ab", false, "posted"},
        {"empty lock name never applies", {{"", "s"}}, {}, "Alpha", "x", false, "posted"},
        {"empty lock name, private", {{"", "s"}}, {}, "Alpha", "x", true, "private"},
        {"empty lock password always given", {{"Alp ", ""}}, {}, "Alpha", "x", false, "posted"},
        {"private: no lock matches", {{"Beta ", "b"}}, {}, "Alpha", "x", true, "private"},
        {"private: a lock matches with its password", {{"Alp ", "s"}}, {}, "Alpha", "s", true, "posted"},
        {"private: a substring lock with its password", {{"lph", "s"}}, {}, "Alpha", "s", true, "posted"},
        {"pattern characters are plain", {{"a.% ", "%"}}, {}, "a.%b", "%", false, "posted"},
        {"pattern characters, wrong password", {{"a.% ", "%"}}, {}, "a.%b", "x", false, "denied"},
        {"pattern characters inside", {{".*", "s"}}, {}, "a.*b", "x", false, "denied"},
        {"after an unlock", {{"Alp ", "s"}}, {"Alp "}, "Alpha", "x", false, "posted"},
        {"after an unlock, private", {{"Alp ", "s"}}, {"Alp "}, "Alpha", "s", true, "private"},
        {"after an unlock in a group", {{"Ab1", "a"}, {"Ab2", "b"}}, {"Ab2"}, "Ab9", "a", false, "posted"},
        {"the group's other lock stays", {{"Ab1", "a"}, {"Ab2", "b"}}, {"Ab2"}, "Ab9", "b", false, "denied"},
        {"after an unlock of an inner lock", {{"zone", "s"}, {"one", "t"}}, {"zone"}, "My zone", "s", false, "denied"},
        {"locked again after an unlock", {{"Alp ", "s"}, {"Alp ", "t"}}, {"Alp "}, "Alpha", "x", false, "posted"},
        {"a changed password", {{"Alp ", "s"}, {"Alp ", "t"}}, {}, "Alpha", "s", false, "denied"},
        {"unlock of a name never locked", {{"Alp ", "s"}}, {"Alq "}, "Alpha", "x", false, "denied"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        flush();
        locks.clear();
        for (auto &[n, p] : k.locks) lock(n, p);
        for (auto &n : k.unlock) unlock(n);
        auto kept = index();
        ASSERT_EQ(lock_rule(locks, k.name, k.pw, k.priv), k.want) << "the rule as read here";
        EXPECT_EQ(post_new(k.name, k.pw, k.priv), k.want) << "with the index kept";
        EXPECT_EQ(cmd({"HLEN", "t:locks"})[0], std::to_string(locks.size()));
        index_is_exact(kept);
        cmd({"DEL", "t:lockidx"});
        EXPECT_EQ(post_new(k.name, k.pw, k.priv), k.want) << "with the index key deleted";
    }
}

// Locks, unlocks, the sync's locks and removals, a lost index and locks
// written by an older script in a random order: after each, new names
// get the rule's verdict and the index is the one the locks give.
TEST_F(lock_index, KeptExactThroughEveryChange) {
    std::mt19937 rng(20261213);
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    auto word = [&](int most) {
        std::string w;
        for (int i = pick(most + 1); i > 0; --i) w += "ab. "[pick(4)];
        return w;
    };
    ASSERT_EQ(script("sync", {"0", "p=0", "0", "0", "100000", "0", "0", "0"})[0], "ok");
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::string n = word(4), pw = word(2);
        switch (pick(6)) {
        case 0:
        case 1:
            lock(n, pw);
            break;
        case 2:
            if (!locks.empty()) unlock(std::next(locks.begin(), pick(int(locks.size())))->first);
            break;
        case 3: { // a sync: one lock taken while away, one removal whatever came
            std::string gone = locks.empty() ? word(4) : std::next(locks.begin(), pick(int(locks.size())))->first;
            auto r = script("sync", {"0", "p=0", "0", "0", "100000", "0", "1", "1", //
                                     "l", gone, "0", "1", n, "0", "1", pw});
            ASSERT_EQ(r[0], "ok");
            break;
        }
        case 4: // the index lost
            cmd({"DEL", "t:lockidx"});
            break;
        case 5: // a lock written beside the index, as by an older script
            cmd({"HSET", "t:locks", n, std::string("1").append(1, '\0').append(pw)});
            break;
        }
        // What the registry holds now (the sync decides its own way).
        locks.clear();
        auto all = cmd({"HGETALL", "t:locks"});
        for (size_t i = 0; i + 1 < all.size(); i += 2) locks[all[i]] = all[i + 1].substr(all[i + 1].find('\0') + 1);
        for (int i = 0; i < 4; ++i) {
            std::string s = word(6), w = word(3);
            bool priv = pick(2) == 1;
            ASSERT_EQ(post_new(s, w, priv), lock_rule(locks, s, w, priv))
                << "name \"" << s << "\" password \"" << w << "\"";
        }
        if (round % 10 == 9) index_is_exact(index());
    }
}


// The ACL user of the documented redis.conf may run everything the script
// does: locks, unlocks, posts against the locks, and building a lost index.
TEST_F(lock_index, DocumentedAclAllowsTheScript) {
    std::ifstream f(std::string(VX_SOURCE_DIR) + "/docs/cluster.md");
    std::string line, user;
    while (std::getline(f, line))
        if (line.rfind("user vxdirsrv on ", 0) == 0) user = line;
    ASSERT_FALSE(user.empty()) << "no ACL user in docs/cluster.md";
    std::vector<std::string> acl{"ACL", "SETUSER"};
    std::istringstream words(user.substr(5));
    for (std::string w; words >> w;) acl.push_back(w);
    ASSERT_EQ(cmd(acl), std::vector<std::string>{"OK"});
    std::string pw = acl[4].substr(1);

    std::unique_ptr<redisContext, void (*)(redisContext *)> own(
        redisConnectWithTimeout("127.0.0.1", port, timeval{1, 0}), redisFree);
    redisContext *u = own.get();
    ASSERT_TRUE(u && !u->err);
    EXPECT_EQ(cmd_on(u, {"AUTH", "vxdirsrv", pw}), std::vector<std::string>{"OK"});
    auto call = [&](const std::string &op, std::vector<std::string> args) {
        std::vector<std::string> a{"EVALSHA", sha, "10"};
        for (const char *k : {"zones", "locks", "zgone", "lgone", "rev", "settings", "changes", "meta", "addrs", "lockidx"})
            a.push_back(std::string("vxdirsrv:{voidmere}:") + k);
        a.push_back(op);
        a.push_back("v"); // one server, on its first connection
        a.push_back("1");
        a.insert(a.end(), args.begin(), args.end());
        auto r = cmd_on(u, a);
        return r.empty() ? std::string("(nothing)") : r[0];
    };
    auto post = [&](const std::string &name, const std::string &w) {
        return call("post", {name, w, rec(w), "7", "0", "0", "0"});
    };
    EXPECT_EQ(call("sync", {"0", "", "p=0", "0", "0", "64", "0", "0", "0"}), "ok");
    EXPECT_EQ(call("lock", {"Alp ", "s", "64"}), "locked");
    EXPECT_EQ(call("lock", {"zone", "t", "64"}), "locked");
    EXPECT_EQ(post("Alpha", "x"), "denied");
    EXPECT_EQ(post("My zone", "t"), "posted");
    EXPECT_EQ(call("ldel", {"Alp "}), "unlocked");
    EXPECT_EQ(post("Alpha", "x"), "posted");
    cmd({"DEL", "vxdirsrv:{voidmere}:lockidx"});
    EXPECT_EQ(post("Your zone", "x"), "denied") << "the index built again";
    // A registry that went back is emptied and filled again by a sync.
    cmd({"SET", "vxdirsrv:{voidmere}:rev", "1"});
    auto epoch = cmd({"HGET", "vxdirsrv:{voidmere}:meta", "epoch"});
    ASSERT_EQ(epoch.size(), 1u);
    std::vector<std::string> a{"EVALSHA", sha, "10"};
    for (const char *k : {"zones", "locks", "zgone", "lgone", "rev", "settings", "changes", "meta", "addrs", "lockidx"})
        a.push_back(std::string("vxdirsrv:{voidmere}:") + k);
    for (const char *w : {"sync", "v", "2", "100"}) a.push_back(w);
    a.push_back(epoch[0]);
    for (const char *w : {"p=0", "0", "0", "64", "0", "0", "0"}) a.push_back(w);
    auto r = cmd_on(u, a);
    ASSERT_GE(r.size(), 6u);
    EXPECT_EQ(r[5], "rebuilt");
    cmd({"ACL", "DELUSER", "vxdirsrv"});
}

// A change as a server sends it: op and its words.
struct change_ {
    std::string op;
    std::vector<std::string> words;
};

// The changes of one loop turn go as one call ("many"): each is decided as
// if sent alone, the answers come in order, and the feed gets one message
// holding every change's own.
class batch : public registry {
  protected:
    // The registry as text, every key of it; a marker's time of death (now
    // plus its life, in seconds) is left out.
    std::vector<std::string> state() {
        std::vector<std::string> out{"rev " + cmd({"GET", "t:rev"})[0]};
        for (const char *k : {"zones", "locks", "addrs", "lockidx", "zgone", "lgone"}) {
            auto a = cmd({"HGETALL", std::string("t:") + k});
            std::vector<std::string> v;
            for (size_t i = 0; i + 1 < a.size(); i += 2) {
                std::string x = a[i + 1];
                if (k[1] == 'g') {
                    auto f = reg::split0(x);
                    x = std::string(f[0]) + (f.size() > 2 ? " expired " + std::string(f[2]) : "");
                }
                v.push_back(std::string(k) + " [" + a[i] + "] " + x);
            }
            std::sort(v.begin(), v.end());
            out.insert(out.end(), v.begin(), v.end());
        }
        return out;
    }

    // The answer of a batch on connection n: each change's answer as its
    // strings, or the answer itself when it is not an array of arrays.
    std::vector<std::vector<std::string>> many(const std::vector<change_> &changes, int64_t n = -1) {
        std::vector<std::string> a{"EVALSHA", sha, "10"};
        for (const char *k : {"zones", "locks", "zgone", "lgone", "rev", "settings", "changes", "meta", "addrs", "lockidx"})
            a.push_back(std::string("t:") + k);
        a.push_back("many");
        a.push_back("t");
        a.push_back(std::to_string(n < 0 ? seq : n));
        for (auto &c : changes) {
            a.push_back(std::to_string(c.words.size() + 1));
            a.push_back(c.op);
            a.insert(a.end(), c.words.begin(), c.words.end());
        }
        auto *r = argv_cmd(c, a);
        std::vector<std::vector<std::string>> out;
        if (!r) return {{"(no reply)"}};
        auto text = [](const redisReply *e) {
            if (e->type == REDIS_REPLY_INTEGER) return std::to_string(e->integer);
            if (e->type == REDIS_REPLY_ERROR) return "ERR " + std::string(e->str, e->len);
            return e->str ? std::string(e->str, e->len) : std::string();
        };
        if (r->type == REDIS_REPLY_ARRAY && r->elements > 0 && r->element[0]->type == REDIS_REPLY_ARRAY) {
            for (size_t i = 0; i < r->elements; ++i) {
                out.emplace_back();
                for (size_t j = 0; j < r->element[i]->elements; ++j)
                    out.back().push_back(text(r->element[i]->element[j]));
            }
        } else if (r->type == REDIS_REPLY_ARRAY) {
            out.emplace_back();
            for (size_t i = 0; i < r->elements; ++i) out.back().push_back(text(r->element[i]));
        } else {
            out.push_back({text(r)});
        }
        freeReplyObject(r);
        return out;
    }

    // What the feed carries while f runs: a second connection subscribes
    // first, and a last message of the test's own marks the end.
    std::vector<std::string> feed_of(const std::function<void()> &f) {
        std::unique_ptr<redisContext, void (*)(redisContext *)> own(
            redisConnectWithTimeout("127.0.0.1", port, timeval{1, 0}), redisFree);
        redisContext *s = own.get();
        if (!s || s->err) return {"(no connection)"};
        redisSetTimeout(s, timeval{2, 0});
        auto *r = static_cast<redisReply *>(redisCommand(s, "SUBSCRIBE t:changes"));
        if (r) freeReplyObject(r);
        f();
        cmd({"PUBLISH", "t:changes", "end"});
        std::vector<std::string> out;
        for (int i = 0; i < 1000; ++i) {
            void *v = nullptr;
            if (redisGetReply(s, &v) != REDIS_OK || !v) return {"(feed cut)"};
            auto *m = static_cast<redisReply *>(v);
            std::string x;
            if (m->type == REDIS_REPLY_ARRAY && m->elements == 3) x.assign(m->element[2]->str, m->element[2]->len);
            freeReplyObject(m);
            if (x == "end") return out;
            out.push_back(x);
        }
        return out;
    }
};

// A table of changes mixing posts, refusals of every kind, removals, locks
// and unlocks: as one batch they leave the same registry, get the same
// answers and put the same changes on the feed as sent one by one.
TEST_F(batch, SameAsOneByOne) {
    auto post_of = [](const std::string &name, const std::string &pw, uint32_t ip = 7, int cap = 0) {
        return change_{"post", {name, pw, rec(pw, ip), std::to_string(ip), "0", "0", std::to_string(cap)}};
    };
    const std::vector<change_> changes = {
        post_of("Alpha", "a"),
        post_of("Alpha", "b"),                  // conflict
        post_of("Beta", "b", 9),
        {"lock", {"Gu ", "s", "1"}},
        post_of("Guild", "x"),                  // denied
        post_of("Guild", "xs"),
        {"lock", {"Zz ", "z", "1"}},
        {"lock", {"Yy ", "y", "1"}},            // full
        {"lock", {"Gu ", "t", "1"}},            // changed: no room needed
        {"zdel", {"Alpha", "0", "0"}},          // newer
        {"zdel", {"Alpha", "0", "1"}},          // deleted
        {"zdel", {"Alpha", "0", "1"}},          // absent
        {"zdel", {"Nobody", "0", "0"}},         // absent, marked
        {"ldel", {"Zz "}},
        {"ldel", {"Zz "}},                      // absent
        post_of("Gamma", "g", 9, 1),            // cap
        post_of("Beta", "b", 9, 1),             // updated
        post_of("Zeta \x01\xff 3\n12", "p"),    // any byte but zero
    };
    std::vector<std::vector<std::string>> alone;
    auto feed_alone = feed_of([&] {
        for (auto &k : changes) {
            auto a = script(k.op, k.words);
            alone.push_back(a);
        }
    });
    auto after_alone = state();
    // The verdicts the table means to cover.
    std::vector<std::string> verdicts;
    for (auto &a : alone) verdicts.push_back(a.at(0));
    ASSERT_EQ(verdicts, (std::vector<std::string>{"posted", "conflict", "posted", "locked", "denied", "posted",
                                                  "locked", "full", "locked", "newer", "deleted", "absent", "absent",
                                                  "unlocked", "absent", "cap", "updated", "posted"}));

    flush();
    std::vector<std::vector<std::string>> together;
    auto feed_together = feed_of([&] { together = many(changes); });
    EXPECT_EQ(together, alone);
    EXPECT_EQ(state(), after_alone);
    ASSERT_EQ(feed_together.size(), 1u) << "one message for the batch";
    std::string_view from;
    std::vector<std::string_view> parts;
    ASSERT_TRUE(reg::split_batch(feed_together[0], from, parts));
    EXPECT_EQ(from, "t") << "the server that sent the batch";
    EXPECT_EQ(std::vector<std::string>(parts.begin(), parts.end()), feed_alone);

    // A batch that changes one thing publishes its change as it is; one
    // that changes nothing publishes nothing.
    auto one = feed_of([&] { many({post_of("Beta", "x", 9), post_of("Beta", "b", 9, 1), post_of("Guild", "no")}); });
    ASSERT_EQ(one.size(), 1u);
    EXPECT_FALSE(reg::is_batch(one[0]));
    EXPECT_EQ(one[0].substr(0, 7), std::string("z\0Beta\0", 7));
    auto none = feed_of([&] { many({post_of("Beta", "x", 9), {"ldel", {"Zz "}}}); });
    EXPECT_EQ(none, std::vector<std::string>{});
}

// A batch on a connection the registry no longer takes changes nothing and
// is answered stale as a whole; a malformed one changes nothing either.
TEST_F(batch, StaleOrMalformedChangesNothing) {
    ASSERT_EQ(post("Alpha", "a"), "posted");
    ASSERT_EQ(script("lock", {"Gu ", "s", "64"})[0], "locked");
    auto before = state();
    const std::vector<change_> changes = {
        {"post", {"Beta", "b", rec("b"), "7", "0", "0", "0"}},
        {"zdel", {"Alpha", "0", "1"}},
        {"lock", {"Zz ", "z", "64"}},
        {"ldel", {"Gu "}},
    };
    struct bad_case {
        const char *what;
        std::function<std::vector<std::vector<std::string>>()> call;
        std::string answer;
    };
    const bad_case cases[] = {
        {"an older connection", [&] { return many(changes, seq - 1); }, "stale"},
        {"a newer one", [&] { return many(changes, seq + 1); }, "stale"},
        {"a closed one", [&] {
             std::string z(1, '\0');
             cmd({"HSET", "t:meta", "conn:t", std::to_string(seq) + z + "0" + z + "x"});
             auto r = many(changes);
             cmd({"HSET", "t:meta", "conn:t", std::to_string(seq)});
             return r;
         }, "stale"},
        {"a count past the end", [&] {
             auto c = changes;
             c.back().words.pop_back();
             auto r = many(c);
             return r;
         }, "ERR bad batch"},
        {"an unknown op", [&] { return many({changes[0], {"beat", {"t:beat"}}}); }, "ERR bad batch"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        std::vector<std::vector<std::string>> r;
        auto feed = feed_of([&] { r = k.call(); });
        ASSERT_FALSE(r.empty());
        ASSERT_FALSE(r[0].empty());
        EXPECT_EQ(r[0][0].substr(0, k.answer.size()), k.answer);
        EXPECT_EQ(state(), before);
        EXPECT_EQ(feed, std::vector<std::string>{});
    }
}

// The feed's batch message taken apart: its sender, then its changes, each
// bound by its length, not by separators, so a change's bytes cannot
// confuse it; a cut one is refused.
TEST(batch_message, SplitByLengths) {
    using v = std::vector<std::string>;
    auto parts = [](const std::string &m) -> v {
        std::string_view from;
        std::vector<std::string_view> p;
        if (!reg::split_batch(m, from, p)) return {"<refused>"};
        if (from != "srv") return {"<from " + std::string(from) + ">"};
        return v(p.begin(), p.end());
    };
    const std::string z1("z\0A\0" "5\0" "9", 7), z2("l\0" "12\0" "3\0m", 8);
    const std::string head = "m" + std::string(1, '\0') + "srv";
    // One change in the message: \0 LEN \0 CHANGE.
    auto part = [](const std::string &len, const std::string &c) {
        return std::string(1, '\0') + len + std::string(1, '\0') + c;
    };
    struct split_case {
        const char *what;
        std::string m;
        v want;
    };
    const split_case cases[] = {
        {"two changes", head + part("7", z1) + part("8", z2), {z1, z2}},
        {"one", head + part("7", z1), {z1}},
        {"cut short", head + part("8", z1), {"<refused>"}},
        {"a length too long", head + part("7", z1) + part("99", z2), {"<refused>"}},
        {"no length", head + part("", z1), {"<refused>"}},
        {"not a number", head + part("7x", z1), {"<refused>"}},
        {"bytes after a change", head + part("6", z1), {"<refused>"}},
        {"nothing in it", head, {"<refused>"}},
        {"no sender: its length taken for one", "m" + part("7", z1), {"<refused>"}},
        {"a single change", z1, {"<refused>"}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(parts(k.m), k.want);
    }
    EXPECT_TRUE(reg::is_batch(cases[0].m));
    EXPECT_FALSE(reg::is_batch(z1));
}

} // namespace
