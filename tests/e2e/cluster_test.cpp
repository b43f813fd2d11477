// Several servers sharing one zone registry through Redis, end to end: a
// redis-server of the test's own and three real servers in plain mode on
// loopback. Posts, refreshes, drops, expiry and locks reach every server;
// two first posts of one name at the same moment end with one winner
// everywhere; the 257-zone limit holds across servers; a server with other
// rule settings works alone; Redis stopped, killed and started empty is
// survived; a restarted server loads the registry; the password stays a
// file's secret; bad settings stop the start.
#include <ctime>
#include <regex>

#include "cluster/script.h"
#include "fake_clock.h"
#include "redis.h"

using namespace e2e;

namespace {

const std::string default_rules = "p=0 maxlocks=64 rate=0 cap=0 trusted= bans=off";

// The settings that make a server join cluster name at r.
std::map<std::string, std::string> cluster_env(const redis &r, const std::string &name = "c1") {
    return {{"VXDIRSRV_REDIS", r.where()}, {"VXDIRSRV_CLUSTER", name}};
}

// One field-by-field text of a listed zone, for comparing lists.
std::string fields(const list_entry &e) {
    char ip[INET_ADDRSTRLEN] = "";
    in_addr a{e.ip};
    inet_ntop(AF_INET, &a, ip, sizeof ip);
    return e.name + " | " + ip + " | port " + std::to_string(e.port) + " | qels " + std::to_string(e.qels) + " | ver " +
           std::to_string(e.ver) + " | " + e.desc;
}

// A server of the cluster with a game client of its own: the client host
// stays the same across lists and says goodbye after each one, so any
// number of lists can be taken in a row.
class node {
  public:
    explicit node(options o) : s(std::move(o)), client_(fresh_host()) {}

    server s;

    // The zone list as a client receives it; nullopt when the transfer failed.
    std::optional<std::vector<list_entry>> list(int32_t players = 0) {
        while (client_.recv(0ms)) {
        }
        auto f = fetch_list(client_, s.port.client, players, {.bound = 5000ms});
        client_.send(s.port.client, disconnect());
        if (!f.complete) return std::nullopt;
        return parse_list(f.file);
    }

    // The listed zones as sorted field texts; {"<no list>"} when none came.
    std::vector<std::string> zones() {
        auto l = list();
        if (!l) return {"<no list>"};
        std::vector<std::string> v;
        for (auto &e : *l) v.push_back(fields(e));
        std::sort(v.begin(), v.end());
        return v;
    }

    // The listed names; {"<no list>"} when none came.
    std::set<std::string> names() {
        auto l = list();
        if (!l) return {"<no list>"};
        std::set<std::string> v;
        for (auto &e : *l) v.insert(e.name);
        return v;
    }

    bool lists(const std::string &name) { return names().count(name) != 0; }

    // An echo answered within the bound.
    bool echoes(ms bound = 300ms) {
        while (client_.recv(0ms)) {
        }
        client_.send(s.port.client, echo_request());
        auto r = client_.recv(bound);
        return r && r->size() == 6 && (*r)[1] == 2;
    }

  private:
    udp client_;
};

// Whether every node lists the same zones, field by field, within the
// bound; the failure shows the lists of the last look.
::testing::AssertionResult converged(const std::vector<node *> &nodes, ms bound = 5000ms) {
    std::vector<std::vector<std::string>> seen;
    bool same = eventually(
        [&] {
            seen.clear();
            for (auto *n : nodes) seen.push_back(n->zones());
            for (auto &v : seen)
                if (v != seen[0] || v == std::vector<std::string>{"<no list>"}) return false;
            return true;
        },
        bound, 20ms);
    if (same) return ::testing::AssertionSuccess();
    auto f = ::testing::AssertionFailure() << "the lists differ:";
    for (size_t i = 0; i < seen.size(); ++i) {
        f << "\n server " << i << ":";
        for (auto &z : seen[i]) f << "\n   " << z;
    }
    return f;
}

// Whether every node lists exactly these names within the bound.
::testing::AssertionResult all_list(const std::vector<node *> &nodes, const std::set<std::string> &want, ms bound = 5000ms) {
    std::vector<std::set<std::string>> seen;
    bool ok = eventually(
        [&] {
            seen.clear();
            for (auto *n : nodes) seen.push_back(n->names());
            for (auto &v : seen)
                if (v != want) return false;
            return true;
        },
        bound, 20ms);
    if (ok) return ::testing::AssertionSuccess();
    auto f = ::testing::AssertionFailure() << "not every server lists what it should:";
    for (size_t i = 0; i < seen.size(); ++i) {
        f << "\n server " << i << ":";
        for (auto &z : seen[i]) f << " [" << z << "]";
    }
    return f;
}

// A console message of the registry's: the line that begins with prefix,
// joined with the lines after it up to one that ends with end (the console
// cuts a message that would not fit into one line at its spaces).
std::optional<std::string> message(server &s, std::string_view prefix, std::string_view end, ms bound = 5000ms) {
    auto l = s.wait_line(prefix, bound);
    if (!l) return std::nullopt;
    std::string m = *l;
    for (int more = 0; more < 4; ++more) {
        if (m.size() >= end.size() && m.compare(m.size() - end.size(), end.size(), end) == 0) return m;
        auto next = s.next_line(bound);
        if (!next) break;
        m += " " + *next;
    }
    return m + " <unfinished>";
}

// What each node lists against the registry's zone names, for a failure.
std::string differences(const std::vector<node *> &nodes, const std::vector<std::string> &registry) {
    std::set<std::string> want(registry.begin(), registry.end());
    std::string d;
    for (size_t i = 0; i < nodes.size(); ++i) {
        auto has = nodes[i]->names();
        d += "\n server " + std::to_string(i) + " lacks:";
        for (auto &n : want)
            if (!has.count(n)) d += " [" + n + "]";
        d += " and has besides:";
        for (auto &n : has)
            if (!want.count(n)) d += " [" + n + "]";
    }
    return d;
}

// The console line that says the server joined, with its counts.
std::string joined_line(const redis &r, int zones, int locks, const std::string &name = "c1") {
    return "REGISTRY: joined cluster " + name + " at " + r.where() + ": " + std::to_string(zones) + " zones, " +
           std::to_string(locks) + " locks.";
}

// Three servers of cluster c1 in manual verify mode, each joined; with
// metrics, each has a metrics listener of its own at mport[i].
struct trio {
    explicit trio(redis &r, std::map<std::string, std::string> extra = {}, bool metrics = false) : r(r) {
        for (int i = 0; i < 3; ++i) {
            auto env = cluster_env(r);
            env.insert(extra.begin(), extra.end());
            if (metrics) {
                mport[i] = spare_tcp_port();
                env["VXDIRSRV_METRICS"] = "127.0.0.1:" + std::to_string(mport[i]);
            }
            n.push_back(std::make_unique<node>(options{.letters = "v", .env = env}));
            auto l = n.back()->s.wait_line("REGISTRY: ", 5000ms);
            EXPECT_EQ(l.value_or("<no line>"), joined_line(r, 0, 0)) << "server " << i;
        }
    }
    redis &r;
    std::vector<std::unique_ptr<node>> n;
    uint16_t mport[3] = {};
    node &a() { return *n[0]; }
    node &b() { return *n[1]; }
    node &c() { return *n[2]; }
    std::vector<node *> all() { return {n[0].get(), n[1].get(), n[2].get()}; }
};

// locks.dat as (name, password) pairs, sorted; nullopt when it does not parse.
using lock_list = std::vector<std::pair<std::string, std::string>>;
std::optional<lock_list> read_locks(const std::string &f) {
    if (f.size() < 2 || (f.size() - 2) % 64 != 0) return std::nullopt;
    size_t count = uint8_t(f[0]) | uint8_t(f[1]) << 8;
    if (count != (f.size() - 2) / 64) return std::nullopt;
    lock_list v;
    for (size_t i = 0; i < count; ++i) {
        const char *r = f.data() + 2 + 64 * i;
        v.emplace_back(std::string(r, strnlen(r, 32)), std::string(r + 32, strnlen(r + 32, 32)));
    }
    std::sort(v.begin(), v.end());
    return v;
}

// A metric's value from /metrics, or -1.
double metric(uint16_t port, const std::string &name) {
    auto a = http_get(port, "/metrics");
    std::istringstream in(a.body);
    for (std::string l; std::getline(in, l);)
        if (l.compare(0, name.size() + 1, name + " ") == 0) return std::stod(l.substr(name.size() + 1));
    return -1;
}

// The servers' clocks moved together: libfaketime reads one file, which
// holds a real time frozen there and moved by set().
struct shared_clock {
    fs::path dir;
    const time_t base = time(nullptr);

    shared_clock() {
        char t[] = "/tmp/vx-e2e-clock.XXXXXX";
        if (!mkdtemp(t)) throw std::runtime_error("mkdtemp");
        dir = t;
        set(0);
    }
    shared_clock(const shared_clock &) = delete;
    shared_clock &operator=(const shared_clock &) = delete;
    ~shared_clock() { fs::remove_all(dir); }

    // Every server started with env() now reads base + seconds.
    void set(long seconds) {
        time_t at = base + seconds;
        tm t{};
        gmtime_r(&at, &t);
        char b[64];
        strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S\n", &t);
        {
            std::ofstream f(dir / "clock.new", std::ios::binary | std::ios::trunc);
            f << b;
        }
        fs::rename(dir / "clock.new", dir / "clock");
    }

    std::map<std::string, std::string> env() const {
        return {{"LD_PRELOAD", libfaketime_so},
                {"FAKETIME_TIMESTAMP_FILE", (dir / "clock").string()},
                {"FAKETIME_NO_CACHE", "1"},
                {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
                {"TZ", "UTC"},
                {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0"}};
    }
};

} // namespace

// A post to one server is listed by the others with every field; they write
// nothing on their consoles; refreshes and drops travel the same way; the
// test zone stays its server's own.
TEST(cluster, PostRefreshAndDropReachEveryServer) {
    NEED_REDIS();
    redis r;
    trio t(r, {}, true);
    node &a = t.a(), &b = t.b(), &c = t.c();
    auto all = t.all();
    for (auto *n : all) ASSERT_TRUE(n->s.sync());
    EXPECT_EQ(metric(t.mport[0], "vxdirsrv_registry_up"), 1);
    size_t mark_b = b.s.mark(), mark_c = c.s.mark();

    udp zs("127.0.0.40");
    ASSERT_TRUE(post_ok(a.s, zs, {.name = "Alpha", .password = "pa", .desc = "first\r\nzone", .port = 0x1234, .players = 3, .ver = 134}));
    ASSERT_TRUE(converged(all));
    auto l = c.list();
    ASSERT_TRUE(l);
    ASSERT_EQ(l->size(), 1u);
    EXPECT_EQ((*l)[0].ip, addr_of("127.0.0.40"));
    EXPECT_EQ((*l)[0].port, 0x1234);
    EXPECT_EQ((*l)[0].qels, 3);
    EXPECT_EQ((*l)[0].ver, 134);
    EXPECT_EQ((*l)[0].desc, "first\r\nzone");
    EXPECT_EQ(r.hlen("c1", "zones"), 1);
    ASSERT_TRUE(b.s.sync());
    ASSERT_TRUE(c.s.sync());
    EXPECT_FALSE(b.s.has_line_since(mark_b, "ZONE POSTED:"));
    EXPECT_FALSE(c.s.has_line_since(mark_c, "ZONE POSTED:"));
    EXPECT_GE(metric(t.mport[0], "vxdirsrv_registry_changes_total{direction=\"sent\"}"), 1);
    EXPECT_GE(metric(t.mport[1], "vxdirsrv_registry_changes_total{direction=\"received\"}"), 1);
    EXPECT_GE(metric(t.mport[2], "vxdirsrv_registry_changes_total{direction=\"received\"}"), 1);

    // The zone server refreshes through another server, from a new address.
    udp moved("127.0.0.41");
    moved.send(b.s.port.zone, zone_post{.name = "Alpha", .password = "pa", .desc = "moved", .port = 0x1234, .players = 9, .ver = 134}.build());
    EXPECT_TRUE(b.s.expect_lines({"ZONE UPDATED:", "Alpha"}));
    ASSERT_TRUE(converged(all));
    l = a.list();
    ASSERT_TRUE(l && l->size() == 1);
    EXPECT_EQ((*l)[0].ip, addr_of("127.0.0.41"));
    EXPECT_EQ((*l)[0].qels, 9);
    EXPECT_EQ((*l)[0].desc, "moved");

    // The password is the registry's: another one is refused anywhere.
    zs.send(c.s.port.zone, zone_post{.name = "Alpha", .password = "other"}.build());
    EXPECT_TRUE(c.s.expect_lines({"ZONE CONFLICT:", "Alpha"}));

    // The test zone is listed by its own server only.
    a.s.type("fake");
    ASSERT_TRUE(a.s.wait_line("Placeing Fake Zone."));
    EXPECT_TRUE(eventually([&] { return a.lists("FAKE Zone!"); }));
    udp zs2("127.0.0.42");
    ASSERT_TRUE(post_ok(a.s, zs2, {.name = "Beta", .password = "pb"}));
    ASSERT_TRUE(all_list({&b, &c}, {"Alpha", "Beta"}));
    EXPECT_EQ(a.names(), (std::set<std::string>{"Alpha", "Beta", "FAKE Zone!"}));
    EXPECT_EQ(r.hkeys("c1", "zones"), (std::vector<std::string>{"Alpha", "Beta"}));

    // A drop on one server takes the zone from all of them; only that one says so.
    size_t mark_a = a.s.mark();
    mark_b = b.s.mark();
    c.s.type("drop Alpha");
    EXPECT_TRUE(c.s.expect_lines({"ZONE DROPPED:", "Alpha"}));
    ASSERT_TRUE(all_list({&b, &c}, {"Beta"}));
    EXPECT_EQ(a.names(), (std::set<std::string>{"Beta", "FAKE Zone!"}));
    EXPECT_EQ(r.hkeys("c1", "zones"), (std::vector<std::string>{"Beta"}));
    ASSERT_TRUE(a.s.sync());
    ASSERT_TRUE(b.s.sync());
    EXPECT_FALSE(a.s.has_line_since(mark_a, "ZONE DROPPED:"));
    EXPECT_FALSE(b.s.has_line_since(mark_b, "ZONE DROPPED:"));
    // The dropped name is free again, for any password.
    ASSERT_TRUE(post_ok(b.s, zs, {.name = "Alpha", .password = "new"}));
    ASSERT_TRUE(all_list({&b, &c}, {"Alpha", "Beta"}));
    EXPECT_EQ(metric(t.mport[2], "vxdirsrv_registry_up"), 1);
    for (auto *n : all) EXPECT_EQ(n->s.stop(), 0);
}

// A lock set on one server refuses posts on the others and every server
// writes it into its own locks.dat; an unlock frees the name everywhere.
TEST(cluster, LocksAndUnlocksReachEveryServer) {
    NEED_REDIS();
    redis r;
    trio t(r);
    t.a().s.type("lock Guild secret");
    ASSERT_TRUE(t.a().s.expect_lines({"Name set locked!"}));
    const lock_list one{{"Guild ", "secret"}};
    for (auto *n : t.all()) {
        EXPECT_TRUE(eventually([&] { return read_locks(n->s.file("locks.dat")) == one; }))
            << "locks.dat of " << n->s.file("locks.dat").size() << " bytes";
    }
    EXPECT_EQ(r.hkeys("c1", "locks"), (std::vector<std::string>{"Guild "}));

    udp zs("127.0.0.43");
    zs.send(t.b().s.port.zone, zone_post{.name = "Guild hall", .password = "guess"}.build());
    EXPECT_TRUE(t.b().s.expect_lines({"ZONE DENIED:", "Guild hall"}));
    zs.send(t.c().s.port.zone, zone_post{.name = "My Guild place", .password = "nope"}.build());
    EXPECT_TRUE(t.c().s.expect_lines({"ZONE DENIED:", "My Guild place"}));
    ASSERT_TRUE(post_ok(t.c().s, zs, {.name = "Guild hall", .password = "my secret pw"}));
    ASSERT_TRUE(all_list(t.all(), {"Guild hall"}));

    // A second lock from another server, then the first one taken away there.
    t.c().s.type("lock Keep");
    ASSERT_TRUE(t.c().s.expect_lines({"Name set locked!"}));
    t.b().s.type("unlock Guild");
    ASSERT_TRUE(t.b().s.expect_lines({"Name set unlocked!"}));
    const lock_list other{{"Keep ", ""}};
    for (auto *n : t.all()) {
        EXPECT_TRUE(eventually([&] { return read_locks(n->s.file("locks.dat")) == other; }))
            << "locks.dat of " << n->s.file("locks.dat").size() << " bytes";
    }
    EXPECT_EQ(r.hkeys("c1", "locks"), (std::vector<std::string>{"Keep "}));
    // An unlock of what another server's unlock removed finds nothing.
    t.a().s.type("unlock Guild");
    EXPECT_TRUE(t.a().s.expect_lines({"Name is not locked!"}));
    ASSERT_TRUE(post_ok(t.a().s, zs, {.name = "Guild two", .password = "guess"}));
    ASSERT_TRUE(all_list(t.all(), {"Guild hall", "Guild two"}));
    for (auto *n : t.all()) EXPECT_EQ(n->s.stop(), 0);
}

// The registry's script as a server calls it, on cluster c1: op, then the
// server's id and connection number, then the words.
std::vector<std::string> script_call(const std::string &sha, const std::string &op, const std::string &id,
                                     const std::string &conn) {
    std::vector<std::string> a{"EVALSHA", sha, "10"};
    for (const char *k : {"zones", "locks", "zgone", "lgone", "rev", "settings", "changes", "meta", "addrs", "lockidx"})
        a.push_back(std::string("vxdirsrv:{c1}:") + k);
    a.push_back(op);
    a.push_back(id);
    a.push_back(conn);
    return a;
}

// Another server's changes of one loop turn, sent together as one call, come
// as one message on the feed: every server takes all of them, zones and
// locks, whatever bytes the zones' texts hold.
TEST(cluster, ChangesSentTogetherReachEveryServer) {
    NEED_REDIS();
    redis r;
    trio t(r);
    auto sha = r.cmd({"SCRIPT", "LOAD", reg_script});
    ASSERT_EQ(sha.type, '$');
    ASSERT_TRUE(r.cmd({"HSET", "vxdirsrv:{c1}:meta", "conn:other", "1"}).ok());
    auto a = script_call(sha.str, "many", "other", "1");
    auto post = [&](const std::string &name, const std::string &pw, const std::string &desc) {
        std::string z(1, '\0');
        std::string ip = std::to_string(inet_addr("127.0.0.46"));
        std::string rec = std::to_string(time(nullptr) + 600) + z + ip + z + "11853" + z + "3" + z + "100" + z + pw;
        rec += z + desc;
        for (const std::string &w : {std::string("8"), std::string("post"), name, pw, rec, ip, std::string("0"),
                                     std::string("0"), std::string("0")})
            a.push_back(w);
    };
    auto more = [&](std::vector<std::string> words) {
        a.push_back(std::to_string(words.size()));
        a.insert(a.end(), words.begin(), words.end());
    };
    post("One", "p", "a desc with 12 and m in it");
    more({"lock", "Guild ", "secret", "64"});
    post("Two 7", "p", std::string("bytes \x01\x7f\xc3\xa9 9"));
    more({"lock", "Gone ", "x", "64"});
    more({"ldel", "Gone "});
    more({"lock", "Keep ", "", "64"});
    post("Guild hall", "wrong", "refused: the lock");
    auto ans = r.cmd(a);
    std::vector<std::string> verdicts;
    for (auto &i : ans.items) verdicts.push_back(i.items.empty() ? "?" : i.items[0].str);
    const std::vector<std::string> want{"posted", "locked", "posted", "locked", "unlocked", "locked", "denied"};
    ASSERT_EQ(verdicts, want) << ans.str;
    ASSERT_TRUE(all_list(t.all(), {"One", "Two 7"}));
    const lock_list locks{{"Guild ", "secret"}, {"Keep ", ""}};
    for (auto *n : t.all()) {
        EXPECT_TRUE(eventually([&] { return read_locks(n->s.file("locks.dat")) == locks; }))
            << "locks.dat of " << n->s.file("locks.dat").size() << " bytes";
        auto l = n->list();
        ASSERT_TRUE(l);
        std::set<std::string> descs;
        for (auto &e : *l) descs.insert(e.desc);
        EXPECT_EQ(descs, (std::set<std::string>{"a desc with 12 and m in it", "bytes \x01\x7f\xc3\xa9 9"}));
    }
    for (auto *n : t.all()) EXPECT_EQ(n->s.stop(), 0);
}

// The removals of one sweep go as one call. When the registry no longer
// takes changes from the connection it came on (here: every connection
// closed to changes, as a registry rebuilt by another server does), none of
// them is made, and each goes with the server's next sync.
TEST(cluster, StaleBatchGoesWithTheNextSync) {
    NEED_REDIS();
    NEED_FAKETIME();
    shared_clock clock;
    redis r;
    trio t(r, clock.env());
    udp zs("127.0.0.47");
    std::set<std::string> names;
    for (int i = 0; i < 4; ++i) {
        names.insert("Old " + std::to_string(i));
        ASSERT_TRUE(post_ok(t.b().s, zs, {.name = "Old " + std::to_string(i), .password = "o"}));
    }
    ASSERT_TRUE(all_list(t.all(), names));
    for (auto *n : t.all()) ASSERT_TRUE(n->s.sync());
    auto mon = r.conn(5000ms);
    ASSERT_EQ(mon->cmd({"MONITOR"}).str, "OK");
    // b stands still while the connections are closed and its sweep is
    // asked for: nothing can tell it of the closing before the sweep's
    // removals go.
    ASSERT_EQ(kill(t.b().s.pid(), SIGSTOP), 0);
    auto meta = r.cmd({"HGETALL", "vxdirsrv:{c1}:meta"});
    for (size_t i = 0; i + 1 < meta.items.size(); i += 2)
        if (meta.items[i].str.rfind("conn:", 0) == 0)
            r.cmd({"HSET", "vxdirsrv:{c1}:meta", meta.items[i].str,
                   meta.items[i + 1].str + std::string(1, '\0') + "x"});
    // Posted at 0, they live to 185.
    clock.set(200);
    t.b().s.type("verify");
    ASSERT_EQ(kill(t.b().s.pid(), SIGCONT), 0);
    EXPECT_TRUE(t.b().s.expect_lines({"Checking for timed out connections."}));
    // A sweep takes two of the four (a zone moved into a freed slot waits
    // for the next sweep).
    EXPECT_TRUE(eventually([&] { return r.hlen("c1", "zones") == 2; }))
        << r.hlen("c1", "zones") << " zones in the registry";
    for (int i = 0; i < 2; ++i) {
        t.b().s.type("verify");
        EXPECT_TRUE(t.b().s.expect_lines({"Checking for timed out connections."}));
    }
    EXPECT_TRUE(eventually([&] { return r.hlen("c1", "zones") == 0; }))
        << r.hlen("c1", "zones") << " zones left in the registry";
    // What went to Redis: the first sweep's removals in one call, then a
    // sync of b's carrying them.
    std::vector<std::string> batch;
    bool carried = false;
    auto end = clk::now() + 3000ms;
    for (int i = 0; i < 5000 && !carried && clk::now() < end; ++i) {
        auto m = mon->next(1000ms);
        if (m.type == 0) break;
        if (batch.empty() && m.str.find("\"many\"") != std::string::npos) {
            const std::string zdel = "\"zdel\" \"";
            for (size_t at = m.str.find(zdel); at != std::string::npos; at = m.str.find(zdel, at + 1)) {
                size_t from = at + zdel.size();
                batch.push_back(m.str.substr(from, m.str.find('"', from) - from));
            }
        } else if (!batch.empty() && m.str.find("\"sync\"") != std::string::npos) {
            carried = std::all_of(batch.begin(), batch.end(), [&](const std::string &n) {
                return m.str.find("\"z\" \"" + n + "\"") != std::string::npos;
            });
        }
    }
    EXPECT_EQ(batch.size(), 2u) << "the sweep's removals did not go as one call";
    EXPECT_TRUE(carried) << "no sync carried the removals of the stale call";
    for (auto *n : t.all()) EXPECT_EQ(n->s.stop(), 0);
}

// A server whose lock table is full of locks removed elsewhere while it was
// away makes room for the registry's new ones: at the rejoin its removed
// locks go before the registry's are taken, so none is missed for good.
TEST(cluster, RejoinWithAFullLockTableMissesNothing) {
    NEED_REDIS();
    redis r;
    trio t(r, {{"VXDIRSRV_MAX_LOCKS", "3"}});
    for (const char *n : {"lock L1 p", "lock L2 p", "lock L3 p"}) {
        t.a().s.type(n);
        ASSERT_TRUE(t.a().s.expect_lines({"Name set locked!"}));
    }
    const lock_list first{{"L1 ", "p"}, {"L2 ", "p"}, {"L3 ", "p"}};
    for (auto *n : t.all()) ASSERT_TRUE(eventually([&] { return read_locks(n->s.file("locks.dat")) == first; }));
    r.stop_signal();
    for (auto *n : t.all()) ASSERT_TRUE(n->s.wait_line("REGISTRY: lost " + r.where() + " (", 10000ms));
    // While Redis reads nothing, B replaces L1 and L2 with L4 and L5.
    for (const char *n : {"unlock L1", "unlock L2"}) {
        t.b().s.type(n);
        ASSERT_TRUE(t.b().s.expect_lines({"Name set unlocked!"}));
    }
    for (const char *n : {"lock L4 p", "lock L5 p"}) {
        t.b().s.type(n);
        ASSERT_TRUE(t.b().s.expect_lines({"Name set locked!"}));
    }
    // A and C come back after B.
    for (auto *n : {&t.a(), &t.c()}) ASSERT_EQ(kill(n->s.pid(), SIGSTOP), 0);
    struct go_on {
        std::vector<pid_t> p;
        ~go_on() {
            for (pid_t x : p) kill(x, SIGCONT);
        }
    } later{{t.a().s.pid(), t.c().s.pid()}};
    r.resume();
    const std::string back = "REGISTRY: back at " + r.where() + ": ";
    ASSERT_TRUE(t.b().s.wait_line(back, 15000ms));
    for (auto *n : {&t.a(), &t.c()}) ASSERT_EQ(kill(n->s.pid(), SIGCONT), 0);
    for (auto *n : {&t.a(), &t.c()}) ASSERT_TRUE(n->s.wait_line(back, 15000ms));
    const lock_list after{{"L3 ", "p"}, {"L4 ", "p"}, {"L5 ", "p"}};
    EXPECT_EQ(r.hkeys("c1", "locks"), (std::vector<std::string>{"L3 ", "L4 ", "L5 "}));
    for (auto *n : t.all())
        EXPECT_TRUE(eventually([&] { return read_locks(n->s.file("locks.dat")) == after; }))
            << "locks.dat of " << n->s.file("locks.dat").size() << " bytes";
    for (auto *n : t.all()) EXPECT_EQ(n->s.stop(), 0);
}

// The lock table's limit holds across servers: two servers that each take
// the 65th lock at the same moment end with the registry's one, and the
// other says it was overruled (or refused it, had it heard of the first).
TEST(cluster, LockLimitHoldsAcrossServers) {
    NEED_REDIS();
    redis r;
    trio t(r);
    for (int i = 0; i < 64; ++i) t.a().s.type("lock L" + std::to_string(i) + " pw");
    for (auto *n : t.all())
        EXPECT_TRUE(eventually([&] {
            auto l = read_locks(n->s.file("locks.dat"));
            return l && l->size() == 64;
        }, 5000ms)) << "locks.dat of " << n->s.file("locks.dat").size() << " bytes";
    for (auto *n : t.all()) n->s.mark();
    t.b().s.type("lock RaceB pw");
    t.c().s.type("lock RaceC pw");
    auto answer = [](node &n) { return n.s.wait_line("N", 3000ms).value_or("<none>"); };
    std::string ab = answer(t.b()), ac = answer(t.c());
    const std::string over = "REGISTRY OVERRULED: lock ";
    auto overruled = [&](node &n, const std::string &name) {
        return eventually([&] {
            for (auto &l : n.s.lines())
                if (l.compare(0, over.size(), over) == 0)
                    return l == over + name + "  refused (too many locks)." || l == over + name + " refused (too many locks).";
            return false;
        }, 3000ms);
    };
    std::vector<std::string> keys;
    EXPECT_TRUE(eventually([&] {
        keys = r.hkeys("c1", "locks");
        return keys.size() == 65;
    }));
    usleep(200000);
    keys = r.hkeys("c1", "locks");
    ASSERT_EQ(keys.size(), 65u) << [&] {
        std::string d = "registry:";
        for (auto &k : keys) d += " [" + k + "]";
        for (auto *n : t.all()) {
            d += "\nlocks.dat:";
            for (auto &[k, v] : read_locks(n->s.file("locks.dat")).value_or(lock_list{})) d += " [" + k + "]";
        }
        return d;
    }();
    bool b_won = std::count(keys.begin(), keys.end(), "RaceB ") == 1;
    EXPECT_NE(b_won, std::count(keys.begin(), keys.end(), "RaceC ") == 1) << "one of the two, not both";
    node &winner = b_won ? t.b() : t.c();
    node &loser = b_won ? t.c() : t.b();
    EXPECT_EQ(b_won ? ab : ac, "Name set locked!");
    std::string lost_answer = b_won ? ac : ab;
    if (lost_answer == "Name set locked!") {
        EXPECT_TRUE(overruled(loser, b_won ? "RaceC" : "RaceB"));
    } else {
        EXPECT_EQ(lost_answer, "NOPE: Too many locks");
    }
    printf("[ locks    ] the loser answered \"%s\"\n", lost_answer.c_str());
    ASSERT_TRUE(winner.s.sync());
    for (auto &l : winner.s.lines()) EXPECT_NE(l.compare(0, over.size(), over), 0) << l;
    // Every locks.dat ends with the registry's 65.
    lock_list want;
    for (auto &k : keys) want.emplace_back(k, "pw");
    std::sort(want.begin(), want.end());
    for (auto *n : t.all())
        EXPECT_TRUE(eventually([&] { return read_locks(n->s.file("locks.dat")) == want; }))
            << "locks.dat of " << n->s.file("locks.dat").size() << " bytes";
    for (auto *n : t.all()) EXPECT_EQ(n->s.stop(), 0);
}

// With the servers' clocks moved together past a zone's expiry, the sweep
// of one server ("verify") removes it from the registry with its own
// console lines, and each other server's sweep removes its copy, saying so
// too; a zone refreshed meanwhile stays.
TEST(cluster, ExpirySweptOnOneServerReachesTheOthers) {
    NEED_REDIS();
    NEED_FAKETIME();
    shared_clock clock;
    redis r;
    trio t(r, clock.env());
    udp zs("127.0.0.44");
    ASSERT_TRUE(post_ok(t.a().s, zs, {.name = "Old", .password = "o"}));
    ASSERT_TRUE(post_ok(t.c().s, zs, {.name = "Kept", .password = "k"}));
    ASSERT_TRUE(all_list(t.all(), {"Old", "Kept"}));
    for (auto *n : t.all()) ASSERT_TRUE(n->s.sync());
    clock.set(100);
    zs.send(t.a().s.port.zone, zone_post{.name = "Kept", .password = "k", .players = 5}.build());
    ASSERT_TRUE(t.a().s.expect_lines({"ZONE UPDATED:", "Kept"}));
    ASSERT_TRUE(converged(t.all()));
    for (auto *n : t.all()) ASSERT_TRUE(n->s.sync());
    // Old was posted at 0 and lives to 185; Kept was refreshed at 100.
    clock.set(200);
    t.b().s.type("verify");
    EXPECT_TRUE(t.b().s.expect_lines({"Checking for timed out connections."}));
    EXPECT_TRUE(t.b().s.expect_lines({"Zone Removed:", "Old"}));
    EXPECT_TRUE(eventually([&] { return r.hkeys("c1", "zones") == std::vector<std::string>{"Kept"}; }));
    // The others remove their copies in their own sweeps, each saying so
    // (here in verify mode: when "verify" runs there).
    for (auto *n : {&t.a(), &t.c()}) {
        ASSERT_TRUE(n->s.sync());
        auto l = n->list();
        ASSERT_TRUE(l && l->size() == 2) << "a sweep of another server removed nothing here";
        n->s.type("verify");
        EXPECT_TRUE(n->s.expect_lines({"Checking for timed out connections."}));
        EXPECT_TRUE(n->s.expect_lines({"Zone Removed:", "Old"}));
    }
    ASSERT_TRUE(all_list(t.all(), {"Kept"}));
    for (auto *n : t.all()) EXPECT_EQ(n->s.stop(), 0);
}

// A zone whose time has passed stays in the registry until the first sweep
// of some server removes it there (and, with no server left to sweep it,
// up to a minute). A server that loads the registry meanwhile, at its start
// or at its sync after Redis came back empty, or that hears it from the
// feed when another server fills the empty registry again, leaves it out:
// it never lists a zone that it or the others removed, or are about to,
// and a zone still alive is taken as always.
TEST(cluster, ExpiredZoneInTheRegistryIsNotTakenAgain) {
    NEED_REDIS();
    NEED_FAKETIME();
    enum how_ { at_start, at_sync, at_sync_swept_alone, from_feed };
    const struct {
        const char *what;
        how_ how;
    } cases[] = {
        {"C started again while the registry still holds the expired zone", at_start},
        {"C swept it; Redis came back empty and A and B filled it again before C's sync", at_sync},
        {"C swept it while Redis was away; A and B filled the registry again before C's sync", at_sync_swept_alone},
        {"C swept it; Redis came back empty and A and B filled it again after C's sync", from_feed},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        shared_clock clock;
        redis r;
        trio t(r, clock.env());
        node &a = t.a(), &b = t.b();
        udp zs("127.0.0.56");
        ASSERT_TRUE(post_ok(a.s, zs, {.name = "Old", .password = "o"}));
        ASSERT_TRUE(post_ok(a.s, zs, {.name = "Kept", .password = "k"}));
        ASSERT_TRUE(all_list(t.all(), {"Old", "Kept"}));
        for (auto *n : t.all()) ASSERT_TRUE(n->s.sync());
        clock.set(100);
        zs.send(b.s.port.zone, zone_post{.name = "Kept", .password = "k", .players = 5}.build());
        ASSERT_TRUE(b.s.expect_lines({"ZONE UPDATED:", "Kept"}));
        ASSERT_TRUE(converged(t.all()));
        for (auto *n : t.all()) ASSERT_TRUE(n->s.sync());
        // Old lives to 185, Kept to 285.
        clock.set(200);
        auto sweep = [](node &n) {
            n.s.type("verify");
            return n.s.expect_lines({"Zone Removed:", "Old"});
        };
        const std::string back = "REGISTRY: back at " + r.where() + ": ";
        auto hold = [](std::vector<node *> ns, int sig) {
            for (auto *n : ns) ASSERT_EQ(kill(n->s.pid(), sig), 0);
        };
        struct go_on {
            std::vector<node *> ns;
            ~go_on() {
                for (auto *n : ns) kill(n->s.pid(), SIGCONT);
            }
        } held;
        if (k.how == at_start) {
            EXPECT_EQ(r.hkeys("c1", "zones"), (std::vector<std::string>{"Kept", "Old"}));
            ASSERT_EQ(kill(t.c().s.pid(), SIGKILL), 0);
            EXPECT_EQ(t.c().s.stop(), 128 + SIGKILL);
            t.n[2] = std::make_unique<node>(options{.letters = "v", .env = [&] {
                                                        auto e = cluster_env(r);
                                                        auto f = clock.env();
                                                        e.insert(f.begin(), f.end());
                                                        return e;
                                                    }()});
            ASSERT_TRUE(t.c().s.wait_line("REGISTRY: joined cluster c1 at ", 5000ms));
        } else {
            if (k.how != at_sync_swept_alone) {
                ASSERT_TRUE(sweep(t.c()));
                ASSERT_TRUE(eventually([&] { return r.hkeys("c1", "zones") == std::vector<std::string>{"Kept"}; }));
            }
            r.kill();
            for (auto *n : t.all()) ASSERT_TRUE(n->s.wait_line("REGISTRY: lost " + r.where() + " (", 10000ms));
            if (k.how == at_sync_swept_alone) {
                ASSERT_TRUE(sweep(t.c()));
            }
            // Those held still come back last.
            held.ns = k.how == from_feed ? std::vector<node *>{&a, &b} : std::vector<node *>{&t.c()};
            hold(held.ns, SIGSTOP);
            ASSERT_TRUE(r.start());
            for (auto *n : t.all()) {
                if (std::find(held.ns.begin(), held.ns.end(), n) == held.ns.end()) {
                    ASSERT_TRUE(n->s.wait_line(back, 15000ms));
                }
            }
            hold(held.ns, SIGCONT);
            for (auto *n : held.ns) ASSERT_TRUE(n->s.wait_line(back, 15000ms));
            held.ns.clear();
            // A and B, which have not swept yet, filled the registry again.
            EXPECT_EQ(r.hkeys("c1", "zones"), (std::vector<std::string>{"Kept", "Old"}));
        }
        // A zone posted after all that reaches C on the feed after what
        // came before it.
        ASSERT_TRUE(post_ok(a.s, zs, {.name = "Late", .password = "l"}));
        ASSERT_TRUE(eventually([&] { return t.c().lists("Late"); }));
        EXPECT_EQ(t.c().names(), (std::set<std::string>{"Kept", "Late"}));
        // The others' sweeps remove their copies; then all three agree.
        ASSERT_TRUE(sweep(a));
        ASSERT_TRUE(sweep(b));
        EXPECT_TRUE(eventually([&] { return r.hkeys("c1", "zones") == std::vector<std::string>{"Kept", "Late"}; }));
        EXPECT_TRUE(all_list(t.all(), {"Kept", "Late"}));
        for (auto *n : t.all()) EXPECT_EQ(n->s.stop(), 0);
    }
}

// A zone is listed everywhere as long as its owner keeps posting to any
// server: refreshed through a server that has lost Redis while the others
// saw it expire, it is listed everywhere again when that server is back.
// One that server merely kept, or that was dropped after its last post,
// stays removed everywhere.
TEST(cluster, ZoneRefreshedThroughAServerAwayOutlivesItsExpiryElsewhere) {
    NEED_REDIS();
    NEED_FAKETIME();
    enum how_ { refreshed, kept, dropped };
    const struct {
        const char *what;
        how_ how;
    } cases[] = {
        {"refreshed through A while A was away; B and C saw it expire", refreshed},
        {"only kept by A while A was away; B and C saw it expire", kept},
        {"refreshed through A while A was away, then dropped on B", dropped},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        shared_clock clock;
        redis r;
        // A signs in as a user of its own, so that it alone can be cut off.
        auto acl = r.cmd({"ACL", "SETUSER", "ua", "on", ">ua-pw", "~*", "&*", "+@all"});
        ASSERT_TRUE(acl.ok()) << acl.str;
        auto env = cluster_env(r);
        auto f = clock.env();
        env.insert(f.begin(), f.end());
        auto aenv = env;
        aenv["VXDIRSRV_REDIS_USER"] = "ua";
        aenv["VXDIRSRV_REDIS_PASSWORD_FILE"] = "redis.pw";
        node a({.letters = "v", .files = {{"redis.pw", "ua-pw\n"}}, .env = aenv});
        ASSERT_TRUE(a.s.expect_lines({joined_line(r, 0, 0)}, 5000ms));
        node b({.letters = "v", .env = env}), c({.letters = "v", .env = env});
        for (auto *n : {&b, &c}) ASSERT_TRUE(n->s.expect_lines({joined_line(r, 0, 0)}, 5000ms));
        std::vector<node *> all{&a, &b, &c};
        udp zs("127.0.0.57");
        ASSERT_TRUE(post_ok(a.s, zs, {.name = "Roamer", .password = "r"}));
        ASSERT_TRUE(all_list(all, {"Roamer"}));

        ASSERT_TRUE(r.cmd({"ACL", "SETUSER", "ua", "off"}).ok());
        ASSERT_TRUE(r.cmd({"CLIENT", "KILL", "USER", "ua"}).ok());
        ASSERT_TRUE(a.s.wait_line("REGISTRY: lost " + r.where() + " (", 10000ms));
        clock.set(100);
        if (k.how != kept) {
            zs.send(a.s.port.zone, zone_post{.name = "Roamer", .password = "r", .players = 7}.build());
            ASSERT_TRUE(a.s.expect_lines({"ZONE UPDATED:", "Roamer"}));
        }
        clock.set(150);
        if (k.how == dropped) {
            b.s.type("drop Roamer");
            ASSERT_TRUE(b.s.expect_lines({"ZONE DROPPED:", "Roamer"}));
        }
        // The zone as B and C know it lives to 185.
        clock.set(200);
        if (k.how != dropped) {
            for (auto *n : {&b, &c}) {
                n->s.type("verify");
                ASSERT_TRUE(n->s.expect_lines({"Zone Removed:", "Roamer"}));
            }
        }
        ASSERT_TRUE(eventually([&] { return r.hlen("c1", "zones") == 0; }));
        ASSERT_TRUE(all_list({&b, &c}, {}));

        size_t mark = a.s.mark();
        ASSERT_TRUE(r.cmd({"ACL", "SETUSER", "ua", "on"}).ok());
        ASSERT_TRUE(a.s.wait_line("REGISTRY: back at " + r.where() + ": ", 15000ms));
        // A zone posted afterwards reaches A after what came before it.
        ASSERT_TRUE(post_ok(b.s, zs, {.name = "Later", .password = "l"}));
        ASSERT_TRUE(eventually([&] { return a.lists("Later"); }));
        if (k.how == refreshed) {
            EXPECT_TRUE(all_list(all, {"Roamer", "Later"}));
            EXPECT_EQ(r.hkeys("c1", "zones"), (std::vector<std::string>{"Later", "Roamer"}));
            EXPECT_FALSE(a.s.has_line_since(mark, "REGISTRY OVERRULED: zone Roamer"));
        } else {
            EXPECT_TRUE(all_list(all, {"Later"}));
            EXPECT_EQ(r.hkeys("c1", "zones"), (std::vector<std::string>{"Later"}));
        }
        if (k.how == dropped) {
            EXPECT_TRUE(a.s.has_line_since(mark, "REGISTRY OVERRULED: zone Roamer refused (removed elsewhere)."));
        }
        for (auto *n : all) EXPECT_EQ(n->s.stop(), 0);
    }
}

// A server that refuses a post from what it knew a moment ago (the name
// was dropped elsewhere while it was held still) is overruled by the
// registry, says so, and lists the zone like the others.
TEST(cluster, StaleRefusalIsOverruledAndListed) {
    NEED_REDIS();
    redis r;
    trio t(r);
    udp zs("127.0.0.58"), other("127.0.0.59");
    ASSERT_TRUE(post_ok(t.a().s, zs, {.name = "Moving", .password = "old"}));
    ASSERT_TRUE(all_list(t.all(), {"Moving"}));
    size_t m = t.a().s.mark();
    ASSERT_EQ(kill(t.a().s.pid(), SIGSTOP), 0);
    struct go_on {
        pid_t p;
        ~go_on() { kill(p, SIGCONT); }
    } a_goes_on{t.a().s.pid()};
    // While A is held: the name is dropped on B, and a new holder posts it to A.
    t.b().s.type("drop Moving");
    ASSERT_TRUE(t.b().s.expect_lines({"ZONE DROPPED:", "Moving"}));
    ASSERT_TRUE(eventually([&] { return r.hlen("c1", "zones") == 0; }));
    other.send(t.a().s.port.zone, zone_post{.name = "Moving", .password = "new", .desc = "new holder"}.build());
    usleep(100000);
    ASSERT_EQ(kill(t.a().s.pid(), SIGCONT), 0);
    // Whichever A took first, the drop or the post, all end with the new
    // holder (all listing nothing agrees too, for a moment).
    ASSERT_TRUE(all_list(t.all(), {"Moving"}));
    ASSERT_TRUE(converged(t.all()));
    auto l = t.c().list();
    ASSERT_TRUE(l && l->size() == 1);
    EXPECT_EQ((*l)[0].desc, "new holder");
    EXPECT_EQ((*l)[0].ip, addr_of("127.0.0.59"));
    ASSERT_TRUE(t.a().s.sync());
    bool conflict = false;
    auto &lines = t.a().s.lines();
    for (size_t k = m; k + 1 < lines.size(); ++k) conflict |= lines[k] == "ZONE CONFLICT:" && lines[k + 1] == "Moving";
    bool listed = std::find(lines.begin() + long(m), lines.end(), "REGISTRY OVERRULED: zone Moving listed.") != lines.end();
    EXPECT_EQ(conflict, listed) << "A refused the post locally: " << conflict;
    printf("[ stale    ] A %s\n", conflict ? "refused the post and was overruled" : "had heard of the drop first");
    for (auto *n : t.all()) EXPECT_EQ(n->s.stop(), 0);
}

// The same new name posted with two passwords to two servers at the same
// moment, many times: each time every server ends listing one and the same
// winner, the loser's server says it was overruled if it had accepted the
// post, and the winner's password is the one that refreshes.
TEST(cluster, SimultaneousFirstPostsEndWithOneWinnerEverywhere) {
    NEED_REDIS();
    redis r;
    trio t(r);
    udp left("127.0.0.45"), right("127.0.0.46");
    const int rounds = 40;
    std::vector<bool> left_won(rounds);
    int both_accepted = 0;
    for (int i = 0; i < rounds; ++i) {
        SCOPED_TRACE(i);
        std::string name = "Race " + std::to_string(i);
        auto pl = zone_post{.name = name, .password = "L" + std::to_string(i), .desc = "left"}.build();
        auto pr = zone_post{.name = name, .password = "R" + std::to_string(i), .desc = "right"}.build();
        // Both leave within microseconds; which one goes first alternates.
        if (i % 2) {
            left.send(t.a().s.port.zone, pl);
            right.send(t.b().s.port.zone, pr);
        } else {
            right.send(t.b().s.port.zone, pr);
            left.send(t.a().s.port.zone, pl);
        }
        std::string winner;
        bool one = eventually(
            [&] {
                std::set<std::string> seen;
                for (auto *n : t.all()) {
                    auto l = n->list();
                    if (!l) return false;
                    int count = 0;
                    for (auto &e : *l)
                        if (e.name == name) {
                            ++count;
                            seen.insert(e.desc);
                        }
                    if (count != 1) return false;
                }
                if (seen.size() != 1) return false;
                winner = *seen.begin();
                return true;
            },
            5000ms, 20ms);
        ASSERT_TRUE(one) << "the servers do not agree on one winner";
        left_won[size_t(i)] = winner == "left";
        ASSERT_TRUE(converged(t.all()));
    }
    EXPECT_EQ(r.hlen("c1", "zones"), rounds);

    // The consoles: a loser's server that had listed the name says it was
    // overruled; the winner's server never does.
    for (auto *n : t.all()) ASSERT_TRUE(n->s.sync());
    // A label line followed by the name.
    auto said = [](node &n, const std::string &label, const std::string &name) {
        auto &l = n.s.lines();
        for (size_t k = 0; k + 1 < l.size(); ++k)
            if (l[k] == label && l[k + 1] == name) return true;
        return false;
    };
    auto posted = [&](node &n, const std::string &name) { return said(n, "ZONE POSTED:", name); };
    for (int i = 0; i < rounds; ++i) {
        SCOPED_TRACE(i);
        std::string name = "Race " + std::to_string(i);
        node &win = left_won[size_t(i)] ? t.a() : t.b();
        node &lose = left_won[size_t(i)] ? t.b() : t.a();
        std::string overruled = "REGISTRY OVERRULED: zone " + name + " refused (";
        auto starts = [&](node &n) {
            for (auto &l : n.s.lines())
                if (l.compare(0, overruled.size(), overruled) == 0) return true;
            return false;
        };
        EXPECT_TRUE(posted(win, name));
        EXPECT_FALSE(starts(win));
        EXPECT_FALSE(starts(t.c()));
        if (posted(lose, name)) {
            ++both_accepted;
            EXPECT_TRUE(starts(lose)) << "the losing server accepted the post and never said it was overruled";
        } else {
            EXPECT_TRUE(said(lose, "ZONE CONFLICT:", name)) << "the losing server neither accepted nor refused";
            EXPECT_FALSE(starts(lose));
        }
    }
    printf("[ race     ] %d of %d rounds accepted on both servers before the registry decided\n", both_accepted, rounds);
    RecordProperty("both_accepted", both_accepted);

    // The winner's password refreshes on the third server, the loser's does not.
    for (int i = 0; i < rounds; i += 7) {
        SCOPED_TRACE(i);
        std::string name = "Race " + std::to_string(i);
        std::string win_pw = (left_won[size_t(i)] ? "L" : "R") + std::to_string(i);
        std::string lose_pw = (left_won[size_t(i)] ? "R" : "L") + std::to_string(i);
        udp &from = left_won[size_t(i)] ? left : right;
        from.send(t.c().s.port.zone, zone_post{.name = name, .password = lose_pw}.build());
        EXPECT_TRUE(t.c().s.expect_lines({"ZONE CONFLICT:", name}));
        from.send(t.c().s.port.zone, zone_post{.name = name, .password = win_pw}.build());
        EXPECT_TRUE(t.c().s.expect_lines({"ZONE UPDATED:", name}));
    }
    for (auto *n : t.all()) EXPECT_EQ(n->s.stop(), 0);
}

// 300 names posted over three servers, twice, as zone servers repeat their
// posts: the registry and every server hold exactly 257, the same ones, and
// never more; a new name is then refused anywhere, a refresh accepted, and
// a drop makes room for one.
TEST(cluster, AtMost257ZonesAcrossServers) {
    NEED_REDIS();
    redis r;
    trio t(r);
    std::vector<std::unique_ptr<udp>> zs;
    for (int i = 0; i < 3; ++i) zs.push_back(std::make_unique<udp>("127.0.0." + std::to_string(47 + i)));
    const int total = 300;
    long long most = 0;
    auto post = [&](int i) {
        node &n = *t.n[size_t(i % 3)];
        zs[size_t(i % 3)]->send(n.s.port.zone, zone_post{.name = "Z" + std::to_string(i), .password = "p"}.build());
    };
    for (int wave = 0; wave < 2; ++wave) {
        for (int i = 0; i < total; ++i) {
            post(i);
            // Pauses now and then so no socket buffer fills.
            if (i % 50 == 49) {
                for (auto *n : t.all()) ASSERT_TRUE(n->s.sync());
                most = std::max(most, r.hlen("c1", "zones"));
            }
        }
        EXPECT_TRUE(eventually([&] {
            most = std::max(most, r.hlen("c1", "zones"));
            return most >= 257;
        }, 10000ms, 50ms));
    }
    std::vector<size_t> counts;
    ASSERT_TRUE(eventually([&] {
        counts.clear();
        for (auto *n : t.all()) counts.push_back(n->names().size());
        return counts == std::vector<size_t>(3, 257);
    }, 10000ms, 50ms)) << "the servers list " << counts[0] << ", " << counts[1] << " and " << counts[2]
                       << " zones; the registry holds " << r.hlen("c1", "zones") << differences(t.all(), r.hkeys("c1", "zones"));
    ASSERT_TRUE(converged(t.all(), 10000ms));
    EXPECT_EQ(most, 257) << "the registry held more than 257 zones at some time";
    EXPECT_EQ(r.hlen("c1", "zones"), 257);
    auto names = t.a().names();
    std::vector<std::string> keys(names.begin(), names.end());
    EXPECT_EQ(r.hkeys("c1", "zones"), keys);

    // Full: a new name is refused, a listed one refreshes.
    std::string absent;
    for (int i = 0; i < total && absent.empty(); ++i)
        if (!names.count("Z" + std::to_string(i))) absent = "Z" + std::to_string(i);
    ASSERT_FALSE(absent.empty());
    t.b().s.mark();
    zs[0]->send(t.b().s.port.zone, zone_post{.name = absent, .password = "p"}.build());
    EXPECT_TRUE(t.b().s.expect_lines({"TOO MANY ZONES POSTED!!!"}));
    std::string listed = *names.begin();
    t.c().s.mark();
    zs[0]->send(t.c().s.port.zone, zone_post{.name = listed, .password = "p", .players = 4}.build());
    EXPECT_TRUE(t.c().s.expect_lines({"ZONE UPDATED:", listed}));
    // The drop below is of the refreshed zone: A must hold the refresh
    // first, or the registry takes A's drop of an older copy as stale.
    EXPECT_TRUE(eventually([&] {
        auto l = t.a().list(4);
        return l && std::any_of(l->begin(), l->end(), [&](const list_entry &e) { return e.name == listed; });
    }, 10000ms, 50ms));

    // A drop on one server makes room on another.
    t.a().s.type("drop " + listed);
    ASSERT_TRUE(t.a().s.expect_lines({"ZONE DROPPED:", listed}));
    EXPECT_TRUE(eventually([&] { return r.hlen("c1", "zones") == 256 && t.c().names().size() == 256; }));
    ASSERT_TRUE(post_ok(t.c().s, *zs[1], {.name = absent, .password = "p"}));
    ASSERT_TRUE(converged(t.all(), 10000ms));
    EXPECT_EQ(t.b().names().count(absent), 1u);
    EXPECT_EQ(r.hlen("c1", "zones"), 257);
    for (auto *n : t.all()) EXPECT_EQ(n->s.stop(), 0);
}

// A server whose rule settings differ from the cluster's says it is not
// joining and works alone; one with the same settings joins, whatever they
// are. Clusters of other names on the same Redis are apart.
TEST(cluster, ServerWithOtherRuleSettingsWorksAlone) {
    NEED_REDIS();
    redis r;
    node a({.letters = "v", .env = cluster_env(r)});
    node b({.letters = "v", .env = cluster_env(r)});
    ASSERT_TRUE(b.s.expect_lines({joined_line(r, 0, 0)}, 5000ms));
    struct row {
        const char *what;
        std::string letters;
        std::map<std::string, std::string> env;
        std::map<std::string, std::string> files;
        const char *ours; // in the settings the refused server names as its own
    };
    const row rows[] = {
        {"private mode", "vp", {}, {}, "p=1"},
        {"lock table", "v", {{"VXDIRSRV_MAX_LOCKS", "100"}}, {}, "maxlocks="},
        {"zone cap", "v", {{"VXDIRSRV_ZONES_PER_ADDR", "3"}}, {}, "cap=3"},
        {"rate", "v", {{"VXDIRSRV_RATE_PER_ADDR", "50"}}, {}, "rate=50"},
        {"trusted", "v", {{"VXDIRSRV_TRUSTED", "127.0.0.9"}}, {}, "trusted=127.0.0.9"},
        {"bans", "v", {{"VXDIRSRV_BANS", "bans.txt"}}, {{"bans.txt", "# none\n"}}, "bans=on"},
    };
    const std::regex refused("REGISTRY: not joining cluster c1: its settings \\((.*)\\) differ from ours \\((.*)\\); running alone\\.");
    udp zs("127.0.0.50");
    int k = 0;
    for (const auto &w : rows) {
        SCOPED_TRACE(w.what);
        auto env = cluster_env(r);
        env.insert(w.env.begin(), w.env.end());
        node x({.letters = w.letters, .files = w.files, .env = env});
        auto l = message(x.s, "REGISTRY: ", "; running alone.");
        ASSERT_TRUE(l);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(*l, m, refused)) << *l;
        EXPECT_EQ(m[1].str(), default_rules);
        EXPECT_NE(m[2].str(), default_rules);
        EXPECT_NE(m[2].str().find(w.ours), std::string::npos) << m[2].str();
        // It takes posts and lists them, and shares nothing either way.
        std::string mine = "Alone " + std::to_string(k), theirs = "Shared " + std::to_string(k);
        ++k;
        // A lock of its own admits the name in private mode too.
        x.s.type("lock Alone");
        ASSERT_TRUE(x.s.expect_lines({"Name set locked!"}));
        ASSERT_TRUE(post_ok(x.s, zs, {.name = mine, .password = "x"}));
        ASSERT_TRUE(post_ok(a.s, zs, {.name = theirs, .password = "x"}));
        ASSERT_TRUE(eventually([&] { return b.lists(theirs); }));
        usleep(200000);
        EXPECT_TRUE(x.lists(mine));
        EXPECT_FALSE(x.lists(theirs));
        EXPECT_FALSE(a.lists(mine));
        EXPECT_FALSE(b.lists(mine));
        auto keys = r.hkeys("c1", "zones");
        EXPECT_EQ(std::count(keys.begin(), keys.end(), mine), 0);
        EXPECT_TRUE(r.hkeys("c1", "locks").empty());
        EXPECT_FALSE(b.s.has_file("locks.dat"));
        EXPECT_EQ(x.s.stop(), 0);
    }

    // A cluster of other settings under another name on the same Redis:
    // its servers join each other and share nothing with c1.
    auto env2 = cluster_env(r, "c2");
    env2["VXDIRSRV_ZONES_PER_ADDR"] = "3";
    env2["VXDIRSRV_TRUSTED"] = "127.0.0.9";
    node p({.letters = "vp", .env = env2});
    node q({.letters = "vp", .env = env2});
    ASSERT_TRUE(p.s.expect_lines({joined_line(r, 0, 0, "c2")}, 5000ms));
    ASSERT_TRUE(q.s.expect_lines({joined_line(r, 0, 0, "c2")}, 5000ms));
    p.s.type("lock Priv pw");
    ASSERT_TRUE(p.s.expect_lines({"Name set locked!"}));
    EXPECT_TRUE(eventually([&] { return read_locks(q.s.file("locks.dat")) == lock_list{{"Priv ", "pw"}}; }));
    ASSERT_TRUE(post_ok(q.s, zs, {.name = "Priv one", .password = "pw"}));
    EXPECT_TRUE(eventually([&] { return p.lists("Priv one"); }));
    EXPECT_FALSE(a.lists("Priv one"));
    EXPECT_FALSE(a.s.has_file("locks.dat"));
    EXPECT_EQ(r.hkeys("c2", "zones"), (std::vector<std::string>{"Priv one"}));
    for (auto *n : {&a, &b, &p, &q}) EXPECT_EQ(n->s.stop(), 0);
}

// Redis stopped with SIGSTOP: every server answers echoes, lists and posts
// at once; a post and a drop made meanwhile are kept; each server says once
// that it lost Redis and says when it is back; then all converge.
TEST(cluster, RedisStoppedAndResumed) {
    NEED_REDIS();
    redis r;
    trio t(r, {}, true);
    udp zs("127.0.0.51");
    ASSERT_TRUE(post_ok(t.a().s, zs, {.name = "Before", .password = "b"}));
    ASSERT_TRUE(post_ok(t.a().s, zs, {.name = "Doomed", .password = "d"}));
    ASSERT_TRUE(all_list(t.all(), {"Before", "Doomed"}));
    for (auto *n : t.all()) n->s.mark();

    r.stop_signal();
    // Everything local goes on at once, again and again.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        for (auto *n : t.all()) {
            for (int i = 0; i < 20; ++i) ASSERT_TRUE(n->echoes()) << "an echo waited";
            auto t0 = clk::now();
            auto l = n->list();
            EXPECT_TRUE(l && l->size() >= 1);
            EXPECT_LT(clk::now() - t0, 1000ms);
        }
        if (round == 0) {
            ASSERT_TRUE(post_ok(t.b().s, zs, {.name = "During", .password = "x"}, 500ms));
            t.c().s.type("drop Doomed");
            ASSERT_TRUE(t.c().s.expect_lines({"ZONE DROPPED:", "Doomed"}, 500ms));
            EXPECT_TRUE(t.b().lists("During"));
            EXPECT_FALSE(t.c().lists("Doomed"));
        }
    }
    // The servers that had something to send notice the outage.
    const std::string lost = "REGISTRY: lost " + r.where() + " (";
    EXPECT_TRUE(t.b().s.wait_line(lost, 15000ms));
    EXPECT_TRUE(t.c().s.wait_line(lost, 15000ms));
    for (auto *n : t.all()) EXPECT_TRUE(n->echoes());
    EXPECT_EQ(metric(t.mport[1], "vxdirsrv_registry_up"), 0);

    r.resume();
    const std::string back = "REGISTRY: back at " + r.where() + ": ";
    EXPECT_TRUE(t.b().s.wait_line(back, 15000ms));
    EXPECT_TRUE(t.c().s.wait_line(back, 15000ms));
    EXPECT_EQ(metric(t.mport[1], "vxdirsrv_registry_up"), 1);
    ASSERT_TRUE(all_list(t.all(), {"Before", "During"}, 15000ms));
    ASSERT_TRUE(converged(t.all()));
    EXPECT_EQ(r.hkeys("c1", "zones"), (std::vector<std::string>{"Before", "During"}));
    // Once per outage: no second "lost" line for it.
    for (auto *n : t.all()) {
        size_t count = 0;
        for (auto &l : n->s.lines()) count += l.compare(0, lost.size(), lost) == 0;
        EXPECT_LE(count, 1u);
    }
    // Sharing works again.
    ASSERT_TRUE(post_ok(t.c().s, zs, {.name = "After", .password = "a"}));
    ASSERT_TRUE(all_list(t.all(), {"Before", "During", "After"}));
    for (auto *n : t.all()) EXPECT_EQ(n->s.stop(), 0);
}

// A Redis that reads nothing while a server takes a flood of posts: the
// server goes on answering at once (what waits for Redis is bounded), and
// once Redis reads again every server ends with the last refresh of each.
TEST(cluster, FloodWhileRedisReadsNothing) {
    NEED_REDIS();
    redis r;
    trio t(r);
    udp zs("127.0.0.56");
    const int names = 50;
    for (int i = 0; i < names; ++i) zs.send(t.a().s.port.zone, zone_post{.name = "F" + std::to_string(i), .password = "f"}.build());
    ASSERT_TRUE(converged(t.all()));
    r.stop_signal();
    int sent = 0, slow = 0, echoes = 0;
    int16_t players = 0;
    auto end = clk::now() + 4s;
    while (clk::now() < end) {
        ++players;
        for (int i = 0; i < names; ++i, ++sent)
            zs.send(t.a().s.port.zone, zone_post{.name = "F" + std::to_string(i), .password = "f", .desc = std::string(200, 'x'), .players = players}.build());
        // Now and then the sending waits for the server, so nothing is lost on the way.
        ASSERT_TRUE(t.a().s.sync());
        ++echoes;
        if (!t.a().echoes(300ms)) ++slow;
    }
    printf("[ flood    ] %d posts in 4 s, %d of %d echoes late\n", sent, slow, echoes);
    EXPECT_EQ(slow, 0);
    r.resume();
    ASSERT_TRUE(converged(t.all(), 15000ms));
    auto l = t.c().list();
    ASSERT_TRUE(l);
    EXPECT_EQ(l->size(), size_t(names));
    // Sharing goes on.
    ASSERT_TRUE(post_ok(t.b().s, zs, {.name = "After flood", .password = "f"}));
    EXPECT_TRUE(eventually([&] { return t.a().lists("After flood") && t.c().lists("After flood"); }));
    for (auto *n : t.all()) EXPECT_EQ(n->s.stop(), 0);
}

// How many script calls Redis has run.
long long script_calls(redis &r) {
    auto info = r.cmd({"INFO", "commandstats"}).str;
    auto at = info.find("cmdstat_evalsha:calls=");
    return at == std::string::npos ? 0LL : std::stoll(info.substr(at + 22));
}

// Whether every server comes to list zone name with that player count.
bool all_count(const std::vector<node *> &nodes, const std::string &name, int players) {
    for (auto *n : nodes)
        if (!eventually([&] {
                auto l = n->list();
                if (!l) return false;
                for (auto &e : *l)
                    if (e.name == name) return e.qels == players;
                return false;
            }))
            return false;
    return true;
}

// Junk from the network costs the registry little: posts refused here (a
// locked name with a wrong password) go to the registry at most 20 a
// second, so a flood of them neither loads Redis nor puts any server out
// of step; a real post still travels at once.
TEST(cluster, RefusedPostsFloodNotTheRegistry) {
    NEED_REDIS();
    redis r;
    trio t(r);
    t.a().s.type("lock Junk pw");
    ASSERT_TRUE(t.a().s.expect_lines({"Name set locked!"}));
    for (auto *n : t.all()) ASSERT_TRUE(eventually([&] { return n->s.file("locks.dat").size() == 66; }));
    long long before = script_calls(r);
    udp zs("127.0.0.58");
    auto start = clk::now();
    int sent = 0;
    for (int round = 0; round < 20; ++round) {
        for (int i = 0; i < 100; ++i, ++sent)
            zs.send(t.a().s.port.zone, zone_post{.name = "Junk " + std::to_string(i), .password = "wrong"}.build());
        ASSERT_TRUE(t.a().s.sync());
    }
    double secs = std::chrono::duration<double>(clk::now() - start).count();
    long long used = script_calls(r) - before;
    printf("[ junk     ] %d refused posts in %.2f s took %lld script calls\n", sent, secs, used);
    // 20 a second, one more second's worth for the edges, and the three
    // servers' heartbeats.
    EXPECT_LE(used, (long long)((secs + 2) * (20 + 3))) << "refusals forwarded one by one";
    ASSERT_TRUE(post_ok(t.b().s, zs, {.name = "Real", .password = "r"}));
    EXPECT_TRUE(all_list(t.all(), {"Real"}));
    for (auto *n : t.all()) EXPECT_FALSE(n->s.has_line_since(0, "REGISTRY: lost")) << "out of step";
    for (auto *n : t.all()) EXPECT_EQ(n->s.stop(), 0);
}

// A zone server that repeats its post within the second (a retry, a replay)
// costs the registry one change: a post byte for byte like the last one this
// server sent for the zone is not sent again. A post that differs still goes
// at once, and so does the same post once the zone has left the registry.
TEST(cluster, RepeatedPostGoesOnce) {
    NEED_REDIS();
    redis r;
    trio t(r);
    node &a = t.a(), &b = t.b();
    udp zs("127.0.0.59");
    zone_post p{.name = "Echo", .password = "e", .desc = "same", .players = 4};
    ASSERT_TRUE(post_ok(a.s, zs, p));
    ASSERT_TRUE(all_list(t.all(), {"Echo"}));
    long long before = script_calls(r);
    auto start = clk::now();
    const int sent = 300;
    for (int i = 0; i < sent; ++i) {
        zs.send(a.s.port.zone, p.build());
        ASSERT_TRUE(a.s.sync());
    }
    double secs = std::chrono::duration<double>(clk::now() - start).count();
    long long used = script_calls(r) - before;
    printf("[ repeat   ] %d repeated posts in %.2f s took %lld script calls\n", sent, secs, used);
    // The post's expiry time moves with the second, so one a second goes,
    // besides the three servers' heartbeats.
    EXPECT_LE(used, (long long)((secs + 2) * (1 + 3))) << "repeats sent one by one";

    // A new player count reaches every server.
    p.players = 5;
    zs.send(a.s.port.zone, p.build());
    EXPECT_TRUE(all_count(t.all(), "Echo", 5));
    // Refreshed through another server meanwhile, the registry holds that
    // one: the first server's repeat of its own last post goes again (each
    // round takes milliseconds, so its repeat falls within the second).
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        p.players = int16_t(10 + round);
        zs.send(a.s.port.zone, p.build());
        ASSERT_TRUE(all_count(t.all(), "Echo", p.players));
        zone_post q = p;
        q.players = int16_t(50 + round);
        zs.send(b.s.port.zone, q.build());
        ASSERT_TRUE(all_count(t.all(), "Echo", q.players));
        zs.send(a.s.port.zone, p.build());
        EXPECT_TRUE(all_count(t.all(), "Echo", p.players));
    }

    // Dropped on another server, the same post lists it everywhere again.
    b.s.type("drop Echo");
    EXPECT_TRUE(b.s.expect_lines({"ZONE DROPPED:", "Echo"}));
    ASSERT_TRUE(all_list(t.all(), {}));
    zs.send(a.s.port.zone, p.build());
    EXPECT_TRUE(all_list(t.all(), {"Echo"}));
    EXPECT_EQ(r.hkeys("c1", "zones"), (std::vector<std::string>{"Echo"}));
    for (auto *n : t.all()) EXPECT_FALSE(n->s.has_line_since(0, "REGISTRY: lost")) << "out of step";
    for (auto *n : t.all()) EXPECT_EQ(n->s.stop(), 0);
}

// While a call of changes waits for its answer, the changes made meanwhile
// wait too and then go as one call, a refresh taking the place of a waiting
// refresh of the same zone; a drop between two posts keeps its place, so
// the last change made is what every server lists.
TEST(cluster, ChangesWaitingForAnAnswerGoTogether) {
    NEED_REDIS();
    redis r;
    trio t(r);
    node &a = t.a();
    udp zs("127.0.0.60");
    zone_post p{.name = "Mix", .password = "m"};
    ASSERT_TRUE(post_ok(a.s, zs, p));
    zone_post k{.name = "Kept", .password = "k"};
    ASSERT_TRUE(post_ok(a.s, zs, k));
    ASSERT_TRUE(all_list(t.all(), {"Mix", "Kept"}));
    auto counter = [&] { return std::stoll(r.cmd({"GET", "vxdirsrv:{c1}:rev"}).str); };
    long long before = script_calls(r), rev0 = counter();
    r.stop_signal();
    // The first refresh's call waits for the stopped Redis; the rest wait
    // for its answer.
    for (int i = 1; i <= 100; ++i) {
        p.players = int16_t(i);
        zs.send(a.s.port.zone, p.build());
        k.players = int16_t(200 + i);
        zs.send(a.s.port.zone, k.build());
    }
    ASSERT_TRUE(a.s.sync());
    a.s.type("drop Mix");
    ASSERT_TRUE(a.s.expect_lines({"ZONE DROPPED:", "Mix"}));
    p.players = 7;
    ASSERT_TRUE(post_ok(a.s, zs, p));
    r.resume();
    EXPECT_TRUE(all_count(t.all(), "Mix", 7));
    EXPECT_TRUE(all_count(t.all(), "Kept", 300));
    long long used = script_calls(r) - before, changes = counter() - rev0;
    printf("[ waiting  ] 203 changes while an answer waited took %lld script calls, %lld changes in the registry\n",
           used, changes);
    // The call that waited, the one after it, and a few heartbeats (each
    // sends what waits before it, so a refresh may go once more).
    EXPECT_LE(used, 12) << "changes sent one call each";
    EXPECT_LE(changes, 12) << "refreshes of a waiting refresh sent each";
    for (auto *n : t.all()) EXPECT_FALSE(n->s.has_line_since(0, "REGISTRY: lost")) << "out of step";
    for (auto *n : t.all()) EXPECT_EQ(n->s.stop(), 0);
}

// A refresh sent just before Redis stopped reading, and a newer one taken
// while the server had given it up: once Redis reads again, the newer one
// is what every server lists, although the older post, still in Redis's
// socket buffer of the connection the server gave up, runs when Redis
// resumes (before or after the server's sync).
TEST(cluster, NewerRefreshTakenWhileRedisHungIsKept) {
    NEED_REDIS();
    redis r;
    trio t(r);
    udp zs("127.0.0.57");
    ASSERT_TRUE(post_ok(t.a().s, zs, {.name = "Hung", .password = "h", .players = 1}));
    ASSERT_TRUE(converged(t.all()));
    r.stop_signal();
    zs.send(t.a().s.port.zone, zone_post{.name = "Hung", .password = "h", .players = 2}.build());
    ASSERT_TRUE(t.a().s.expect_lines({"ZONE UPDATED:", "Hung"}));
    ASSERT_TRUE(t.a().s.wait_line("REGISTRY: lost " + r.where() + " (", 15000ms));
    zs.send(t.a().s.port.zone, zone_post{.name = "Hung", .password = "h", .players = 3}.build());
    ASSERT_TRUE(t.a().s.expect_lines({"ZONE UPDATED:", "Hung"}));
    r.resume();
    ASSERT_TRUE(t.a().s.wait_line("REGISTRY: back at " + r.where() + ": ", 15000ms));
    usleep(300000);
    ASSERT_TRUE(converged(t.all()));
    for (auto *n : t.all()) {
        auto l = n->list();
        ASSERT_TRUE(l && l->size() == 1);
        EXPECT_EQ((*l)[0].qels, 3);
    }
    for (auto *n : t.all()) EXPECT_EQ(n->s.stop(), 0);
}

// Redis killed and started again empty on the same port: the servers fill
// it again from their tables; nothing a server holds is lost, and nothing
// dropped before or during the outage comes back; locks too.
TEST(cluster, RedisKilledAndStartedEmptyIsFilledAgain) {
    NEED_REDIS();
    redis r;
    trio t(r);
    udp zs("127.0.0.52");
    ASSERT_TRUE(post_ok(t.a().s, zs, {.name = "One", .password = "1"}));
    ASSERT_TRUE(post_ok(t.b().s, zs, {.name = "Two", .password = "2"}));
    ASSERT_TRUE(post_ok(t.c().s, zs, {.name = "Three", .password = "3"}));
    ASSERT_TRUE(post_ok(t.c().s, zs, {.name = "Gone", .password = "g"}));
    t.a().s.type("lock Held pw");
    ASSERT_TRUE(t.a().s.expect_lines({"Name set locked!"}));
    t.a().s.type("lock Freed pw");
    ASSERT_TRUE(t.a().s.expect_lines({"Name set locked!"}));
    ASSERT_TRUE(all_list(t.all(), {"One", "Two", "Three", "Gone"}));
    t.b().s.type("drop Gone");
    ASSERT_TRUE(t.b().s.expect_lines({"ZONE DROPPED:", "Gone"}));
    ASSERT_TRUE(all_list(t.all(), {"One", "Two", "Three"}));
    const lock_list before{{"Freed ", "pw"}, {"Held ", "pw"}};
    for (auto *n : t.all()) EXPECT_TRUE(eventually([&] { return read_locks(n->s.file("locks.dat")) == before; }));
    for (auto *n : t.all()) n->s.mark();

    r.kill();
    const std::string lost = "REGISTRY: lost " + r.where() + " (";
    for (auto *n : t.all()) EXPECT_TRUE(n->s.wait_line(lost, 10000ms));
    // Meanwhile: a new zone on C, a drop on B of a zone posted to A, an
    // unlock on B of a lock set on A, a new lock on C.
    ASSERT_TRUE(post_ok(t.c().s, zs, {.name = "Four", .password = "4"}));
    t.b().s.type("drop One");
    ASSERT_TRUE(t.b().s.expect_lines({"ZONE DROPPED:", "One"}));
    t.b().s.type("unlock Freed");
    ASSERT_TRUE(t.b().s.expect_lines({"Name set unlocked!"}));
    t.c().s.type("lock New pw");
    ASSERT_TRUE(t.c().s.expect_lines({"Name set locked!"}));
    for (auto *n : t.all()) EXPECT_TRUE(n->echoes());

    // A, which still holds what B removed, is held still until B and C are
    // back: their removals reach the empty registry before A's copies.
    ASSERT_EQ(kill(t.a().s.pid(), SIGSTOP), 0);
    struct go_on {
        pid_t p;
        ~go_on() { kill(p, SIGCONT); }
    } a_goes_on{t.a().s.pid()};
    ASSERT_TRUE(r.start());
    EXPECT_EQ(r.hlen("c1", "zones"), 0) << "not started empty";
    const std::string back = "REGISTRY: back at " + r.where() + ": ";
    EXPECT_TRUE(t.b().s.wait_line(back, 15000ms));
    EXPECT_TRUE(t.c().s.wait_line(back, 15000ms));
    ASSERT_EQ(kill(t.a().s.pid(), SIGCONT), 0);
    EXPECT_TRUE(t.a().s.wait_line(back, 15000ms));
    ASSERT_TRUE(all_list(t.all(), {"Two", "Three", "Four"}, 15000ms));
    ASSERT_TRUE(converged(t.all()));
    EXPECT_EQ(r.hkeys("c1", "zones"), (std::vector<std::string>{"Four", "Three", "Two"}));
    EXPECT_EQ(r.hkeys("c1", "locks"), (std::vector<std::string>{"Held ", "New "}));
    const lock_list after{{"Held ", "pw"}, {"New ", "pw"}};
    for (auto *n : t.all()) EXPECT_TRUE(eventually([&] { return read_locks(n->s.file("locks.dat")) == after; }));
    // The lock still acts everywhere.
    zs.send(t.c().s.port.zone, zone_post{.name = "Held x", .password = "no"}.build());
    EXPECT_TRUE(t.c().s.expect_lines({"ZONE DENIED:", "Held x"}));
    // And nothing old comes back later either.
    usleep(500000);
    ASSERT_TRUE(all_list(t.all(), {"Two", "Three", "Four"}));
    for (auto *n : t.all()) EXPECT_EQ(n->s.stop(), 0);
}

// A server killed and started again lists the registry's zones at once,
// before any zone server posts to it, and writes the shared locks; the
// registry wins over its own stale zones file, which serves when Redis
// cannot be reached.
TEST(cluster, RestartedServerLoadsTheRegistry) {
    NEED_REDIS();
    redis r;
    trio t(r);
    auto env = cluster_env(r);
    env["VXDIRSRV_ZONES_FILE"] = "zones.dat";
    auto c = std::make_unique<node>(options{.letters = "v", .env = env});
    ASSERT_TRUE(c->s.expect_lines({joined_line(r, 0, 0)}, 5000ms));
    udp zs("127.0.0.53");
    for (const char *name : {"North", "South", "East"}) ASSERT_TRUE(post_ok(t.a().s, zs, {.name = name, .password = "p", .desc = name}));
    t.b().s.type("lock Port pw");
    ASSERT_TRUE(t.b().s.expect_lines({"Name set locked!"}));
    ASSERT_TRUE(all_list({&t.a(), &t.b(), &t.c(), c.get()}, {"North", "South", "East"}));
    // C's zones file holds the three.
    ASSERT_TRUE(eventually([&] { return c->s.file("zones.dat").find("East") != std::string::npos; }, 10000ms, 50ms));
    std::string stale = c->s.file("zones.dat");
    ASSERT_EQ(kill(c->s.pid(), SIGKILL), 0);
    EXPECT_EQ(c->s.stop(), 128 + SIGKILL);
    c.reset();

    // While it is down: one zone dropped, one posted.
    t.a().s.type("drop South");
    ASSERT_TRUE(t.a().s.expect_lines({"ZONE DROPPED:", "South"}));
    ASSERT_TRUE(post_ok(t.b().s, zs, {.name = "West", .password = "p", .desc = "West"}));
    ASSERT_TRUE(all_list(t.all(), {"North", "East", "West"}));

    c = std::make_unique<node>(options{.letters = "v", .files = {{"zones.dat", stale}}, .env = env});
    EXPECT_TRUE(c->s.expect_lines({joined_line(r, 3, 1)}, 5000ms));
    // The first list, with no post to it: the registry's zones, not the file's.
    auto first = c->zones();
    EXPECT_EQ(first, t.a().zones());
    EXPECT_EQ(c->names(), (std::set<std::string>{"North", "East", "West"}));
    EXPECT_TRUE(eventually([&] { return read_locks(c->s.file("locks.dat")) == lock_list{{"Port ", "pw"}}; }));
    EXPECT_EQ(c->s.stop(), 0);
    c.reset();

    // Redis gone: a server starting now says so and serves its zones file.
    std::string file_now = stale;
    r.kill();
    c = std::make_unique<node>(options{.letters = "v", .files = {{"zones.dat", file_now}}, .env = env});
    auto l = message(c->s, "REGISTRY: ", "; running alone, trying again.");
    ASSERT_TRUE(l);
    EXPECT_EQ(l->rfind("REGISTRY: cannot reach " + r.where() + " (", 0), 0u) << *l;
    EXPECT_NE(l->find("); running alone, trying again."), std::string::npos) << *l;
    EXPECT_EQ(c->names(), (std::set<std::string>{"North", "South", "East"}));
    EXPECT_EQ(c->s.stop(), 0);
    for (auto *n : t.all()) EXPECT_EQ(n->s.stop(), 0);
}

// Redis with a password: the servers read it from a file and join; the
// password shows nowhere (console, command line, environment); an ACL user
// limited to the cluster's keys and channel will do; a wrong password keeps
// a server alone.
TEST(cluster, PasswordFromAFileStaysSecret) {
    NEED_REDIS();
    const std::string pw = "Pw-9f3c1a-never-shown";
    redis r(pw);
    auto env = cluster_env(r);
    env["VXDIRSRV_REDIS_PASSWORD_FILE"] = "redis.pw";
    // A with process logging: its console log, trace log and status file too.
    node a({.letters = "vl", .files = {{"redis.pw", pw + "\n"}}, .env = env});
    node b({.letters = "v", .files = {{"redis.pw", pw + "\n"}}, .env = env});
    for (auto *n : {&a, &b}) ASSERT_TRUE(n->s.expect_lines({joined_line(r, 0, 0)}, 5000ms));
    udp zs("127.0.0.54");
    ASSERT_TRUE(post_ok(a.s, zs, {.name = "Secretive", .password = "z"}));
    EXPECT_TRUE(eventually([&] { return b.lists("Secretive"); }));
    for (auto *n : {&a, &b}) {
        std::string cmdline = slurp("/proc/" + std::to_string(n->s.pid()) + "/cmdline");
        std::string environ_ = slurp("/proc/" + std::to_string(n->s.pid()) + "/environ");
        ASSERT_FALSE(environ_.empty());
        EXPECT_EQ(cmdline.find(pw), std::string::npos);
        EXPECT_EQ(environ_.find(pw), std::string::npos);
        EXPECT_NE(environ_.find("VXDIRSRV_REDIS_PASSWORD_FILE=redis.pw"), std::string::npos);
    }

    // An ACL user that may touch only c1's keys and channel.
    auto acl = r.cmd({"ACL", "SETUSER", "vx", "on", ">user-pw-77", "resetkeys", "~vxdirsrv:{c1}:*", "resetchannels",
                      "&vxdirsrv:{c1}:*", "+@all", "-@dangerous", "+info"});
    ASSERT_TRUE(acl.ok()) << acl.str;
    auto uenv = env;
    uenv["VXDIRSRV_REDIS_USER"] = "vx";
    node u({.letters = "v", .files = {{"redis.pw", "user-pw-77\n"}}, .env = uenv});
    ASSERT_TRUE(u.s.expect_lines({joined_line(r, 1, 0)}, 5000ms));
    EXPECT_TRUE(u.lists("Secretive"));
    ASSERT_TRUE(post_ok(u.s, zs, {.name = "Through ACL", .password = "z"}));
    EXPECT_TRUE(eventually([&] { return a.lists("Through ACL"); }));

    // A wrong password: the server says it cannot reach Redis and runs alone.
    node w({.letters = "v", .files = {{"redis.pw", "wrong\n"}}, .env = env});
    auto l = message(w.s, "REGISTRY: ", "; running alone, trying again.");
    ASSERT_TRUE(l);
    EXPECT_EQ(l->rfind("REGISTRY: cannot reach " + r.where() + " (", 0), 0u) << *l;
    EXPECT_EQ(l->find(" <unfinished>"), std::string::npos) << *l;
    ASSERT_TRUE(post_ok(w.s, zs, {.name = "Lonely", .password = "z"}));
    EXPECT_TRUE(w.lists("Lonely"));
    EXPECT_FALSE(a.lists("Lonely"));

    for (auto *n : {&a, &b, &u, &w}) {
        EXPECT_EQ(n->s.stop(), 0);
        int files = 0;
        for (auto &e : fs::recursive_directory_iterator(n->s.dir())) {
            if (!e.is_regular_file() || e.path().filename() == "redis.pw") continue;
            ++files;
            EXPECT_EQ(slurp(e.path()).find(pw), std::string::npos) << e.path();
        }
        if (n == &a) {
            EXPECT_GE(files, 2) << "no logs written";
        }
        EXPECT_EQ(n->s.out_raw().find(pw), std::string::npos);
        EXPECT_EQ(n->s.err_raw().find(pw), std::string::npos);
        EXPECT_EQ(n->s.out_raw().find("user-pw-77"), std::string::npos);
    }
}

// A server reaches Redis through its Unix socket as well, in one cluster
// with servers that use TCP; a Redis database number keeps clusters apart.
TEST(cluster, UnixSocketAndDatabaseNumber) {
    NEED_REDIS();
    redis r;
    node tcp({.letters = "v", .env = cluster_env(r)});
    node unix_({.letters = "v", .env = {{"VXDIRSRV_REDIS", "unix:" + r.socket_path().string()}, {"VXDIRSRV_CLUSTER", "c1"}}});
    ASSERT_TRUE(unix_.s.expect_lines({"REGISTRY: joined cluster c1 at unix:" + r.socket_path().string() + ": 0 zones, 0 locks."}, 5000ms));
    udp zs("127.0.0.55");
    ASSERT_TRUE(post_ok(unix_.s, zs, {.name = "Via socket", .password = "s"}));
    EXPECT_TRUE(eventually([&] { return tcp.lists("Via socket"); }));

    // The same cluster name in database 3 is another registry.
    node db3({.letters = "v", .env = {{"VXDIRSRV_REDIS", r.where() + "/3"}, {"VXDIRSRV_CLUSTER", "c1"}}});
    ASSERT_TRUE(db3.s.expect_lines({"REGISTRY: joined cluster c1 at " + r.where() + "/3: 0 zones, 0 locks."}, 5000ms));
    EXPECT_FALSE(db3.lists("Via socket"));
    ASSERT_TRUE(post_ok(db3.s, zs, {.name = "In three", .password = "s"}));
    auto c = r.conn();
    ASSERT_TRUE(c->cmd({"SELECT", "3"}).ok());
    EXPECT_TRUE(eventually([&] { return c->cmd({"HEXISTS", "vxdirsrv:{c1}:zones", "In three"}).num == 1; }));
    usleep(200000);
    EXPECT_FALSE(tcp.lists("In three"));
    for (auto *n : {&tcp, &unix_, &db3}) EXPECT_EQ(n->s.stop(), 0);
}

// The settings: a bad address or cluster name, or a cluster name missing,
// ends the start with code 2 and a line on stderr; good ones start.
TEST(cluster, BadSettingsStopTheStart) {
    NEED_REDIS();
    redis r;
    struct row {
        std::map<std::string, std::string> env;
        bool good;
    };
    const std::string p = std::to_string(r.port);
    const row rows[] = {
        {{{"VXDIRSRV_REDIS", "127.0.0.1:" + p}, {"VXDIRSRV_CLUSTER", "c1"}}, true},
        {{{"VXDIRSRV_REDIS", "127.0.0.1:" + p + "/0"}, {"VXDIRSRV_CLUSTER", "A-b_c.9"}}, true},
        {{{"VXDIRSRV_REDIS", "127.0.0.1:" + p + "/15"}, {"VXDIRSRV_CLUSTER", std::string(64, 'x')}}, true},
        {{{"VXDIRSRV_REDIS", "unix:" + r.socket_path().string()}, {"VXDIRSRV_CLUSTER", "c"}}, true},
        {{{"VXDIRSRV_REDIS", "127.0.0.1:" + p}}, false},
        {{{"VXDIRSRV_REDIS", "127.0.0.1:" + p}, {"VXDIRSRV_CLUSTER", ""}}, false},
        {{{"VXDIRSRV_REDIS", "127.0.0.1:" + p}, {"VXDIRSRV_CLUSTER", std::string(65, 'x')}}, false},
        {{{"VXDIRSRV_REDIS", "127.0.0.1:" + p}, {"VXDIRSRV_CLUSTER", "two words"}}, false},
        {{{"VXDIRSRV_REDIS", "127.0.0.1:" + p}, {"VXDIRSRV_CLUSTER", "a}b"}}, false},
        {{{"VXDIRSRV_REDIS", "127.0.0.1:" + p}, {"VXDIRSRV_CLUSTER", "a/b"}}, false},
        {{{"VXDIRSRV_REDIS", "127.0.0.1:" + p}, {"VXDIRSRV_CLUSTER", "a:b"}}, false},
        {{{"VXDIRSRV_REDIS", "127.0.0.1:" + p}, {"VXDIRSRV_CLUSTER", "caf\xc3\xa9"}}, false},
        {{{"VXDIRSRV_REDIS", "localhost:" + p}, {"VXDIRSRV_CLUSTER", "c1"}}, false},
        {{{"VXDIRSRV_REDIS", "127.0.0.1"}, {"VXDIRSRV_CLUSTER", "c1"}}, false},
        {{{"VXDIRSRV_REDIS", "127.0.0.1:"}, {"VXDIRSRV_CLUSTER", "c1"}}, false},
        {{{"VXDIRSRV_REDIS", "127.0.0.1:0"}, {"VXDIRSRV_CLUSTER", "c1"}}, false},
        {{{"VXDIRSRV_REDIS", "127.0.0.1:65536"}, {"VXDIRSRV_CLUSTER", "c1"}}, false},
        {{{"VXDIRSRV_REDIS", "127.0.0.1:" + p + "x"}, {"VXDIRSRV_CLUSTER", "c1"}}, false},
        {{{"VXDIRSRV_REDIS", "127.0.0.1:" + p + "/"}, {"VXDIRSRV_CLUSTER", "c1"}}, false},
        {{{"VXDIRSRV_REDIS", "127.0.0.1:" + p + "/x"}, {"VXDIRSRV_CLUSTER", "c1"}}, false},
        {{{"VXDIRSRV_REDIS", "127.0.0.1:" + p + "/-1"}, {"VXDIRSRV_CLUSTER", "c1"}}, false},
        {{{"VXDIRSRV_REDIS", "256.0.0.1:" + p}, {"VXDIRSRV_CLUSTER", "c1"}}, false},
        {{{"VXDIRSRV_REDIS", "127.1:" + p}, {"VXDIRSRV_CLUSTER", "c1"}}, false},
        {{{"VXDIRSRV_REDIS", "[::1]:" + p}, {"VXDIRSRV_CLUSTER", "c1"}}, false},
        {{{"VXDIRSRV_REDIS", "redis://127.0.0.1:" + p}, {"VXDIRSRV_CLUSTER", "c1"}}, false},
        {{{"VXDIRSRV_REDIS", "unix:"}, {"VXDIRSRV_CLUSTER", "c1"}}, false},
        {{{"VXDIRSRV_REDIS", " 127.0.0.1:" + p}, {"VXDIRSRV_CLUSTER", "c1"}}, false},
    };
    for (const auto &w : rows) {
        std::string label;
        for (auto &[k, v] : w.env) label += k + "=[" + v + "] ";
        SCOPED_TRACE(label);
        server s({.letters = "v", .env = w.env, .wait_ready = w.good});
        if (w.good) {
            EXPECT_TRUE(s.wait_line("REGISTRY: joined cluster ", 5000ms));
            EXPECT_EQ(s.stop(), 0);
        } else {
            EXPECT_TRUE(eventually([&] { return !s.running(); }, 5000ms)) << "it started";
            EXPECT_EQ(s.stop(), 2);
            EXPECT_EQ(s.err_raw().rfind("vxdirsrv: ", 0), 0u) << s.err_raw();
        }
    }
    // A password file that cannot be read is a bad setting as well.
    server s({.letters = "v", .env = {{"VXDIRSRV_REDIS", r.where()}, {"VXDIRSRV_CLUSTER", "c1"}, {"VXDIRSRV_REDIS_PASSWORD_FILE", "missing.pw"}}, .wait_ready = false});
    EXPECT_TRUE(eventually([&] { return !s.running(); }, 5000ms)) << "it started";
    EXPECT_EQ(s.stop(), 2);
    EXPECT_EQ(s.err_raw().rfind("vxdirsrv: ", 0), 0u) << s.err_raw();
}
