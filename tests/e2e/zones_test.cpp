// The zone port of the real binary: handshakes, posts, refreshes,
// conflicts, name locks and their file, oversized names, hostile bytes in
// names, and the advertised address of ip.txt.
#include "harness.h"

using namespace e2e;

namespace {

// The zone list as a client on its own host fetches it.
std::vector<list_entry> zone_list(server &s, int32_t players = INT16_MIN) {
    udp c(fresh_host());
    auto r = fetch_list(c, s.port.client, players);
    EXPECT_EQ(r.error, "");
    auto v = parse_list(r.file);
    EXPECT_TRUE(v.has_value());
    return v.value_or(std::vector<list_entry>{});
}

const list_entry *find_entry(const std::vector<list_entry> &v, const std::string &name) {
    for (auto &e : v)
        if (e.name == name) return &e;
    return nullptr;
}

} // namespace

// Short datagrams are handshakes, answered at once to the sender's port.
TEST(zones, ShortDatagramsGetTheHandshakeReply) {
    struct handshake_case {
        const char *what;
        bytes datagram;
        bytes reply;
    };
    bytes b93(93, 0x77);
    b93[0] = 1, b93[1] = 2, b93[2] = 3, b93[3] = 4;
    const handshake_case cases[] = {
        {"four bytes", {0x0a, 0x0b, 0x0c, 0x0d}, {1, 0, 0x0a, 0x0b, 0x0c, 0x0d}},
        {"93 bytes", b93, {1, 0, 1, 2, 3, 4}},
        {"six bytes", {0xff, 0xfe, 0xfd, 0xfc, 9, 9}, {1, 0, 0xff, 0xfe, 0xfd, 0xfc}},
    };
    server s({.letters = "v"});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        udp zs("127.0.0.30");
        zs.send(s.port.zone, c.datagram);
        sockaddr_in from{};
        auto r = zs.recv(2000ms, &from);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, c.reply);
        EXPECT_EQ(ntohs(from.sin_port), s.port.zone);
    }
    // 94 bytes are a post, never answered: an empty name, no description.
    udp zs("127.0.0.31");
    zs.send(s.port.zone, bytes(94, 0));
    EXPECT_TRUE(s.expect_lines({"ZONE POSTED:", ""}));
    EXPECT_TRUE(zs.quiet());
    auto v = zone_list(s);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].desc, "NO DESCRIPTION!");
    EXPECT_EQ(s.stop(), 0);
}

// Post, refresh with the same password, conflict with another; the listed
// zone carries what the last accepted post said.
TEST(zones, PostRefreshAndConflict) {
    server s({.letters = "v"});
    udp a("127.0.0.40"), b("127.0.0.41");
    ASSERT_TRUE(post_ok(s, a, {.name = "Alpha", .password = "one", .desc = "first", .players = 2, .ver = 7}));

    a.send(s.port.zone, zone_post{.name = "Alpha", .password = "one", .desc = "second", .players = 5, .ver = 8}.build());
    EXPECT_TRUE(s.expect_lines({"ZONE UPDATED:", "Alpha"}));

    b.send(s.port.zone, zone_post{.name = "Alpha", .password = "two", .desc = "evil", .players = 9, .ver = 9}.build());
    EXPECT_TRUE(s.expect_lines({"ZONE CONFLICT:", "Alpha"}));

    // Names that differ in case are two zones.
    ASSERT_TRUE(post_ok(s, b, {.name = "alpha", .password = "two", .players = -1}));

    auto v = zone_list(s);
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].name, "Alpha");
    EXPECT_EQ(v[0].desc, "second");
    EXPECT_EQ(v[0].qels, 5);
    EXPECT_EQ(v[0].ver, 8);
    EXPECT_EQ(v[0].ip, addr_of("127.0.0.40"));
    EXPECT_EQ(v[0].port, 0x4d2e);
    EXPECT_EQ(v[0].one, 1);
    EXPECT_EQ(v[1].name, "alpha");
    EXPECT_EQ(v[1].qels, 0xffff);
    EXPECT_EQ(v[1].ip, addr_of("127.0.0.41"));
    EXPECT_EQ(s.stop(), 0);
}

// A lock typed at the console refuses posts without its password, is kept
// in locks.dat for the owner only, and holds again after a restart.
TEST(zones, LockRefusesWrongPasswordAndSurvivesRestart) {
    std::string saved;
    {
        server s({.letters = "v"});
        s.type("lock Alpha secret");
        ASSERT_TRUE(s.expect_lines({"Name set locked!"}));
        udp zs;
        zs.send(s.port.zone, zone_post{.name = "Alpha", .password = ""}.build());
        EXPECT_TRUE(s.expect_lines({"ZONE DENIED:", "Alpha"}));
        zs.send(s.port.zone, zone_post{.name = "Alpha 2", .password = "not it"}.build());
        EXPECT_TRUE(s.expect_lines({"ZONE DENIED:", "Alpha 2"}));
        // The lock password anywhere inside the post's password will do.
        EXPECT_TRUE(post_ok(s, zs, {.name = "Alphabet", .password = "xsecretx"}));

        saved = s.file("locks.dat");
        ASSERT_EQ(saved.size(), 66u);
        EXPECT_EQ(saved.substr(0, 2), std::string("\x01\x00", 2));
        EXPECT_EQ(saved.substr(2, 7), std::string("Alpha \0", 7));
        EXPECT_EQ(saved.substr(34, 7), std::string("secret\0", 7));
        struct stat st{};
        ASSERT_EQ(stat((s.dir() / "locks.dat").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // Nothing is left beside it from the rewrite.
        int others = 0;
        for (auto &e : fs::directory_iterator(s.dir()))
            if (e.path().filename().string().rfind("locks.dat.", 0) == 0) ++others;
        EXPECT_EQ(others, 0);
        EXPECT_EQ(s.stop(), 0);
    }
    server s({.letters = "v", .files = {{"locks.dat", saved}}});
    udp zs("127.0.0.42");
    zs.send(s.port.zone, zone_post{.name = "Alpha", .password = "guess"}.build());
    EXPECT_TRUE(s.expect_lines({"ZONE DENIED:", "Alpha"}));
    EXPECT_TRUE(post_ok(s, zs, {.name = "Alpha", .password = "secret"}));
    // Loading does not rewrite the file.
    EXPECT_EQ(s.file("locks.dat"), saved);
    EXPECT_EQ(s.stop(), 0);
}

// 120 characters are a name; 121 are an attack, reported in two boxes that
// name the sender, and nothing is listed.
TEST(zones, OverlongNameRaisesTwoBoxesNamingTheSender) {
    server s({.letters = "v"});
    std::string n120(120, 'n'), n121(121, 'x');
    udp local("127.0.0.1");
    local.send(s.port.zone, zone_post{.name = n120}.build());
    EXPECT_TRUE(s.expect_lines({"ZONE POSTED:", "***** INTERNAL VALUE TOO BIG *****"}));

    const char *first = "QEL WINDOW: SECURITY WARNING!! The Zone name is too long\r\n"
                        "This would have crashed PROGRAM! A normal zone would not send this error.\r\n"
                        "MOST LIKELY CAUSE: Hacker. Zone name:\r\n";
    for (const char *from : {"127.0.0.1", "127.0.0.44"}) {
        SCOPED_TRACE(from);
        size_t m = s.mark();
        size_t e = s.err_raw().size();
        udp zs(from);
        zs.send(s.port.zone, zone_post{.name = n121}.build());
        std::string second = std::string("QEL WINDOW: SECURITY ERROR sent from IP: ") + from + "\n";
        ASSERT_TRUE(s.wait_err(second));
        EXPECT_EQ(s.err_raw().substr(e), first + n121 + "\n" + second);
        ASSERT_TRUE(s.sync());
        EXPECT_FALSE(s.has_line_since(m, "ZONE"));
    }
    auto v = zone_list(s);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(to_string(v[0].name_field), n120.substr(0, 64));
    EXPECT_EQ(s.stop(), 0);
}

// Names are printed as text, never interpreted: format directives as they
// are, escape sequences, line feeds and other control bytes written out as
// ^X, so each console line stays one line; the zone list keeps the bytes.
TEST(zones, HostileNamesArePrintedAsText) {
    struct shown_case {
        std::string name, shown;
    };
    const shown_case cases[] = {
        {"%n%s%n", "%n%s%n"},
        {"%s%s%s%s%s%s%s%s", "%s%s%s%s%s%s%s%s"},
        {"esc\x1b[2J\x1b]0;x\x07", "esc^[[2J^[]0;x^G"},
        {"two\nlines", "two^Jlines"},
        {"cr\rtab\t", "cr^Mtab^I"},
    };
    server s({.letters = "v"});
    udp zs("127.0.0.45");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.shown);
        zs.send(s.port.zone, zone_post{.name = c.name, .password = "p"}.build());
        std::string want = "ZONE POSTED:\n" + c.shown + "\n";
        EXPECT_TRUE(eventually([&] { return s.out_raw().find(want) != std::string::npos; })) << s.out_raw();
    }
    ASSERT_TRUE(s.sync());
    auto v = zone_list(s);
    ASSERT_EQ(v.size(), std::size(cases));
    for (size_t i = 0; i < v.size(); ++i) EXPECT_EQ(v[i].name, cases[i].name);
    EXPECT_EQ(s.stop(), 0);
}

// A zone server on this machine is listed under the address of ip.txt;
// others under their own address.
TEST(zones, LoopbackPostsAreListedUnderTheAdvertisedAddress) {
    struct ip_case {
        const char *what;
        std::map<std::string, std::string> files;
        const char *local_listed_as;
    };
    const ip_case cases[] = {
        {"no ip.txt", {}, "127.0.0.1"},
        {"ip.txt with a line end", {{"ip.txt", "10.9.8.7\n"}}, "10.9.8.7"},
        {"ip.txt with CR LF", {{"ip.txt", "192.168.1.20\r\n"}}, "192.168.1.20"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        server s({.letters = "v", .files = c.files});
        udp local("127.0.0.1"), other("127.0.0.3");
        ASSERT_TRUE(post_ok(s, local, {.name = "Local"}));
        ASSERT_TRUE(post_ok(s, other, {.name = "Remote"}));
        auto v = zone_list(s);
        auto *l = find_entry(v, "Local");
        auto *r = find_entry(v, "Remote");
        ASSERT_TRUE(l && r);
        EXPECT_EQ(l->ip, addr_of(c.local_listed_as));
        EXPECT_EQ(r->ip, addr_of("127.0.0.3"));
        EXPECT_EQ(s.stop(), 0);
    }
}
