// The client port of the real binary: list transfers from many client hosts
// (distinct 127.0.0.x sources), lost acknowledgements, concurrent transfers,
// the connection limit and disconnects, and the zone-list files in TMP.
#include "harness.h"

using namespace e2e;

namespace {

// The list reply: the request with type 4, its first ten bytes.
bytes list_reply(int32_t players) {
    bytes b = list_request(players);
    b[1] = 4;
    b.resize(10);
    return b;
}

bytes data_chunk(uint32_t n, uint32_t len, const bytes &data) {
    bytes b{tag, 3, 0, 0, 0, 0, 0, 0x0a, 0, 0, 0, 0};
    put32(b, 2, n);
    put32(b, 8, len);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

bool no_temp_files_left(server &s) {
    return eventually([&] { return s.temp_files().empty(); });
}

// The i-th zone of a full table: a 400-character description, so each
// entry takes 479 bytes.
zone_post table_zone(int i) {
    char name[32], head[32];
    snprintf(name, sizeof name, "Zone %03d", i);
    snprintf(head, sizeof head, "desc of %03d:", i);
    std::string desc = head;
    while (desc.size() < 400) desc += char('a' + (i + int(desc.size())) % 26);
    return {.name = name, .password = "pw", .desc = desc, .port = uint16_t(5000 + i), .players = int16_t(i % 7), .ver = 1000 + i};
}

} // namespace

// No zone: the list is the single byte 01, one chunk of 13 bytes sent five
// times; its acknowledgement ends the transfer and deletes the file, and
// the same host can ask again.
TEST(clients, EmptyListIsOneChunkSentFiveTimes) {
    server s({.letters = "v"});
    udp c("127.0.0.80");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        c.send(s.port.client, list_request(0));
        auto r = c.recv();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, list_reply(0));
        for (int i = 0; i < 5; ++i) {
            auto d = c.recv();
            ASSERT_TRUE(d.has_value());
            EXPECT_EQ(*d, data_chunk(0, 1, {1}));
        }
        EXPECT_TRUE(c.quiet());
        EXPECT_EQ(s.temp_files(), std::vector<std::string>{"ds0.$$$"});
        c.send(s.port.client, ack(0));
        EXPECT_TRUE(no_temp_files_left(s));
        EXPECT_TRUE(c.quiet());
    }
    EXPECT_EQ(s.stop(), 0);
    EXPECT_TRUE(s.temp_files().empty());
}

// A list of exactly 480 bytes has a second, empty chunk; the first five
// sends are chunk 0, chunk 1, then the lowest unacknowledged one again.
TEST(clients, ListOfExactly480BytesEndsWithAnEmptyChunk) {
    server s({.letters = "v"});
    udp zs("127.0.0.81"), c("127.0.0.82");
    ASSERT_TRUE(post_ok(s, zs, {.name = "Full", .desc = std::string(400, 'd')}));
    c.send(s.port.client, list_request(0));
    ASSERT_TRUE(c.recv().has_value());
    std::vector<size_t> sizes;
    std::vector<uint32_t> numbers;
    for (int i = 0; i < 5; ++i) {
        auto d = c.recv();
        ASSERT_TRUE(d.has_value());
        auto k = as_chunk(*d);
        ASSERT_TRUE(k.has_value());
        EXPECT_EQ(k->len, 480u);
        sizes.push_back(d->size());
        numbers.push_back(k->n);
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{492, 12, 492, 492, 492}));
    EXPECT_EQ(numbers, (std::vector<uint32_t>{0, 1, 0, 0, 0}));
    // Both chunks must be acknowledged.
    c.send(s.port.client, ack(1));
    auto again = c.recv();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(as_chunk(*again)->n, 0u);
    EXPECT_EQ(s.temp_files().size(), 1u);
    c.send(s.port.client, ack(0));
    EXPECT_TRUE(no_temp_files_left(s));
    EXPECT_EQ(s.stop(), 0);
    EXPECT_TRUE(s.temp_files().empty());
}

// A full table: 257 zones with 400-character descriptions. Every way of
// acknowledging brings the whole list, and each transfer deletes its file.
TEST(clients, FullTableIsTransferredWhole) {
    server s({.letters = "v"});
    udp zs("127.0.0.60");
    for (int i = 0; i < 257; ++i) ASSERT_TRUE(post_ok(s, zs, table_zone(i))) << i;
    zs.send(s.port.zone, zone_post{.name = "One Too Many"}.build());
    EXPECT_TRUE(s.expect_lines({"TOO MANY ZONES POSTED!!!"}));

    // Acknowledge every chunk as it comes.
    udp c1("127.0.0.70");
    auto all = fetch_list(c1, s.port.client, 0);
    ASSERT_EQ(all.error, "");
    EXPECT_EQ(all.reply, list_reply(0));
    EXPECT_EQ(all.file.size(), 1u + 257 * 479);
    EXPECT_EQ(all.chunks, 257u);
    auto v = parse_list(all.file);
    ASSERT_TRUE(v.has_value());
    ASSERT_EQ(v->size(), 257u);
    for (int i = 0; i < 257; ++i) {
        SCOPED_TRACE(i);
        auto z = table_zone(i);
        const auto &e = (*v)[size_t(i)];
        EXPECT_EQ(e.name, z.name);
        EXPECT_EQ(e.desc, z.desc);
        EXPECT_EQ(e.qels, z.players);
        EXPECT_EQ(e.ver, z.ver);
        EXPECT_EQ(e.port, z.port);
        EXPECT_EQ(e.one, 1);
        EXPECT_EQ(e.ip, addr_of("127.0.0.60"));
        if (HasFailure()) break;
    }
    EXPECT_TRUE(no_temp_files_left(s));

    struct way {
        const char *what;
        std::string host;
        fetch_opts opts;
    };
    const way ways[] = {
        {"first acknowledgements lost", "127.0.0.71", {.drop_first_ack = {0, 1, 2, 3, 4, 100, 101, 255, 256}}},
        {"last acknowledgement lost", "127.0.0.72", {.drop_first_ack = {256}}},
        {"list request during the transfer", "127.0.0.73",
         {.list_again_at_chunk = true, .list_again_chunk = 3, .list_again_players = 1000}},
    };
    for (const auto &w : ways) {
        SCOPED_TRACE(w.what);
        udp c(w.host);
        auto r = fetch_list(c, s.port.client, 0, w.opts);
        ASSERT_EQ(r.error, "");
        EXPECT_EQ(r.file, all.file);
        if (w.opts.list_again_at_chunk) {
            // Answered, but the transfer goes on with the list it started with.
            ASSERT_EQ(r.extra_replies.size(), 1u);
            EXPECT_EQ(r.extra_replies[0], list_reply(1000));
        }
        EXPECT_TRUE(no_temp_files_left(s));
    }

    // The minimum player count filters, a count equal to the minimum included.
    struct filter {
        int32_t players;
        size_t listed;
    };
    for (auto f : {filter{6, 36}, filter{7, 0}, filter{-5, 257}}) {
        SCOPED_TRACE(f.players);
        udp c(fresh_host());
        auto r = fetch_list(c, s.port.client, f.players);
        ASSERT_EQ(r.error, "");
        auto l = parse_list(r.file);
        ASSERT_TRUE(l.has_value());
        EXPECT_EQ(l->size(), f.listed);
        for (auto &e : *l) EXPECT_GE(int16_t(e.qels), f.players);
        EXPECT_TRUE(no_temp_files_left(s));
    }
    EXPECT_EQ(s.stop(), 0);
    EXPECT_TRUE(s.temp_files().empty());
}

// Two transfers at once use two files; a disconnect deletes its own, and a
// stop deletes the rest.
TEST(clients, ConcurrentTransfersHaveTheirOwnFiles) {
    server s({.letters = "v"});
    udp zs("127.0.0.89");
    ASSERT_TRUE(post_ok(s, zs, {.name = "Shared", .desc = std::string(300, 's')}));
    udp a("127.0.0.90"), b("127.0.0.91");
    for (auto *c : {&a, &b}) {
        c->send(s.port.client, list_request(0));
        auto r = c->recv();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, list_reply(0));
    }
    EXPECT_TRUE(s.expect_lines({"2 Connections established."}));
    // The list reply goes out before the file is made: wait for the chunks.
    for (auto *c : {&a, &b}) EXPECT_TRUE(as_chunk(c->recv().value_or(bytes{})).has_value());
    EXPECT_EQ(s.temp_files(), (std::vector<std::string>{"ds0.$$$", "ds1.$$$"}));

    a.send(s.port.client, disconnect());
    EXPECT_TRUE(s.expect_lines({"1 Connections established."}));
    EXPECT_TRUE(eventually([&] { return s.temp_files().size() == 1; }));
    EXPECT_EQ(s.stop(), 0);
    EXPECT_TRUE(s.temp_files().empty());
}

// 65 hosts are served; the 66th gets no answer until a place is free.
TEST(clients, SixtySixthHostIsRefusedUntilOneLeaves) {
    server s({.letters = "v"});
    std::vector<std::unique_ptr<udp>> hosts;
    const bytes echo_reply{tag, 2, 0xde, 0xad, 0xbe, 0xef};
    for (int i = 0; i < 66; ++i) hosts.push_back(std::make_unique<udp>("127.0.0." + std::to_string(100 + i)));
    for (int i = 0; i < 65; ++i) {
        hosts[size_t(i)]->send(s.port.client, echo_request());
        auto r = hosts[size_t(i)]->recv();
        ASSERT_TRUE(r.has_value()) << i;
        EXPECT_EQ(*r, echo_reply);
    }
    EXPECT_TRUE(s.expect_lines({"65 Connections established."}));

    size_t m = s.mark();
    hosts[65]->send(s.port.client, echo_request());
    EXPECT_TRUE(s.expect_lines({"USERS Overloaded! Too many users!"}));
    EXPECT_TRUE(hosts[65]->quiet());
    EXPECT_FALSE(s.has_line_since(m, "66 Connections"));

    // Known hosts are served as before.
    hosts[0]->send(s.port.client, echo_request());
    EXPECT_TRUE(hosts[0]->recv().has_value());

    hosts[0]->send(s.port.client, disconnect());
    EXPECT_TRUE(s.expect_lines({"64 Connections established."}));
    EXPECT_TRUE(hosts[0]->quiet(100ms));
    hosts[65]->send(s.port.client, echo_request());
    auto r = hosts[65]->recv();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, echo_reply);
    EXPECT_TRUE(s.expect_lines({"65 Connections established."}));
    EXPECT_EQ(s.stop(), 0);
}

// A raised table: 100 hosts are served, the 101st is refused, and the
// console says it all in summary lines, not a line per host.
TEST(clients, RaisedTableServesItsSizeWithSummaryLines) {
    server s({.letters = "v", .env = {{"VXDIRSRV_MAX_CONNECTIONS", "100"}}});
    std::vector<std::unique_ptr<udp>> hosts;
    for (int i = 0; i < 101; ++i) hosts.push_back(std::make_unique<udp>("127.0.3." + std::to_string(1 + i)));
    size_t m = s.mark();
    for (int i = 0; i < 100; ++i) {
        hosts[size_t(i)]->send(s.port.client, echo_request());
        ASSERT_TRUE(hosts[size_t(i)]->recv().has_value()) << i;
    }
    hosts[100]->send(s.port.client, echo_request());
    EXPECT_TRUE(hosts[100]->quiet());
    EXPECT_TRUE(s.expect_lines({"HOSTS: 1 new, 0 timed out, 0 refused. 1 Connections established."}));
    ASSERT_TRUE(s.sync());
    EXPECT_FALSE(s.has_line_since(m, "2 Connections established."));
    EXPECT_FALSE(s.has_line_since(m, "USERS Overloaded!"));
    // The rest of the period goes out with the next sweep ten seconds on.
    usleep(10'100'000);
    // (How many have timed out by then depends on where in its second the
    // run began.)
    s.type("verify");
    auto l = s.wait_line("HOSTS: 99 new, ");
    ASSERT_TRUE(l.has_value());
    EXPECT_NE(l->find(" 1 refused. "), std::string::npos) << *l;
    EXPECT_EQ(s.stop(), 0);
}

// A host is known by its address: a datagram from another port of the same
// host is answered at the port the connection was made from.
TEST(clients, KnownHostIsAnsweredAtItsFirstPort) {
    server s({.letters = "v"});
    udp first("127.0.0.170"), second("127.0.0.170");
    first.send(s.port.client, echo_request());
    ASSERT_TRUE(first.recv().has_value());
    second.send(s.port.client, echo_request());
    EXPECT_TRUE(first.recv().has_value());
    EXPECT_TRUE(second.quiet());
    EXPECT_EQ(s.lines().back(), "1 Connections established.");
    EXPECT_EQ(s.stop(), 0);
}
