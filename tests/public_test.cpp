// A public server (VXDIRSRV_PUBLIC=1) in-process: short datagrams on the
// three ports, the bound on a transfer's sends, the slot of a host heard
// once, the bound on transfers, the port of the latest datagram, and the
// settings with their overrides.
#include <filesystem>

#include "server/abuse.h"
#include "server/stats.h"
#include "shell/budget.h"
#include "support.h"

namespace {

using sizes = std::vector<size_t>;

ip_ nth(int i, uint16_t port = 40000) {
    std::string a = "10.9." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250);
    return host(a.c_str(), port);
}

// Every protection of the switch, set as VXDIRSRV_PUBLIC=1 sets them.
void all_on() {
    pub.on = pub.drop_short = pub.evict_once = pub.latest_port = true;
    pub.send_bound = 8;
    pub.max_transfers = 16;
}

} // namespace

class public_server : public server_test {
  protected:
    sizes sizes_since(size_t m) const {
        sizes v;
        for (size_t i = m; i < net.out.size(); ++i) v.push_back(net.out[i].data.size());
        return v;
    }
    size_t zone_files() const {
        size_t n = 0;
        for (auto &e : std::filesystem::directory_iterator(dir))
            if (e.path().filename().string().rfind("ds", 0) == 0) ++n;
        return n;
    }
    // Zones enough for a list of several chunks.
    void fill_zones(int n) {
        for (int i = 0; i < n; ++i) post_zone("Zone" + std::to_string(i), "pw", 0, std::string(300, 'd'), nth(200 + i));
    }
};

// What each port reads of each datagram type, and what it answers at the
// defaults and on a public server. The list is one chunk (no zones), so a
// transfer's first window is five 13-byte chunks.
TEST_F(public_server, MinimumLengthsOnAllThreePorts) {
    struct len_case {
        const char *what;
        int port; // 0 client, 1 zone, 2 control
        bool after_list; // the host has a transfer in progress first
        bytes in;
        sizes plain, pub; // sizes of the datagrams sent back
        int conns_plain, conns_pub;
    };
    const len_case cases[] = {
        {"no type byte", 0, false, {0x5A}, {}, {}, 1, 0},
        {"echo of 5", 0, false, {0x5A, 1, 1, 2, 3}, {6}, {}, 1, 0},
        {"echo of 6", 0, false, {0x5A, 1, 1, 2, 3, 4}, {6}, {6}, 1, 1},
        {"list of 2", 0, false, {0x5A, 3}, {10, 13, 13, 13, 13, 13}, {}, 1, 0},
        {"list of 10", 0, false, {0x5A, 3, 0, 0, 0, 0, 0, 0, 0, 0}, {10, 13, 13, 13, 13, 13}, {}, 1, 0},
        {"list of 11", 0, false, client::list(0), {10, 13, 13, 13, 13, 13}, {10, 13, 13, 13, 13, 13}, 1, 1},
        {"ack of 3", 0, true, {0x5A, 4, 0xff}, {13}, {}, 1, 1},
        {"ack of 4", 0, true, {0x5A, 4, 0xff, 0xff}, {13}, {13}, 1, 1},
        {"disconnect of 2", 0, false, {0x5A, 7}, {}, {}, 0, 0},
        {"unknown type of 2", 0, false, {0x5A, 9}, {}, {}, 1, 1},
        {"handshake of 0", 1, false, {}, {6}, {}, 0, 0},
        {"handshake of 3", 1, false, {1, 2, 3}, {6}, {}, 0, 0},
        {"handshake of 4", 1, false, {1, 2, 3, 4}, {6}, {6}, 0, 0},
        {"handshake of 93", 1, false, bytes(93, 7), {6}, {6}, 0, 0},
        {"version of 0", 2, false, {}, {}, {}, 0, 0},
        {"version of 1", 2, false, {','}, {10}, {10}, 0, 0},
        {"version of 5", 2, false, {',', 1, 2, 3, 4}, {10}, {10}, 0, 0},
    };
    for (bool on : {false, true}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (on ? " (public)" : " (defaults)"));
            tables_reset();
            zonefile_names_reset();
            public_reset();
            if (on) all_on();
            const ip_ h = host("10.0.0.5");
            if (c.after_list) on_client(client::list(0), h);
            size_t m = net.out.size();
            if (c.port == 0) on_client(c.in, h);
            if (c.port == 1) on_zone(c.in, h);
            if (c.port == 2) on_control(c.in, h);
            EXPECT_EQ(sizes_since(m), on ? c.pub : c.plain);
            EXPECT_EQ(ncon, on ? c.conns_pub : c.conns_plain);
        }
    }
}

// Forged acknowledgements of chunk -1 draw one chunk each for ever at the
// defaults; a public transfer ends after the first window and eight times
// its chunk count.
TEST_F(public_server, TransferEndsAfterItsBoundOfSends) {
    struct bound_case {
        int32_t bound;
        size_t chunks_sent; // of 1005 acknowledgements and the first window
        uint64_t abandoned;
    };
    constexpr bound_case cases[] = {{0, 1005, 0}, {8, 13, 1}, {2, 7, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bound);
        tables_reset();
        zonefile_names_reset();
        public_reset();
        const uint64_t before = stats.transfers_abandoned;
        pub.send_bound = c.bound;
        const ip_ h = host("10.0.0.5");
        on_client(client::list(0), h);
        for (int i = 0; i < 1000; ++i) on_client(client::ack(-1), h);
        size_t chunks = 0;
        for (auto &d : net.out) chunks += d.data[1] == 3;
        net.out.clear();
        EXPECT_EQ(chunks, c.chunks_sent);
        EXPECT_EQ(stats.transfers_abandoned - before, c.abandoned);
        EXPECT_EQ(con[0].f.get() >= 0, c.bound == 0);
        EXPECT_EQ(zone_files(), c.bound == 0 ? 1u : 0u);
        // The sweep says how many transfers ended at their bound.
        size_t m = mark();
        test_now += 61;
        kill_timeouts();
        auto l = lines_since(m);
        bool said = std::find(l.begin(), l.end(), "TRANSFERS: 1 ended at their bound of sends.") != l.end();
        EXPECT_EQ(said, c.bound != 0);
        EXPECT_EQ(ncon, 0);
    }
}

// A full table: a new host takes the slot of the least recently heard host
// that sent one datagram only and holds no transfer; hosts heard twice or
// holding a transfer keep theirs, and then the new host is refused.
TEST_F(public_server, FullTableGivesTheSlotOfAHostHeardOnce) {
    struct evict_case {
        const char *what;
        bool evict;
        int twice;     // hosts 0..twice-1 send a second datagram
        int transfers; // hosts twice..twice+transfers-1 ask for the list
        bool served;
        int gone; // the host that went, or -1
    };
    constexpr evict_case cases[] = {
        {"defaults", false, 0, 0, false, -1},
        {"all heard once", true, 0, 0, true, 0},
        {"oldest heard twice", true, 10, 0, true, 10},
        {"all heard twice", true, 65, 0, false, -1},
        {"the rest hold transfers", true, 60, 5, false, -1},
        {"one left", true, 60, 4, true, 64},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        tables_reset();
        zonefile_names_reset();
        public_reset();
        pub.evict_once = c.evict;
        for (int i = 0; i < 65; ++i) {
            test_now += 1;
            on_client(i >= c.twice && i < c.twice + c.transfers ? client::list(0) : client::echo(), nth(i));
        }
        for (int i = 0; i < c.twice; ++i) on_client(client::echo(), nth(i));
        ASSERT_EQ(ncon, 65);
        size_t m = net.out.size();
        on_client(client::echo(0x77), nth(500));
        bool served = net.out.size() > m && net.out.back().data[0] == 0x77;
        EXPECT_EQ(served, c.served);
        EXPECT_EQ(ncon, 65);
        if (c.gone >= 0) {
            EXPECT_EQ(find_ip(nth(c.gone)), -1);
        }
        for (int i = 0; i < 65; ++i)
            if (i != c.gone) {
                EXPECT_GE(find_ip(nth(i)), 0) << i;
            }
        EXPECT_TRUE(index_agrees());
    }
}

// Transfers in progress are bounded apart from the table. A new one takes
// over from the oldest whose host never acknowledged: for a host heard once
// only when that one is two seconds old, for a host heard twice at once;
// never from one that was acknowledged. The files stay within the bound.
TEST_F(public_server, TransfersAreBoundedApartFromConnections) {
    tables_size(1000, 65);
    stats_reset();
    fill_zones(10); // 10 x 379 bytes: 8 chunks
    pub.max_transfers = 3;
    auto holds = [&](int i) { return con[size_t(find_ip(nth(i)))].f.get() >= 0; };
    struct step {
        const char *what;
        int host;
        bytes d;
        time_t wait;
        bool gets; // the host holds a transfer after it
        int gone;  // the host whose transfer went, or -1
    };
    const step steps[] = {
        {"first", 0, client::list(0), 0, true, -1},
        {"second", 1, client::list(0), 0, true, -1},
        {"third", 2, client::list(0), 0, true, -1},
        {"heard once, all young", 3, client::list(0), 0, false, -1},
        {"heard once, a second later", 4, client::list(0), 1, false, -1},
        {"heard once, two seconds later", 5, client::list(0), 1, true, 0},
        {"heard twice, all young", 3, client::list(0), 0, true, 1},
        {"acknowledged", 3, client::ack(0), 0, true, -1},
        {"heard twice again", 4, client::list(0), 0, true, 2},
        {"nobody left unacknowledged but 5", 6, client::echo(), 0, false, -1},
        {"heard twice, takes 5's", 6, client::list(0), 0, true, 5},
    };
    for (const auto &st : steps) {
        SCOPED_TRACE(st.what);
        test_now += st.wait;
        on_client(st.d, nth(st.host));
        EXPECT_EQ(holds(st.host), st.gets);
        if (st.gone >= 0) {
            EXPECT_FALSE(holds(st.gone));
        }
        EXPECT_LE(ntransfers, 3);
        EXPECT_LE(zone_files(), 3u);
    }
    // Hosts 3, 4 and 6 hold the three; a newcomer heard twice finds none to
    // take: its list reply and no list.
    on_client(client::ack(0), nth(4));
    on_client(client::ack(0), nth(6));
    on_client(client::echo(), nth(7));
    size_t m = net.out.size();
    on_client(client::list(0), nth(7));
    EXPECT_EQ(sizes_since(m), sizes{10});
    EXPECT_FALSE(holds(7));
    EXPECT_EQ(zone_files(), 3u);
    // A flood of one-off requests over twenty seconds: the bound holds.
    for (int i = 100; i < 1100; ++i) {
        if (i % 50 == 0) test_now += 1;
        on_client(client::list(0), nth(i));
        EXPECT_LE(ntransfers, 3);
    }
    EXPECT_LE(zone_files(), 3u);
    EXPECT_EQ(ncon, 1000);
}

// Answers go to the port of the host's latest datagram on a public server,
// to the first port at the defaults; a transfer follows the move.
TEST_F(public_server, AnswersFollowTheLatestPort) {
    struct port_case {
        bool latest;
        uint16_t echo_to, chunk_to, back_to;
    };
    constexpr port_case cases[] = {{false, 1000, 1000, 1000}, {true, 2000, 3000, 1000}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.latest);
        tables_reset();
        zonefile_names_reset();
        pub.latest_port = c.latest;
        fill_zones(3);
        on_client(client::list(0), host("10.0.0.5", 1000));
        on_client(client::echo(), host("10.0.0.5", 2000));
        EXPECT_EQ(ntohs(net.out.back().peer.sin.sin_port), c.echo_to);
        on_client(client::ack(0), host("10.0.0.5", 3000));
        EXPECT_EQ(ntohs(net.out.back().peer.sin.sin_port), c.chunk_to);
        on_client(client::ack(1), host("10.0.0.5", 1000));
        EXPECT_EQ(ntohs(net.out.back().peer.sin.sin_port), c.back_to);
        net.out.clear();
    }
}

// VXDIRSRV_PUBLIC=1 gives each protection its default; each setting of its
// own overrides it, 0 or empty turning it off.
TEST_F(public_server, SwitchSetsDefaultsThatEachSettingOverrides) {
    struct env_case {
        const char *pub_switch;
        const char *name, *value; // one more setting, or null
        bool ok;
        public_ want;
        const char *rate; // what the rate setting reads as
    };
    const char *names[] = {"VXDIRSRV_PUBLIC",         "VXDIRSRV_DROP_SHORT",    "VXDIRSRV_TRANSFER_SENDS",
                           "VXDIRSRV_EVICT_ONCE",     "VXDIRSRV_MAX_TRANSFERS", "VXDIRSRV_LATEST_PORT",
                           "VXDIRSRV_RATE_PER_ADDR"};
    const env_case cases[] = {
        {nullptr, nullptr, nullptr, true, {}, nullptr},
        {"0", nullptr, nullptr, true, {}, nullptr},
        {"1", nullptr, nullptr, true, {true, true, 8, true, 16, true}, "300"},
        {"1", "VXDIRSRV_TRANSFER_SENDS", "3", true, {true, true, 3, true, 16, true}, "300"},
        {"1", "VXDIRSRV_EVICT_ONCE", "0", true, {true, true, 8, false, 16, true}, "300"},
        {"1", "VXDIRSRV_RATE_PER_ADDR", "", true, {true, true, 8, true, 16, true}, ""},
        {"1", "VXDIRSRV_MAX_TRANSFERS", "64", true, {true, true, 8, true, 64, true}, "300"},
        {"1", "VXDIRSRV_MAX_TRANSFERS", "", true, {true, true, 8, true, 0, true}, "300"},
        {nullptr, "VXDIRSRV_LATEST_PORT", "1", true, {false, false, 0, false, 0, true}, nullptr},
        {"yes", nullptr, nullptr, false, {}, nullptr},
        {"1", "VXDIRSRV_DROP_SHORT", "2", false, {}, "300"},
        {"1", "VXDIRSRV_MAX_TRANSFERS", "65537", false, {}, "300"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.pub_switch ? c.pub_switch : "unset") + " " + (c.name ? c.name : ""));
        for (const char *n : names) unsetenv(n);
        if (c.pub_switch) setenv("VXDIRSRV_PUBLIC", c.pub_switch, 1);
        if (c.name) setenv(c.name, c.value, 1);
        public_reset();
        EXPECT_EQ(public_from_env(65), c.ok);
        if (c.ok) {
            EXPECT_EQ(pub.on, c.want.on);
            EXPECT_EQ(pub.drop_short, c.want.drop_short);
            EXPECT_EQ(pub.send_bound, c.want.send_bound);
            EXPECT_EQ(pub.evict_once, c.want.evict_once);
            EXPECT_EQ(pub.max_transfers, c.want.max_transfers);
            EXPECT_EQ(pub.latest_port, c.want.latest_port);
        }
        const char *r = setting_env("VXDIRSRV_RATE_PER_ADDR");
        EXPECT_STREQ(r ? r : "<unset>", c.rate ? c.rate : "<unset>");
    }
    for (const char *n : names) unsetenv(n);
    // The bound follows the table: a quarter of it, at most 1,024.
    setenv("VXDIRSRV_PUBLIC", "1", 1);
    for (auto [table, want] : {std::pair{1, 1}, {65, 16}, {4096, 1024}, {65536, 1024}}) {
        SCOPED_TRACE(table);
        ASSERT_TRUE(public_from_env(table));
        EXPECT_EQ(pub.max_transfers, want);
    }
    unsetenv("VXDIRSRV_PUBLIC");
}

// The switch reaches the settings read elsewhere: the rate, the zone cap
// and the per-address budget are on with it.
TEST_F(public_server, SwitchTurnsOnRateCapAndBudget) {
    setenv("VXDIRSRV_PUBLIC", "1", 1);
    ASSERT_TRUE(budget_from_env());
    ASSERT_TRUE(abuse_from_env());
    EXPECT_EQ(abuse_rules_text(), "rate=300 cap=16 trusted= bans=off");
    EXPECT_TRUE(budget_on());
    // 65,536 bytes in hand for one address, not one more.
    uint32_t a = host("10.0.0.9").sin.sin_addr.s_addr;
    int n = 0;
    while (n < 1000 && budget_take(a, 512, 0)) ++n;
    EXPECT_EQ(n, 128);
    unsetenv("VXDIRSRV_PUBLIC");
    abuse_reset();
    budget_set(0, 0);
}
