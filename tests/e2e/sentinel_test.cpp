// The shared registry behind Redis Sentinel, end to end: a primary, one
// replica and three Sentinels of the test's own on loopback, three real
// servers that find the primary through the Sentinels. The primary killed
// (with a Sentinel hung), or a failover asked of a Sentinel: every server
// moves to the new primary, keeps sharing, and what it held is in the new
// primary; promoted without the primary's last writes, the registry is
// rebuilt from the servers. A Sentinel that names a replica is not believed; hung Sentinels
// hold up the start a few seconds at most; passwords on both sides; bad
// Sentinel settings stop the start.
#include <sys/prctl.h>

#include "checker.h"

using namespace e2e;

namespace {

constexpr const char *sentinel_bin = "/usr/bin/redis-sentinel";

#define NEED_SENTINEL()                                                                                                \
    do {                                                                                                               \
        if (!redis_installed()) GTEST_SKIP() << redis_server_bin << " is not installed (Debian package redis-server)"; \
        if (access(sentinel_bin, X_OK) != 0)                                                                           \
            GTEST_SKIP() << sentinel_bin << " is not installed (Debian package redis-sentinel)";                        \
    } while (0)

// One redis-sentinel watching primary "m" at port primary, quorum 2, quick
// to call it down; its configuration (which it rewrites) in a scratch
// directory. The destructor kills and reaps it.
class sentinel {
  public:
    // extra: more lines for its configuration (passwords); at: its port,
    // else a spare one.
    explicit sentinel(uint16_t primary, const std::string &extra = "", uint16_t at = 0) {
        char t[] = "/tmp/vx-sentinel.XXXXXX";
        if (!mkdtemp(t)) throw std::runtime_error("mkdtemp");
        dir_ = t;
        for (int tries = 0; tries < 5 && pid_ < 0; ++tries) {
            port = at ? at : spare_tcp_port();
            {
                std::ofstream f(dir_ / "sentinel.conf");
                f << "port " << port << "\nbind 127.0.0.1\ndaemonize no\ndir " << dir_.string() << "\nlogfile "
                  << (dir_ / "sentinel.log").string() << "\nsentinel monitor m 127.0.0.1 " << primary
                  << " 2\nsentinel down-after-milliseconds m 1000\nsentinel failover-timeout m 4000\n" << extra;
            }
            start();
        }
        if (pid_ < 0) ADD_FAILURE() << "redis-sentinel did not start; its log:\n" << slurp(dir_ / "sentinel.log");
    }
    sentinel(const sentinel &) = delete;
    sentinel &operator=(const sentinel &) = delete;
    ~sentinel() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (::testing::Test::HasFailure())
            fprintf(stderr, "[e2e] sentinel scratch kept: %s\n", dir_.c_str());
        else
            fs::remove_all(dir_);
    }

    uint16_t port = 0;
    pid_t pid() const { return pid_; }
    std::string where() const { return "127.0.0.1:" + std::to_string(port); }
    resp cmd(const std::vector<std::string> &words) {
        redis_conn c(port);
        if (!password.empty()) c.cmd({"AUTH", password});
        return c.cmd(words);
    }
    std::string password; // what cmd signs in with

    // A field of SENTINEL MASTER m ("num-slaves", "ip", "port"...); "" when unknown.
    std::string master_field(const std::string &name) {
        auto r = cmd({"SENTINEL", "MASTER", "m"});
        for (size_t i = 0; i + 1 < r.items.size(); i += 2)
            if (r.items[i].str == name) return r.items[i + 1].str;
        return "";
    }

  private:
    fs::path dir_;
    pid_t pid_ = -1;

    void start() {
        std::string conf = (dir_ / "sentinel.conf").string();
        pid_t c = fork();
        if (c < 0) return;
        if (c == 0) {
            int nul = open("/dev/null", O_RDWR);
            dup2(nul, 0);
            dup2(nul, 1);
            execl(sentinel_bin, sentinel_bin, conf.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        pid_ = c;
        auto end = clk::now() + 10s;
        while (clk::now() < end) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            // Any answer will do: with a password it is NOAUTH.
            if (redis_conn(port, 500ms).cmd({"PING"}).type != 0) return;
            usleep(20000);
        }
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
};

// A Sentinel of the test's own that names whatever it is told as the
// primary of every name, and hangs up on any other question: a child
// process, killed and reaped by the destructor (and ended with the test).
class false_sentinel {
  public:
    explicit false_sentinel(uint16_t named) {
        int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (l < 0 || bind(l, reinterpret_cast<sockaddr *>(&a), n) != 0 || listen(l, 16) != 0 ||
            getsockname(l, reinterpret_cast<sockaddr *>(&a), &n) != 0)
            throw std::runtime_error("listen");
        port = ntohs(a.sin_port);
        std::string p = std::to_string(named);
        std::string answer = "*2\r\n$9\r\n127.0.0.1\r\n$" + std::to_string(p.size()) + "\r\n" + p + "\r\n";
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            alarm(120);
            for (;;) {
                int c = accept(l, nullptr, nullptr);
                if (c < 0) continue;
                pollfd q{c, POLLIN, 0};
                std::string got;
                char b[512];
                ssize_t k;
                while (got.find("get-master-addr-by-name") == std::string::npos &&
                       got.find("SUBSCRIBE") == std::string::npos && poll(&q, 1, 1000) == 1 &&
                       (k = read(c, b, sizeof b)) > 0)
                    got.append(b, size_t(k));
                // One answer per connection, as the servers ask; whatever
                // else it was asked (SUBSCRIBE), it lets go.
                if (got.find("get-master-addr-by-name") != std::string::npos &&
                    write(c, answer.data(), answer.size()) == ssize_t(answer.size()))
                    while (poll(&q, 1, 1000) == 1 && read(c, b, sizeof b) > 0) {
                    }
                close(c);
            }
        }
        close(l);
    }
    false_sentinel(const false_sentinel &) = delete;
    false_sentinel &operator=(const false_sentinel &) = delete;
    ~false_sentinel() {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    uint16_t port = 0;
    std::string where() const { return "127.0.0.1:" + std::to_string(port); }

  private:
    pid_t pid_ = -1;
};

// The names a server lists; {"<no list>"} when no list came.
std::set<std::string> names(server &s, udp &client) {
    while (client.recv(0ms)) {
    }
    auto f = fetch_list(client, s.port.client, 0, {.bound = 5000ms});
    client.send(s.port.client, disconnect());
    auto l = f.complete ? parse_list(f.file) : std::nullopt;
    if (!l) return {"<no list>"};
    std::set<std::string> v;
    for (auto &e : *l) v.insert(e.name);
    return v;
}

// A primary, its replica, three Sentinels that know both and each other,
// and three servers of cluster c1 that found the primary through them.
struct rig {
    redis primary, replica;
    std::vector<std::unique_ptr<sentinel>> sentinels;
    std::vector<std::unique_ptr<server>> servers;
    udp client{fresh_host()};

    std::string sentinel_list() {
        std::string l;
        for (auto &s : sentinels) l += (l.empty() ? "" : ",") + s->where();
        return l;
    }

    // Whether the replica follows the primary and every Sentinel sees it
    // and the two other Sentinels, within the bound.
    bool settled(ms bound) {
        return eventually(
            [&] {
                for (auto &s : sentinels)
                    if (s->master_field("num-slaves") != "1" || s->master_field("num-other-sentinels") != "2") return false;
                auto info = replica.cmd({"INFO", "replication"});
                return info.str.find("master_link_status:up") != std::string::npos;
            },
            bound, 100ms);
    }

    void start() {
        ASSERT_TRUE(replica.cmd({"REPLICAOF", "127.0.0.1", std::to_string(primary.port)}).ok());
        for (int i = 0; i < 3; ++i) sentinels.push_back(std::make_unique<sentinel>(primary.port));
        ASSERT_TRUE(settled(30000ms)) << "the Sentinels did not find the replica and each other";
        std::map<std::string, std::string> env{
            {"VXDIRSRV_REDIS_SENTINELS", sentinel_list()}, {"VXDIRSRV_REDIS_MASTER", "m"}, {"VXDIRSRV_CLUSTER", "c1"}};
        for (int i = 0; i < 3; ++i) {
            servers.push_back(std::make_unique<server>(options{.letters = "v", .env = env}));
            EXPECT_TRUE(servers.back()->expect_lines(
                {"REGISTRY: sentinel m: the primary is " + primary.where() + ".",
                 "REGISTRY: joined cluster c1 at sentinel m: 0 zones, 0 locks."},
                8000ms))
                << "server " << i;
        }
    }

    ::testing::AssertionResult all_list(const std::set<std::string> &want, ms bound = 5000ms) {
        std::vector<std::set<std::string>> seen;
        bool ok = eventually(
            [&] {
                seen.clear();
                for (auto &s : servers) seen.push_back(names(*s, client));
                for (auto &v : seen)
                    if (v != want) return false;
                return true;
            },
            bound, 50ms);
        if (ok) return ::testing::AssertionSuccess();
        auto f = ::testing::AssertionFailure() << "not every server lists what it should:";
        for (size_t i = 0; i < seen.size(); ++i) {
            f << "\n server " << i << ":";
            for (auto &z : seen[i]) f << " [" << z << "]";
        }
        return f;
    }
};

// The field names of one of c1's hashes at r, sorted.
std::vector<std::string> hkeys(redis &r, const std::string &key) { return r.hkeys("c1", key); }

// Both ways of losing the primary: it dies, or the operator moves it.
void failover(bool kill_primary) {
    rig g;
    g.start();
    if (::testing::Test::HasFatalFailure()) return;
    udp zs("127.0.0.60");
    ASSERT_TRUE(post_ok(*g.servers[0], zs, {.name = "Before", .password = "b"}));
    g.servers[1]->type("lock Held pw");
    ASSERT_TRUE(g.servers[1]->expect_lines({"Name set locked!"}));
    ASSERT_TRUE(g.all_list({"Before"}));
    EXPECT_TRUE(eventually([&] { return hkeys(g.primary, "locks") == std::vector<std::string>{"Held "}; }));
    for (size_t i : {0, 2}) {
        zs.send(g.servers[i]->port.zone, zone_post{.name = "Held " + std::to_string(i), .password = "no"}.build());
        EXPECT_TRUE(g.servers[i]->expect_lines({"ZONE DENIED:", "Held " + std::to_string(i)})) << "server " << i;
    }

    if (kill_primary) {
        // The Sentinel every server asks first and listens to hangs as
        // well: the two others still agree, and the servers ask past it.
        ASSERT_EQ(kill(g.sentinels[0]->pid(), SIGSTOP), 0);
        g.primary.kill();
    } else {
        auto r = g.sentinels[0]->cmd({"SENTINEL", "FAILOVER", "m"});
        ASSERT_TRUE(r.ok()) << r.str;
    }
    // Every server finds the replica promoted and syncs with it; asked for a
    // failover, the old primary lives on, and the servers leave it when a
    // Sentinel says the primary moved.
    if (!kill_primary)
        for (size_t i = 0; i < g.servers.size(); ++i) {
            auto l = g.servers[i]->wait_line("REGISTRY: lost sentinel m (", 30000ms);
            EXPECT_EQ(l.value_or("<no line>"), "REGISTRY: lost sentinel m (the primary moved); running alone, trying again.")
                << "server " << i;
        }
    const std::string moved = "REGISTRY: sentinel m: the primary is " + g.replica.where() + ".";
    for (size_t i = 0; i < g.servers.size(); ++i) {
        EXPECT_TRUE(g.servers[i]->wait_line(moved, 30000ms)) << "server " << i;
        EXPECT_TRUE(g.servers[i]->wait_line("REGISTRY: back at sentinel m: ", 10000ms)) << "server " << i;
    }
    EXPECT_EQ(g.replica.cmd({"ROLE"}).items.at(0).str, "master");

    // Sharing goes on through the new primary, which holds everything.
    ASSERT_TRUE(post_ok(*g.servers[2], zs, {.name = "After", .password = "a"}));
    EXPECT_TRUE(g.all_list({"Before", "After"}));
    EXPECT_EQ(hkeys(g.replica, "zones"), (std::vector<std::string>{"After", "Before"}));
    EXPECT_EQ(hkeys(g.replica, "locks"), (std::vector<std::string>{"Held "}));
    zs.send(g.servers[0]->port.zone, zone_post{.name = "Held x", .password = "no"}.build());
    EXPECT_TRUE(g.servers[0]->expect_lines({"ZONE DENIED:", "Held x"}));
    // One outage each: a server that found the new primary stays with it
    // when the Sentinels' news of the move comes after.
    for (size_t i = 0; i < g.servers.size(); ++i) {
        auto l = g.servers[i]->lines();
        EXPECT_EQ(std::count_if(l.begin(), l.end(), [](auto &x) { return x.rfind("REGISTRY: lost ", 0) == 0; }), 1)
            << "server " << i;
    }
    for (auto &s : g.servers) EXPECT_EQ(s->stop(), 0);
}

} // namespace

// A Sentinel that names a replica is not believed: ROLE says it is none,
// and the next Sentinel is asked; with only that Sentinel a server runs
// alone and writes nothing to the replica.
TEST(sentinel, ReplicaNamedAsPrimaryIsNotTaken) {
    NEED_SENTINEL();
    redis primary, replica;
    ASSERT_TRUE(replica.cmd({"REPLICAOF", "127.0.0.1", std::to_string(primary.port)}).ok());
    sentinel real(primary.port);
    false_sentinel liar(replica.port);
    ASSERT_TRUE(eventually([&] { return real.master_field("port") == std::to_string(primary.port); }, 10000ms));
    auto env = [&](const std::string &list) {
        return std::map<std::string, std::string>{
            {"VXDIRSRV_REDIS_SENTINELS", list}, {"VXDIRSRV_REDIS_MASTER", "m"}, {"VXDIRSRV_CLUSTER", "c1"}};
    };
    server both({.letters = "v", .env = env(liar.where() + "," + real.where())});
    EXPECT_TRUE(both.expect_lines({"REGISTRY: sentinel m: the primary is " + primary.where() + ".",
                                   "REGISTRY: joined cluster c1 at sentinel m: 0 zones, 0 locks."},
                                  8000ms));
    server alone({.letters = "v", .env = env(liar.where())});
    auto l = alone.wait_line("REGISTRY: ", 8000ms);
    EXPECT_EQ(l.value_or("<no line>"), "REGISTRY: cannot reach sentinel m (" + replica.where() +
                                           " is a slave, not the primary); running alone, trying again.");
    udp zs("127.0.0.61"), client(fresh_host());
    ASSERT_TRUE(post_ok(alone, zs, {.name = "Alone", .password = "a"}));
    // Its tries from the loop fare no better, and between them it sleeps.
    const long hz = sysconf(_SC_CLK_TCK);
    long t0 = cpu_ticks(alone.pid());
    usleep(3000000);
    long t1 = cpu_ticks(alone.pid());
    ASSERT_GE(t0, 0);
    EXPECT_LT(t1 - t0, hz / 5) << "CPU time in 3 s of searches, in ticks of 1/" << hz << " s";
    EXPECT_FALSE(alone.has_line_since(0, "REGISTRY: sentinel m: the primary is"));
    EXPECT_FALSE(alone.has_line_since(0, "REGISTRY: joined"));
    EXPECT_FALSE(alone.has_line_since(0, "REGISTRY: back"));
    EXPECT_EQ(replica.hlen("c1", "zones"), 0);
    EXPECT_EQ(names(both, client), std::set<std::string>{});
    EXPECT_EQ(alone.stop(), 0);
    EXPECT_EQ(both.stop(), 0);
}

// The primary is killed, and one Sentinel hangs: the two others agree the
// primary is down and promote the replica; every server reconnects to it.
TEST(sentinel, PrimaryKilledServersFollowTheNewPrimary) {
    NEED_SENTINEL();
    failover(true);
}

// A failover asked of a Sentinel: the old primary lives on as a replica,
// and no server stays with it.
TEST(sentinel, FailoverAskedServersFollowTheNewPrimary) {
    NEED_SENTINEL();
    failover(false);
}

// The primary dies with writes its replica never got (an unlock, a post):
// the Sentinels promote the replica, which holds the lock again and lacks
// the zone; the servers, whose counter is past the replica's, rebuild the
// registry from their own tables. The checker finds everything as the
// acknowledged operations call for: the unlock holds, the post is kept.
TEST(sentinel, FailoverToAReplicaWithoutTheLastWrites) {
    NEED_SENTINEL();
    redis primary, replica;
    ASSERT_TRUE(replica.cmd({"REPLICAOF", "127.0.0.1", std::to_string(primary.port)}).ok());
    std::vector<std::unique_ptr<sentinel>> sentinels;
    for (int i = 0; i < 3; ++i) sentinels.push_back(std::make_unique<sentinel>(primary.port));
    ASSERT_TRUE(eventually(
        [&] {
            for (auto &s : sentinels)
                if (s->master_field("num-slaves") != "1" || s->master_field("num-other-sentinels") != "2") return false;
            return replica.cmd({"INFO", "replication"}).str.find("master_link_status:up") != std::string::npos;
        },
        30000ms, 100ms))
        << "the Sentinels did not find the replica and each other";
    std::string list;
    for (auto &s : sentinels) list += (list.empty() ? "" : ",") + s->where();
    std::vector<std::unique_ptr<peer>> n;
    for (int i = 0; i < 3; ++i) {
        n.push_back(std::make_unique<peer>(options{
            .letters = "v",
            .env = {{"VXDIRSRV_REDIS_SENTINELS", list}, {"VXDIRSRV_REDIS_MASTER", "m"}, {"VXDIRSRV_CLUSTER", "c1"}}}));
        ASSERT_TRUE(n.back()->s.wait_line("REGISTRY: joined cluster c1 at sentinel m: ", 8000ms)) << "server " << i;
    }
    checker ck(primary, "c1", {n[0].get(), n[1].get(), n[2].get()});
    for (size_t i = 0; i < 3; ++i)
        for (const char *l : {"REGISTRY: sentinel m: the primary is ", "REGISTRY: lost sentinel m (",
                              "REGISTRY: back at sentinel m: "})
            ck.allow(i, l);
    udp z1("127.0.0.62"), z2("127.0.0.63");
    ASSERT_TRUE(ck.lock(0, "foo", "pw1"));
    ASSERT_TRUE(ck.post(1, z1, {.name = "Alpha", .password = "a"}));
    ASSERT_EQ(ck.verdict(), "") << "before the failover";
    ASSERT_TRUE(eventually([&] { return replica.hlen("c1", "locks") == 1 && replica.hlen("c1", "zones") == 1; }))
        << "the replica did not get the first writes";

    // The replica hears nothing more; the primary takes an unlock and a
    // post, then dies with them.
    ASSERT_EQ(kill(replica.pid(), SIGSTOP), 0);
    struct go_on {
        pid_t p;
        ~go_on() { kill(p, SIGCONT); }
    } replica_goes_on{replica.pid()};
    // The replication stream goes on into the stopped replica's socket
    // buffer: 64 MiB of another key fill it first, so what follows stays
    // in the primary's buffer and dies with it.
    ASSERT_TRUE(primary.cmd({"SET", "filler", std::string(64 << 20, 'x')}).ok());
    ASSERT_TRUE(ck.unlock(2, "foo"));
    ASSERT_TRUE(ck.post(0, z2, {.name = "Beta", .password = "b"}));
    ASSERT_TRUE(eventually([&] { return primary.hlen("c1", "locks") == 0 && primary.hlen("c1", "zones") == 2; }));
    primary.kill();
    ASSERT_EQ(kill(replica.pid(), SIGCONT), 0);
    const std::string moved = "REGISTRY: sentinel m: the primary is " + replica.where() + ".";
    for (size_t i = 0; i < n.size(); ++i) {
        EXPECT_TRUE(n[i]->s.wait_line(moved, 40000ms)) << "server " << i;
        EXPECT_TRUE(n[i]->s.wait_line("REGISTRY: back at sentinel m: ", 15000ms)) << "server " << i;
    }
    ck.registry(replica);
    EXPECT_EQ(ck.verdict(10000ms), "") << "after the failover";
    EXPECT_EQ(replica.hkeys("c1", "locks"), std::vector<std::string>{}) << "the lost unlock holds";
    EXPECT_EQ(replica.hkeys("c1", "zones"), (std::vector<std::string>{"Alpha", "Beta"})) << "the lost post is kept";
    // Sharing goes on.
    ASSERT_TRUE(ck.lock(1, "bar", "pw2"));
    EXPECT_EQ(ck.verdict(), "") << "after a lock on the new primary";
    for (auto &p : n) EXPECT_EQ(p->s.stop(), 0);
}

// Passwords on both sides: the data nodes' from VXDIRSRV_REDIS_PASSWORD_FILE,
// the Sentinels' own from VXDIRSRV_SENTINEL_PASSWORD_FILE, at start-up and
// from the loop; a wrong Sentinel password keeps a server alone, and
// neither password shows on the console.
TEST(sentinel, PasswordsForTheDataNodesAndTheSentinels) {
    NEED_SENTINEL();
    const std::string pw = "Data-pw-5d1e", spw = "Sentinel-pw-77c2";
    redis primary(pw);
    sentinel s1(primary.port, "requirepass " + spw + "\nsentinel auth-pass m " + pw + "\n");
    s1.password = spw;
    ASSERT_TRUE(eventually([&] { return s1.master_field("flags") == "master"; }, 10000ms)) << s1.master_field("flags");
    std::map<std::string, std::string> env{{"VXDIRSRV_REDIS_SENTINELS", s1.where()},
                                           {"VXDIRSRV_REDIS_MASTER", "m"},
                                           {"VXDIRSRV_CLUSTER", "c1"},
                                           {"VXDIRSRV_REDIS_PASSWORD_FILE", "redis.pw"},
                                           {"VXDIRSRV_SENTINEL_PASSWORD_FILE", "sentinel.pw"}};
    server a({.letters = "v", .files = {{"redis.pw", pw + "\n"}, {"sentinel.pw", spw + "\n"}}, .env = env});
    ASSERT_TRUE(a.expect_lines({"REGISTRY: sentinel m: the primary is " + primary.where() + ".",
                                "REGISTRY: joined cluster c1 at sentinel m: 0 zones, 0 locks."},
                               8000ms));
    udp zs("127.0.0.62");
    ASSERT_TRUE(post_ok(a, zs, {.name = "Guarded", .password = "g"}));
    // Stored through the connection the loop opened after its own search.
    EXPECT_TRUE(eventually([&] { return primary.hlen("c1", "zones") == 1; }));
    ASSERT_TRUE(a.sync());
    EXPECT_FALSE(a.has_line_since(0, "REGISTRY: lost"));

    server wrong({.letters = "v", .files = {{"redis.pw", pw + "\n"}, {"sentinel.pw", "not-it\n"}}, .env = env});
    auto l = wrong.wait_line("REGISTRY: ", 8000ms);
    EXPECT_EQ(l.value_or("<no line>").rfind("REGISTRY: cannot reach sentinel m (Sentinel " + s1.where() + ": ", 0), 0u)
        << l.value_or("");
    for (auto *s : {&a, &wrong}) {
        EXPECT_EQ(s->stop(), 0);
        EXPECT_EQ(s->out_raw().find(pw), std::string::npos);
        EXPECT_EQ(s->out_raw().find(spw), std::string::npos);
        EXPECT_EQ(s->err_raw().find(spw), std::string::npos);
    }
}

// A server started while no Sentinel answers runs alone, and joins once the
// Sentinels and the primary are there.
TEST(sentinel, ServerStartedBeforeTheSentinelsJoinsLater) {
    NEED_SENTINEL();
    const uint16_t sport = spare_tcp_port();
    server a({.letters = "v",
              .env = {{"VXDIRSRV_REDIS_SENTINELS", "127.0.0.1:" + std::to_string(sport)},
                      {"VXDIRSRV_REDIS_MASTER", "m"},
                      {"VXDIRSRV_CLUSTER", "c1"}}});
    auto l = a.wait_line("REGISTRY: ", 5000ms);
    EXPECT_EQ(l.value_or("<no line>").rfind("REGISTRY: cannot reach sentinel m (Sentinel 127.0.0.1:" + std::to_string(sport), 0),
              0u)
        << l.value_or("");
    udp zs("127.0.0.63");
    ASSERT_TRUE(post_ok(a, zs, {.name = "Early", .password = "e"}));
    redis primary;
    sentinel s1(primary.port, "", sport);
    ASSERT_EQ(s1.port, sport);
    EXPECT_TRUE(a.expect_lines({"REGISTRY: sentinel m: the primary is " + primary.where() + ".",
                                "REGISTRY: joined cluster c1 at sentinel m: 1 zones, 0 locks."},
                               15000ms));
    EXPECT_TRUE(eventually([&] { return primary.hkeys("c1", "zones") == std::vector<std::string>{"Early"}; }));
    EXPECT_EQ(a.stop(), 0);
}

// Sentinels that accept and never answer hold up the start a few seconds
// at most: each gets half a second, and after four seconds no more are
// asked (sixteen would take eight).
TEST(sentinel, HungSentinelsHoldUpTheStartAFewSecondsAtMost) {
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(l, 0);
    struct closer {
        int fd;
        ~closer() { close(fd); }
    } keep{l};
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    // Connections wait in the backlog, never accepted, never answered.
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr *>(&a), n), 0);
    ASSERT_EQ(listen(l, 64), 0);
    ASSERT_EQ(getsockname(l, reinterpret_cast<sockaddr *>(&a), &n), 0);
    std::string one = "127.0.0.1:" + std::to_string(ntohs(a.sin_port)), list = one;
    for (int i = 0; i < 15; ++i) list += "," + one;
    server s({.letters = "v",
              .env = {{"VXDIRSRV_REDIS_SENTINELS", list}, {"VXDIRSRV_REDIS_MASTER", "m"}, {"VXDIRSRV_CLUSTER", "c1"}},
              .wait_ready = false});
    auto line = s.wait_line("REGISTRY: ", 6500ms);
    ASSERT_TRUE(line) << "no registry line within 6.5 s";
    EXPECT_EQ(line->rfind("REGISTRY: cannot reach sentinel m (Sentinel " + one + ": ", 0), 0u) << *line;
    EXPECT_TRUE(s.sync());
    EXPECT_EQ(s.stop(), 0);
}

// The Sentinel settings: both ways set, half a pair, a bad address list or
// master name end the start with code 2 and a line on stderr; good ones start
// (here with no Sentinel to answer: the server runs alone and says so).
TEST(sentinel, BadSettingsStopTheStart) {
    const std::string p = std::to_string(spare_tcp_port());
    const std::string one = "127.0.0.1:" + p;
    std::string seventeen = one;
    for (int i = 0; i < 16; ++i) seventeen += "," + one;
    struct row {
        std::map<std::string, std::string> env;
        bool good;
    };
    const row rows[] = {
        {{{"VXDIRSRV_REDIS_SENTINELS", one}, {"VXDIRSRV_REDIS_MASTER", "m"}, {"VXDIRSRV_CLUSTER", "c1"}}, true},
        {{{"VXDIRSRV_REDIS_SENTINELS", one + "," + one}, {"VXDIRSRV_REDIS_MASTER", "m-1.x/3"}, {"VXDIRSRV_CLUSTER", "c1"}}, true},
        {{{"VXDIRSRV_REDIS", one}, {"VXDIRSRV_REDIS_SENTINELS", one}, {"VXDIRSRV_REDIS_MASTER", "m"}, {"VXDIRSRV_CLUSTER", "c1"}}, false},
        {{{"VXDIRSRV_REDIS", one}, {"VXDIRSRV_REDIS_MASTER", "m"}, {"VXDIRSRV_CLUSTER", "c1"}}, false},
        {{{"VXDIRSRV_REDIS_SENTINELS", one}, {"VXDIRSRV_CLUSTER", "c1"}}, false},
        {{{"VXDIRSRV_REDIS_MASTER", "m"}, {"VXDIRSRV_CLUSTER", "c1"}}, false},
        {{{"VXDIRSRV_REDIS_SENTINELS", one}, {"VXDIRSRV_REDIS_MASTER", ""}, {"VXDIRSRV_CLUSTER", "c1"}}, false},
        {{{"VXDIRSRV_REDIS_SENTINELS", one}, {"VXDIRSRV_REDIS_MASTER", "/2"}, {"VXDIRSRV_CLUSTER", "c1"}}, false},
        {{{"VXDIRSRV_REDIS_SENTINELS", one}, {"VXDIRSRV_REDIS_MASTER", "m/x"}, {"VXDIRSRV_CLUSTER", "c1"}}, false},
        {{{"VXDIRSRV_REDIS_SENTINELS", one}, {"VXDIRSRV_REDIS_MASTER", "two words"}, {"VXDIRSRV_CLUSTER", "c1"}}, false},
        {{{"VXDIRSRV_REDIS_SENTINELS", one}, {"VXDIRSRV_REDIS_MASTER", "m"}}, false},
        {{{"VXDIRSRV_REDIS_SENTINELS", "localhost:" + p}, {"VXDIRSRV_REDIS_MASTER", "m"}, {"VXDIRSRV_CLUSTER", "c1"}}, false},
        {{{"VXDIRSRV_REDIS_SENTINELS", one + ","}, {"VXDIRSRV_REDIS_MASTER", "m"}, {"VXDIRSRV_CLUSTER", "c1"}}, false},
        {{{"VXDIRSRV_REDIS_SENTINELS", one + ";" + one}, {"VXDIRSRV_REDIS_MASTER", "m"}, {"VXDIRSRV_CLUSTER", "c1"}}, false},
        {{{"VXDIRSRV_REDIS_SENTINELS", one + ", " + one}, {"VXDIRSRV_REDIS_MASTER", "m"}, {"VXDIRSRV_CLUSTER", "c1"}}, false},
        {{{"VXDIRSRV_REDIS_SENTINELS", one + "/1"}, {"VXDIRSRV_REDIS_MASTER", "m"}, {"VXDIRSRV_CLUSTER", "c1"}}, false},
        {{{"VXDIRSRV_REDIS_SENTINELS", "127.0.0.1"}, {"VXDIRSRV_REDIS_MASTER", "m"}, {"VXDIRSRV_CLUSTER", "c1"}}, false},
        {{{"VXDIRSRV_REDIS_SENTINELS", seventeen}, {"VXDIRSRV_REDIS_MASTER", "m"}, {"VXDIRSRV_CLUSTER", "c1"}}, false},
        {{{"VXDIRSRV_REDIS", one}, {"VXDIRSRV_CLUSTER", "c1"}, {"VXDIRSRV_SENTINEL_PASSWORD_FILE", "s.pw"}}, false},
        {{{"VXDIRSRV_REDIS_SENTINELS", one}, {"VXDIRSRV_REDIS_MASTER", "m"}, {"VXDIRSRV_CLUSTER", "c1"},
          {"VXDIRSRV_SENTINEL_PASSWORD_FILE", "missing.pw"}}, false},
    };
    for (const auto &w : rows) {
        std::string label;
        for (auto &[k, v] : w.env) label += k + "=[" + v + "] ";
        SCOPED_TRACE(label);
        server s({.letters = "v", .files = {{"s.pw", "pw\n"}}, .env = w.env, .wait_ready = w.good});
        if (w.good) {
            auto l = s.wait_line("REGISTRY: ", 8000ms);
            EXPECT_EQ(l.value_or("<no line>").rfind("REGISTRY: cannot reach sentinel m", 0), 0u) << l.value_or("");
            EXPECT_EQ(s.stop(), 0);
        } else {
            EXPECT_TRUE(eventually([&] { return !s.running(); }, 5000ms)) << "it started";
            EXPECT_EQ(s.stop(), 2);
            EXPECT_EQ(s.err_raw().rfind("vxdirsrv: ", 0), 0u) << s.err_raw();
        }
    }
}
