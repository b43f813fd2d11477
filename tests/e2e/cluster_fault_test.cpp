// The shared registry under faults, end to end: three servers and a
// redis-server of the test's own, server A reaching Redis through the
// tests' proxy, which holds, releases, cuts and refuses its connections on
// cue. Every operation goes through the checker, whose verdict (what each
// server lists and keeps against what the operations call for) is the
// assertion. The faults: an abandoned connection whose bytes arrive after
// the server has synced again through a new one; the registry flushed
// under connected servers; the registry put back to an older copy; a
// server alone while the others change what it changes; a change of our
// own waiting for its late answer while a newer one comes on the feed;
// bans, which are each server's own.
#include "checker.h"
#include "fake_clock.h"
#include "proxy.h"

using namespace e2e;

namespace {

struct setup {
    std::vector<long> clocks;                      // each server's calendar offset in seconds; none: the real one
    std::map<std::string, std::string> env;        // for every server
    std::map<std::string, std::string> files;      // in every server's directory
};

// Three servers of cluster c1 in manual verify mode, A through the proxy,
// each joined, and the checker of the run.
struct cluster {
    explicit cluster(const setup &o = {}) : px(r.port) {
        for (size_t i = 0; i < 3; ++i) {
            std::map<std::string, std::string> env = o.env;
            env["VXDIRSRV_REDIS"] = i == 0 ? px.where() : r.where();
            env["VXDIRSRV_CLUSTER"] = "c1";
            if (!o.clocks.empty()) {
                // A calendar a few seconds off the real one, running on.
                char off[32];
                snprintf(off, sizeof off, "%+lds", o.clocks[i]);
                env["LD_PRELOAD"] = libfaketime_so;
                env["FAKETIME"] = off;
                env["FAKETIME_DONT_FAKE_MONOTONIC"] = "1";
                env["ASAN_OPTIONS"] = "verify_asan_link_order=0:detect_leaks=0";
            }
            n.push_back(std::make_unique<peer>(options{.letters = "v", .files = o.files, .env = env}));
            auto l = n.back()->s.wait_line("REGISTRY: ", 5000ms);
            EXPECT_EQ(l.value_or("<no line>").rfind("REGISTRY: joined cluster c1 at ", 0), 0u) << l.value_or("<no line>");
        }
        ck = std::make_unique<checker>(r, "c1", std::vector<peer *>{n[0].get(), n[1].get(), n[2].get()});
    }
    ~cluster() {
        for (auto &p : n) p->s.stop();
    }

    redis r;
    proxy px;
    std::vector<std::unique_ptr<peer>> n;
    std::unique_ptr<checker> ck;

    server &s(size_t i) { return n[i]->s; }

    // A loses its connections and is back through new ones; the lines are
    // allowed from here on.
    ::testing::AssertionResult a_lost() {
        ck->allow(0, "REGISTRY: lost " + px.where() + " (");
        ck->allow(0, "REGISTRY: back at " + px.where() + ": ");
        if (!s(0).wait_line("REGISTRY: lost " + px.where() + " (", 10000ms)) return ::testing::AssertionFailure() << "A never said it lost Redis";
        return ::testing::AssertionSuccess();
    }
    ::testing::AssertionResult a_back() {
        if (!s(0).wait_line("REGISTRY: back at " + px.where() + ": ", 15000ms)) return ::testing::AssertionFailure() << "A never said it was back";
        return ::testing::AssertionSuccess();
    }
    // Every server may lose Redis and come back (the registry changed under them).
    void allow_reconnects() {
        for (size_t i = 0; i < 3; ++i) {
            std::string w = i == 0 ? px.where() : r.where();
            ck->allow(i, "REGISTRY: lost " + w + " (");
            ck->allow(i, "REGISTRY: back at " + w + ": ");
        }
    }
};

constexpr size_t A = 0, B = 1, C = 2;

} // namespace

namespace {

// One late change: what every server holds first, what A changes on the
// connection that is then held, and what B changes once A is back.
struct late_case {
    const char *what;
    std::function<bool(cluster &, const udp &)> before;
    std::function<bool(cluster &, const udp &)> on_a;
    std::function<bool(cluster &, const udp &)> after;
};

const late_case late_cases[] = {
    {"unlock",
     [](cluster &c, const udp &) { return c.ck->lock(A, "foo", "pw1"); },
     [](cluster &c, const udp &) { return c.ck->unlock(A, "foo"); },
     [](cluster &c, const udp &) { return c.ck->lock(B, "foo", "pw2"); }},
    {"lock",
     [](cluster &c, const udp &) { return c.ck->lock(A, "foo", "pw1"); },
     [](cluster &c, const udp &) { return c.ck->lock(A, "foo", "pwA"); },
     [](cluster &c, const udp &) { return c.ck->lock(B, "foo", "pw2"); }},
    {"drop",
     [](cluster &c, const udp &zs) { return c.ck->post(B, zs, {.name = "Alpha", .password = "pa"}); },
     [](cluster &c, const udp &) { return c.ck->drop(A, "Alpha"); },
     [](cluster &c, const udp &zs) { return c.ck->post(B, zs, {.name = "Alpha", .password = "pa", .desc = "again"}); }},
    {"first_post",
     [](cluster &, const udp &) { return true; },
     [](cluster &c, const udp &zs) { return c.ck->post(A, zs, {.name = "Wander", .password = "pw"}); },
     [](cluster &c, const udp &) {
         // A's sync lists it; B learns it on the feed a moment later.
         return eventually([&] { return c.n[B]->names().value_or(std::set<std::string>{}).count("Wander") == 1; }) &&
                c.ck->drop(B, "Wander");
     }},
};

// A case shows as its name in gtest's messages.
void PrintTo(const late_case &k, std::ostream *o) { *o << k.what; }

class late : public ::testing::TestWithParam<late_case> {};

} // namespace

// A server gives up on a connection that hangs, syncs again through a new
// one and the others change the same name; only then do the abandoned
// connection's bytes reach Redis. The late change must not undo the newer
// one: a late unlock must not delete B's newer lock, a late lock must not
// put its password back, a late drop must not remove a zone posted again,
// a late first post must not list again a zone dropped since.
TEST_P(late, AbandonedConnectionDeliversAfterTheSync) {
    NEED_REDIS();
    const late_case &k = GetParam();
    cluster c;
    udp zs("127.0.0.50");
    ASSERT_TRUE(k.before(c, zs));
    ASSERT_EQ(c.ck->verdict(), "") << "before the hold";
    ASSERT_TRUE(c.px.hold_existing());
    ASSERT_TRUE(k.on_a(c, zs));
    ASSERT_TRUE(c.a_lost());
    ASSERT_TRUE(c.a_back());
    ASSERT_TRUE(k.after(c, zs));
    EXPECT_EQ(c.ck->verdict(), "") << "before the late bytes arrive";
    ASSERT_TRUE(c.px.release());
    // The late bytes are written; give Redis and the feed a moment.
    usleep(1500 * 1000);
    std::string v = c.ck->verdict();
    EXPECT_EQ(v, "") << "after the late bytes arrived";
    printf("[ late     ] %s: %s\n", k.what, v.empty() ? "in step" : ("\n" + v).c_str());
}

INSTANTIATE_TEST_SUITE_P(cluster_fault, late, ::testing::ValuesIn(late_cases),
                         [](const ::testing::TestParamInfo<late_case> &i) { return std::string(i.param.what); });

// A change of our own still waiting for its answer must not hide a newer
// change of another server that reaches us first on the feed: A locks foo
// with pw1 while the answers on its command connection (the first of
// the two it holds) come 800 ms late and its feed (the second) is on time; as soon as
// A's lock is in the registry B locks foo with pw2, which A hears on the
// feed before its own answer. Every server ends with pw2, the registry's.
TEST(cluster_fault, OwnChangeWaitingDoesNotHideANewerOne) {
    NEED_REDIS();
    cluster c;
    // A's command connection and its feed, opened in that order (a
    // connection A opened and closed at its start has a number too).
    auto open = c.px.conns();
    ASSERT_EQ(open.size(), 2u);
    ASSERT_EQ(open[1], open[0] + 1);
    ASSERT_TRUE(c.px.delay("down", 800, open[0]));
    auto registry_has = [&](const std::string &pw) {
        auto v = c.r.cmd({"HGET", "vxdirsrv:{c1}:locks", "foo "});
        return v.type == '$' && v.str.find(pw) != std::string::npos;
    };
    ASSERT_TRUE(c.ck->lock(A, "foo", "pw1"));
    ASSERT_TRUE(eventually([&] { return registry_has("pw1"); }, 700ms, 5ms)) << "A's lock did not reach Redis in time";
    ASSERT_TRUE(c.ck->lock(B, "foo", "pw2"));
    ASSERT_TRUE(eventually([&] { return registry_has("pw2"); }, 700ms, 5ms)) << "B's lock did not reach Redis before A's answer";
    std::string v = c.ck->verdict();
    EXPECT_EQ(v, "") << "after A's late answer";
    ASSERT_TRUE(c.px.pass());
}

// FLUSHALL under connected servers: within a few seconds every server still
// lists the zones and keeps the locks it held, the registry holds them
// again, and new posts and locks reach every server.
TEST(cluster_fault, RegistryFlushedUnderConnectedServers) {
    NEED_REDIS();
    cluster c;
    udp z1("127.0.0.51"), z2("127.0.0.52"), z3("127.0.0.53");
    ASSERT_TRUE(c.ck->post(A, z1, {.name = "Alpha", .password = "pa"}));
    ASSERT_TRUE(c.ck->post(B, z2, {.name = "Beta", .password = "pb"}));
    ASSERT_TRUE(c.ck->lock(C, "foo", "pw1"));
    ASSERT_EQ(c.ck->verdict(), "") << "before the flush";
    c.allow_reconnects();
    ASSERT_EQ(c.r.cmd({"FLUSHALL"}).str, "OK");
    EXPECT_EQ(c.ck->verdict(6000ms), "") << "after the flush";
    ASSERT_TRUE(c.ck->post(C, z3, {.name = "Gamma", .password = "pc"}));
    ASSERT_TRUE(c.ck->lock(A, "bar", "pw2"));
    ASSERT_TRUE(c.ck->unlock(B, "foo"));
    EXPECT_EQ(c.ck->verdict(), "") << "new changes after the flush";
}

// The registry goes back to an older copy (every key of the cluster put
// back as it was while foo was locked): the unlock made since must hold,
// on every server and in the registry.
TEST(cluster_fault, RegistryBackToAnOlderCopy) {
    NEED_REDIS();
    cluster c;
    udp z1("127.0.0.54");
    ASSERT_TRUE(c.ck->post(B, z1, {.name = "Alpha", .password = "pa"}));
    ASSERT_TRUE(c.ck->lock(A, "foo", "pw1"));
    ASSERT_EQ(c.ck->verdict(), "") << "before the copy";

    // The copy: every key of the cluster with its time to live.
    struct saved {
        std::string key, dump;
        long long ttl;
    };
    std::vector<saved> copy;
    auto keys = c.r.cmd({"KEYS", "vxdirsrv:{c1}:*"});
    ASSERT_EQ(keys.type, '*');
    for (auto &k : keys.items) {
        auto d = c.r.cmd({"DUMP", k.str});
        auto t = c.r.cmd({"PTTL", k.str});
        ASSERT_EQ(d.type, '$') << k.str;
        copy.push_back({k.str, d.str, t.num > 0 ? t.num : 0});
    }
    ASSERT_FALSE(copy.empty());

    ASSERT_TRUE(c.ck->unlock(A, "foo"));
    ASSERT_EQ(c.ck->verdict(), "") << "after the unlock";

    c.allow_reconnects();
    auto conn = c.r.conn();
    ASSERT_EQ(conn->cmd({"FLUSHALL"}).str, "OK");
    for (auto &s : copy) EXPECT_EQ(conn->cmd({"RESTORE", s.key, std::to_string(s.ttl), s.dump, "REPLACE"}).str, "OK") << s.key;
    usleep(1500 * 1000);
    EXPECT_EQ(c.ck->verdict(), "") << "after the older copy came back";
}

// A server alone changes a lock that the others change too; back, all
// agree. The clocks of the three are a few seconds apart.
const setup skewed{.clocks = {0, 4, -3}};

// Redis unreachable for A: it unlocks foo and locks it again with another
// password; back, foo has A's new password everywhere.
TEST(cluster_fault, UnlockAndLockAgainWhileAlone) {
    NEED_REDIS();
    NEED_FAKETIME();
    cluster c(skewed);
    ASSERT_TRUE(c.ck->lock(B, "foo", "pw1"));
    ASSERT_EQ(c.ck->verdict(), "") << "before A is alone";
    ASSERT_TRUE(c.px.refuse());
    ASSERT_TRUE(c.px.cut());
    ASSERT_TRUE(c.a_lost());
    ASSERT_TRUE(c.ck->unlock(A, "foo"));
    ASSERT_TRUE(c.ck->lock(A, "foo", "new"));
    ASSERT_TRUE(c.px.pass());
    ASSERT_TRUE(c.a_back());
    EXPECT_EQ(c.ck->verdict(), "") << "after A is back";
}

// Every connection of A's held: A unlocks foo while B sets it to pw2; A's
// tries to sync meanwhile arrive late. Back, foo is pw2 everywhere and A
// says it was overruled.
TEST(cluster_fault, UnlockWhileAloneLosesToANewerLock) {
    NEED_REDIS();
    NEED_FAKETIME();
    cluster c(skewed);
    ASSERT_TRUE(c.ck->lock(C, "foo", "pw1"));
    ASSERT_EQ(c.ck->verdict(), "") << "before A is alone";
    ASSERT_TRUE(c.px.hold_all());
    ASSERT_TRUE(c.a_lost());
    ASSERT_TRUE(c.ck->unlock(A, "foo"));
    ASSERT_TRUE(c.ck->lock(B, "foo", "pw2"));
    c.ck->require(A, "REGISTRY OVERRULED: lock foo");
    ASSERT_TRUE(c.px.release());
    ASSERT_TRUE(c.a_back());
    EXPECT_EQ(c.ck->verdict(), "") << "after A is back";
}

// Bans are each server's own: a zone of a host banned on A is removed from
// A only; B and C go on listing it, also when the host posts again through
// B, and A never lists it again from the feed.
TEST(cluster_fault, BansAreEachServersOwn) {
    NEED_REDIS();
    cluster c({.env = {{"VXDIRSRV_BANS", "bans.txt"}}, .files = {{"bans.txt", "# none\n"}}});
    udp outlaw("127.0.0.66"), citizen("127.0.0.67");
    ASSERT_TRUE(c.ck->post(B, outlaw, {.name = "Outlaw", .password = "po"}));
    ASSERT_TRUE(c.ck->post(C, citizen, {.name = "Citizen", .password = "pc"}));
    ASSERT_EQ(c.ck->verdict(), "") << "before the ban";
    ASSERT_TRUE(c.ck->ban(A, "127.0.0.66"));
    EXPECT_TRUE(c.s(A).wait_line("BANNED 127.0.0.66: zone removed: Outlaw"));
    std::string v = c.ck->verdict();
    EXPECT_EQ(v, "") << "after the ban on A";
    // The host posts again through B; its post to A is dropped unanswered.
    ASSERT_TRUE(c.ck->post(B, outlaw, {.name = "Outlaw", .password = "po", .desc = "again"}));
    c.ck->post_unanswered(A, outlaw, {.name = "Outlaw", .password = "po"});
    int listed = 0;
    for (int look = 0; look < 5; ++look) {
        auto seen = c.n[A]->names();
        ASSERT_TRUE(seen);
        listed += int(seen->count("Outlaw"));
        usleep(200 * 1000);
    }
    EXPECT_EQ(listed, 0) << "A listed the banned host's zone in " << listed << " of 5 looks";
    v = c.ck->verdict();
    EXPECT_EQ(v, "") << "after the banned host posted through B";
}
