// Abuse controls in-process: prefixes, the ban file and its reload, the
// ban and unban commands, the per-address zone cap, the rate per address,
// trusted prefixes and the summary line, with a settable clock.
#include <random>
#include <sys/stat.h>

#include "server/abuse.h"
#include "support.h"

namespace {

using strings = std::vector<std::string>;

inline int64_t test_ms = 0;
int64_t test_ms_clock() { return test_ms; }

uint32_t addr(const char *dotted_text) { return host(dotted_text).sin.sin_addr.s_addr; }

void write_text(const char *path, const std::string &text) {
    put_file(path, bytes(text.begin(), text.end()));
}

} // namespace

class abuse : public server_test {
  protected:
    void SetUp() override {
        server_test::SetUp();
        abuse_reset();
        test_ms = 5'000'000;
        abuse_ms = test_ms_clock;
    }
    void TearDown() override {
        abuse_reset();
        server_test::TearDown();
    }

    // Bans from bans.txt in the scratch directory, holding text.
    void ban_file(const std::string &text) {
        write_text("bans.txt", text);
        abuse_set_bans("bans.txt");
        bans_load();
    }

    size_t answers_to(const ip_ &to) const {
        size_t n = 0;
        for (auto &d : net.out)
            if (d.peer.sin.sin_addr.s_addr == to.sin.sin_addr.s_addr) ++n;
        return n;
    }
    strings zone_names() const {
        strings v;
        for (int i = 0; i < nzone; ++i) v.push_back(zone[size_t(i)].name);
        return v;
    }
};

// --- prefixes --------------------------------------------------------------

struct prefix_case {
    const char *text;
    bool ok;
    const char *shown; // prefix_text of the parse, or the reason
};
constexpr prefix_case prefix_cases[] = {
    {"203.0.113.7", true, "203.0.113.7"},
    {"203.0.113.7/32", true, "203.0.113.7"},
    {"198.51.100.0/24", true, "198.51.100.0/24"},
    {"0.0.0.0/0", true, "0.0.0.0/0"},
    {"10.0.0.0/8", true, "10.0.0.0/8"},
    {"255.255.255.255", true, "255.255.255.255"},
    {"198.51.100.1/24", false, "host bits set"},
    {"11.0.0.0/7", false, "host bits set"},
    {"10.0.0.0/7", true, "10.0.0.0/7"},
    {"10.0.0.0/33", false, "prefix length not 0 to 32"},
    {"10.0.0.0/", false, "prefix length not 0 to 32"},
    {"10.0.0.0/100", false, "prefix length not 0 to 32"},
    {"256.1.1.1", false, "not a dotted IPv4 address"},
    {"1.2.3", false, "not a dotted IPv4 address"},
    {"1.2.3.4.5", false, "not an address or prefix"},
    {"1.2.3.1000", false, "not a dotted IPv4 address"},
    {"1.2.3.4 x", false, "not an address or prefix"},
    {"", false, "not a dotted IPv4 address"},
    {"example.com", false, "not a dotted IPv4 address"},
    {"-1.2.3.4", false, "not a dotted IPv4 address"},
};

TEST(prefix, ParsesAddressesAndPrefixesAndRefusesTheRest) {
    for (const auto &c : prefix_cases) {
        SCOPED_TRACE(c.text);
        prefix_ p;
        const char *why = nullptr;
        ASSERT_EQ(parse_prefix(c.text, p, why), c.ok);
        EXPECT_STREQ(c.ok ? prefix_text(p).c_str() : why, c.shown);
    }
}

// The set answers as a plain walk over every prefix does, with tens of
// thousands of prefixes of mixed lengths.
TEST(prefix, SetAgreesWithAWalkOverEveryPrefix) {
    std::mt19937 rng(14);
    std::vector<prefix_> all;
    prefix_set set;
    for (int i = 0; i < 50000; ++i) {
        int len = i % 5 == 0 ? 16 + int(rng() % 17) : 32;
        prefix_ p{uint32_t(rng()) & prefix_mask(len), len};
        all.push_back(p);
        set.add(p);
    }
    set.finish();
    auto walk = [&](uint32_t a) {
        int best = -1;
        for (auto &p : all)
            if ((a & prefix_mask(p.len)) == p.net && p.len > best) best = p.len;
        return best;
    };
    // Listed addresses, neighbours of listed prefixes, and random ones.
    for (int i = 0; i < 600; ++i) {
        uint32_t a = i % 3 == 0 ? all[rng() % all.size()].net : i % 3 == 1 ? all[rng() % all.size()].net + 1 : uint32_t(rng());
        prefix_ hit;
        const prefix_ *f = set.find(htonl(a), hit);
        int want = walk(a);
        SCOPED_TRACE(prefix_text({a, 32}));
        ASSERT_EQ(f ? f->len : -1, want);
        if (f) {
            EXPECT_EQ(f->net, a & prefix_mask(want));
        }
    }
}

// --- the ban file ----------------------------------------------------------

struct ban_case {
    const char *file;
    const char *address;
    bool banned;
};
const ban_case ban_cases[] = {
    {"203.0.113.7\n", "203.0.113.7", true},
    {"203.0.113.7\n", "203.0.113.8", false},
    {"# 203.0.113.7\n", "203.0.113.7", false},
    {"  203.0.113.7   # a spam host\n", "203.0.113.7", true},
    {"203.0.113.7\r\n198.51.100.0/24\r\n", "198.51.100.200", true},
    {"198.51.100.0/24", "198.51.101.1", false},
    {"\n\n   \n#\n198.51.100.0/24 #no line end", "198.51.100.0", true},
    // Overlapping prefixes: the wider one decides for what the narrower misses.
    {"10.0.0.0/8\n10.1.2.0/24\n", "10.1.2.3", true},
    {"10.0.0.0/8\n10.1.2.0/24\n", "10.200.0.1", true},
    {"10.1.2.0/24\n10.0.0.0/8\n10.1.2.0/24\n", "11.0.0.1", false},
    // A line with host bits, or no address at all, is skipped; the rest holds.
    {"198.51.100.1/24\n203.0.113.7\n", "198.51.100.9", false},
    {"198.51.100.1/24\n203.0.113.7\n", "203.0.113.7", true},
    {"ban 203.0.113.7\n203.0.113.9\n", "203.0.113.7", false},
    {"ban 203.0.113.7\n203.0.113.9\n", "203.0.113.9", true},
    {"0.0.0.0/0\n", "127.0.0.66", true},
    {"", "127.0.0.66", false},
};

TEST_F(abuse, BanFileContentsAgainstAddresses) {
    for (const auto &c : ban_cases) {
        SCOPED_TRACE(std::string("file \"") + c.file + "\", address " + c.address);
        ban_file(c.file);
        EXPECT_EQ(banned(addr(c.address)), c.banned);
    }
}

// Each bad line is said once with the file name and its line number; the
// good lines around it still count.
TEST_F(abuse, BadLinesAreReportedByLineNumberAndSkipped) {
    size_t m = mark();
    ban_file("# bans\n203.0.113.7\n198.51.100.1/24\nexample.com  # no\n\n10.0.0.0/33\n192.0.2.0/24\n");
    EXPECT_EQ(lines_since(m), (strings{"bans.txt line 3: host bits set: 198.51.100.1/24",
                                       "bans.txt line 4: not a dotted IPv4 address: example.com",
                                       "bans.txt line 6: prefix length not 0 to 32: 10.0.0.0/33"}));
    EXPECT_EQ(ban_list().size(), 2u);
    EXPECT_TRUE(banned(addr("192.0.2.77")));
}

// A flood of bad lines says ten and counts the rest.
TEST_F(abuse, ManyBadLinesAreSaidTenAndCounted) {
    std::string text;
    for (int i = 0; i < 25; ++i) text += "bad\n";
    size_t m = mark();
    ban_file(text);
    auto l = lines_since(m);
    ASSERT_EQ(l.size(), 11u);
    EXPECT_EQ(l[10], "bans.txt: 15 more bad lines skipped.");
}

TEST_F(abuse, MissingBanFileIsAnEmptyList) {
    size_t m = mark();
    abuse_set_bans("nothing-here.txt");
    bans_load();
    EXPECT_EQ(ban_list().size(), 0u);
    EXPECT_TRUE(lines_since(m).empty());
    EXPECT_FALSE(banned(addr("127.0.0.66")));
}

// Banned datagrams on the three ports reach nothing: no answer, no trace
// line, no snapshot, no connection, no zone. Others are served as before.
TEST_F(abuse, BannedDatagramsAreDroppedBeforeAnyoneSeesThem) {
    startlog();
    ban_file("127.0.0.66\n");
    const ip_ bad = host("127.0.0.66"), good = host("127.0.0.67");
    on_client(client::echo(), good);
    std::string status = slurp("status.txt");
    size_t traced = trace_lines().size();
    on_client(client::echo(), bad);
    on_client(client::list(0), bad);
    on_zone(post("Spam", "x"), bad);
    on_zone(bytes{1, 2, 3, 4}, bad);
    on_control(bytes{','}, bad);
    EXPECT_EQ(answers_to(bad), 0u);
    EXPECT_EQ(trace_lines().size(), traced);
    EXPECT_EQ(slurp("status.txt"), status);
    EXPECT_EQ(ncon, 1);
    EXPECT_EQ(nzone, 0);
    EXPECT_TRUE(net.in.empty()) << "dropped datagrams are taken from the socket";
    EXPECT_EQ(stats.abuse[SA_BANNED], 5u);
    // The good host goes on as before, on every port.
    on_control(bytes{','}, good);
    post_zone("Real", "pw", 0, "", good);
    on_client(client::echo(), good);
    EXPECT_EQ(answers_to(good), 3u);
    EXPECT_EQ(zone_names(), strings{"Real"});
}

// Banned datagrams ahead of a good one on the same socket are dropped in
// one go and the good one is handled by the same notification.
TEST_F(abuse, GoodDatagramBehindBannedOnesIsHandled) {
    ban_file("127.0.0.66\n");
    for (int i = 0; i < 3; ++i) net.in.push_back({sock.s, client::echo(), host("127.0.0.66")});
    net.in.push_back({sock.s, client::echo(0x11), host("127.0.0.67")});
    beav(WM_SOCK(0), uint16_t(sock.s), FD_READ);
    ASSERT_EQ(net.out.size(), 1u);
    EXPECT_EQ(net.out[0].data[0], 0x11);
    EXPECT_TRUE(net.in.empty());
}

// A changed ban file is loaded again; the zones and connections of newly
// banned addresses go, one line each, a running transfer's file with them.
TEST_F(abuse, ReloadRemovesZonesAndConnectionsOfNewlyBannedAddresses) {
    ban_file("# nobody yet\n");
    const ip_ a = host("127.0.0.70"), b = host("127.0.0.90");
    post_zone("Spam One", "x", 0, "", a);
    post_zone("Fine", "y", 0, "", b);
    post_zone("Spam Two", "x", 0, "", a);
    on_client(client::list(0), a);
    on_client(client::echo(), b);
    ASSERT_EQ(ncon, 2);
    ASSERT_GE(con[0].f.get(), 0);
    std::string xfer = con[0].file;
    ASSERT_TRUE(std::filesystem::exists(xfer));

    // Nothing changed on disk: nothing happens.
    size_t m = mark();
    bans_check();
    EXPECT_TRUE(lines_since(m).empty());

    write_text("bans.txt", "# nobody yet\n127.0.0.64/28 # the spam farm\n");
    m = mark();
    bans_check();
    EXPECT_EQ(lines_since(m), (strings{"Ban list reloaded: 1 entries (was 0).", "BANNED 127.0.0.70: zone removed: Spam One",
                                       "BANNED 127.0.0.70: zone removed: Spam Two",
                                       "BANNED 127.0.0.70: connection removed.", "1 Connections established."}));
    EXPECT_EQ(zone_names(), strings{"Fine"});
    ASSERT_EQ(ncon, 1);
    EXPECT_EQ(dotted_of(con[0].ip), "127.0.0.90");
    EXPECT_FALSE(std::filesystem::exists(xfer));

    // Removing the line lets the address back in.
    write_text("bans.txt", "# nobody again\n");
    bans_check();
    post_zone("Spam One", "x", 0, "", a);
    EXPECT_EQ(nzone, 2);
}

// A file that cannot be read keeps the list it replaces.
TEST_F(abuse, UnreadableBanFileKeepsTheOldList) {
    ban_file("127.0.0.66\n");
    ASSERT_EQ(unlink("bans.txt"), 0);
    ASSERT_EQ(mkdir("bans.txt", 0700), 0);
    size_t m = mark();
    bans_check();
    auto l = lines_since(m);
    ASSERT_FALSE(l.empty());
    EXPECT_EQ(l[0].rfind("bans.txt not read: ", 0), 0u) << l[0];
    EXPECT_TRUE(banned(addr("127.0.0.66")));
}

// --- ban and unban ---------------------------------------------------------

struct cmd_case {
    const char *line;
    const char *answer;
    const char *file_after;
};

TEST_F(abuse, BanAndUnbanRewriteTheFileKeepingItsOtherLines) {
    const std::string start = "# spam hosts\n203.0.113.7   # seen 1 May\n\n198.51.100.0/24\n";
    ban_file(start);
    const cmd_case cases[] = {
        {"ban 192.0.2.1", "192.0.2.1 banned.", "# spam hosts\n203.0.113.7   # seen 1 May\n\n198.51.100.0/24\n192.0.2.1\n"},
        {"ban 192.0.2.1/32", "192.0.2.1 is already banned.", nullptr},
        {"BAN   10.0.0.0/8", "10.0.0.0/8 banned.", "# spam hosts\n203.0.113.7   # seen 1 May\n\n198.51.100.0/24\n192.0.2.1\n10.0.0.0/8\n"},
        {"ban 10.0.0.1/8", "ban 10.0.0.1/8: host bits set", nullptr},
        {"ban spammer", "ban spammer: not a dotted IPv4 address", nullptr},
        {"ban", "usage: ban ADDR[/LEN]", nullptr},
        {"unban 203.0.113.7", "203.0.113.7 unbanned.", "# spam hosts\n\n198.51.100.0/24\n192.0.2.1\n10.0.0.0/8\n"},
        {"unban 203.0.113.7", "203.0.113.7 is not banned.", nullptr},
        {"unban 10.1.2.3", "10.1.2.3 is not banned itself; 10.0.0.0/8 still bans it.", nullptr},
        {"unban 198.51.100.0/24", "198.51.100.0/24 unbanned.", "# spam hosts\n\n192.0.2.1\n10.0.0.0/8\n"},
        {"unban", "usage: unban ADDR[/LEN]", nullptr},
    };
    std::string expect = start;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        size_t m = mark();
        type(c.line);
        EXPECT_EQ(lines_since(m), strings{c.answer});
        if (c.file_after) expect = c.file_after;
        EXPECT_EQ(slurp("bans.txt"), expect);
        // The list in memory is the file's, and the save is not taken for
        // an outside change.
        m = mark();
        bans_check();
        EXPECT_TRUE(lines_since(m).empty());
    }
    EXPECT_TRUE(banned(addr("10.9.9.9")));
    EXPECT_TRUE(banned(addr("192.0.2.1")));
    EXPECT_FALSE(banned(addr("203.0.113.7")));
    EXPECT_FALSE(std::filesystem::exists("bans.txt.new"));
}

// "ban" acts at once on what the address holds; a missing file is made.
TEST_F(abuse, BanRemovesWhatTheAddressHoldsAtOnce) {
    abuse_set_bans("bans.txt");
    bans_load();
    post_zone("Spam", "x", 0, "", host("127.0.0.70"));
    on_client(client::echo(), host("127.0.0.70"));
    size_t m = mark();
    type("ban 127.0.0.70");
    EXPECT_EQ(lines_since(m), (strings{"127.0.0.70 banned.", "BANNED 127.0.0.70: zone removed: Spam",
                                       "BANNED 127.0.0.70: connection removed.", "0 Connections established."}));
    EXPECT_EQ(slurp("bans.txt"), "127.0.0.70\n");
    EXPECT_EQ(nzone, 0);
    EXPECT_EQ(ncon, 0);
}

// The new file keeps the old one's permissions, and a link stays a link.
TEST_F(abuse, BanKeepsModeAndLink) {
    write_text("real.txt", "203.0.113.7\n");
    ASSERT_EQ(chmod("real.txt", 0640), 0);
    ASSERT_EQ(symlink("real.txt", "bans.txt"), 0);
    abuse_set_bans("bans.txt");
    bans_load();
    type("ban 192.0.2.9");
    struct stat l {}, r {};
    ASSERT_EQ(lstat("bans.txt", &l), 0);
    EXPECT_TRUE(S_ISLNK(l.st_mode));
    ASSERT_EQ(stat("real.txt", &r), 0);
    EXPECT_EQ(r.st_mode & 0777, 0640u);
    EXPECT_EQ(slurp("real.txt"), "203.0.113.7\n192.0.2.9\n");
}

// Without VXDIRSRV_BANS the commands say so and do nothing else.
TEST_F(abuse, WithoutABanFileTheCommandsSaySo) {
    for (const char *line : {"ban 127.0.0.70", "unban 127.0.0.70", "ban nonsense"}) {
        SCOPED_TRACE(line);
        size_t m = mark();
        type(line);
        EXPECT_EQ(lines_since(m), strings{"no ban file"});
    }
    EXPECT_FALSE(std::filesystem::exists("bans.txt"));
    on_client(client::echo(), host("127.0.0.70"));
    EXPECT_EQ(net.out.size(), 1u);
}

// A ban file that cannot be written: a clear line, nothing changed.
TEST_F(abuse, BanThatCannotBeSavedChangesNothing) {
    ban_file("203.0.113.7\n");
    ASSERT_EQ(mkdir("bans.txt.new", 0700), 0);
    ASSERT_EQ(mkdir("bans.txt.new/x", 0700), 0);
    size_t m = mark();
    type("ban 192.0.2.1");
    auto l = lines_since(m);
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].rfind("ban 192.0.2.1: ban file not written: ", 0), 0u) << l[0];
    EXPECT_FALSE(banned(addr("192.0.2.1")));
    EXPECT_EQ(slurp("bans.txt"), "203.0.113.7\n");
}

// --- the zone cap ----------------------------------------------------------

struct cap_step {
    const char *name;
    const char *from;
    const char *password;
    strings lines;
};

TEST_F(abuse, ZoneCapPerAddress) {
    abuse_set_cap(2);
    const cap_step steps[] = {
        {"Alpha", "127.0.0.66", "a", {"ZONE POSTED:", "Alpha"}},
        {"Beta", "127.0.0.66", "b", {"ZONE POSTED:", "Beta"}},
        {"Gamma", "127.0.0.66", "c",
         {"ZONE CAP: 127.0.0.66 holds its 2 zones; further ones refused.", "ZONE DENIED:", "Gamma"}},
        // Said once a minute per address.
        {"Delta", "127.0.0.66", "d", {"ZONE DENIED:", "Delta"}},
        // Refreshes in place still work.
        {"Alpha", "127.0.0.66", "a", {"ZONE UPDATED:", "Alpha"}},
        // Other addresses have caps of their own.
        {"Omega", "127.0.0.67", "o", {"ZONE POSTED:", "Omega"}},
        // A refresh that would move a zone to a full address is refused ...
        {"Omega", "127.0.0.66", "o", {"ZONE DENIED:", "Omega"}},
        // ... while moving a zone away from one is a refresh like any other.
        {"Beta", "127.0.0.67", "b", {"ZONE UPDATED:", "Beta"}},
        {"Gamma", "127.0.0.66", "c", {"ZONE POSTED:", "Gamma"}},
        // A conflict is a conflict before it is anything else.
        {"Gamma", "127.0.0.67", "wrong", {"ZONE CONFLICT:", "Gamma"}},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(std::string(s.name) + " from " + s.from);
        size_t m = mark();
        post_zone(s.name, s.password, 0, "", host(s.from));
        EXPECT_EQ(lines_since(m), s.lines);
    }
    EXPECT_EQ(zone_names(), (strings{"Alpha", "Beta", "Omega", "Gamma"}));
    EXPECT_EQ(dotted(find_zone("Omega")->ip), std::string("127.0.0.67"));
    EXPECT_EQ(stats.abuse[SA_ZONE_CAP], 3u);
    // A minute later the address hears it again.
    test_ms += 60000;
    size_t m = mark();
    post_zone("Epsilon", "e", 0, "", host("127.0.0.66"));
    EXPECT_EQ(lines_since(m).size(), 3u);
}

// The operator's test zone, listed under the server's own address, is no
// address's zone; zone servers on this host count under that address.
TEST_F(abuse, TestZoneIsExemptFromTheCap) {
    abuse_set_cap(1);
    type("fake");
    post_zone("Local", "l", 0, "", host("127.0.0.1"));
    EXPECT_EQ(zone_names(), (strings{"FAKE Zone!", "Local"}));
    post_zone("Local Two", "l", 0, "", host("127.0.0.1"));
    EXPECT_EQ(nzone, 2);
}

// The cap is checked before the lock test: a refused post runs no lock test.
TEST_F(abuse, CapComesBeforeTheLockTest) {
    abuse_set_cap(1);
    startlog();
    post_zone("One", "x", 0, "", host("127.0.0.66"));
    size_t from = trace_lines().size();
    post_zone("Two", "x", 0, "", host("127.0.0.66"));
    auto t = trace_lines();
    strings after(t.begin() + long(from), t.end());
    EXPECT_EQ(std::count(after.begin(), after.end(), "islocked(char *s)"), 0);
    EXPECT_EQ(std::count(after.begin(), after.end(), "END new_zone() (exit denied by zone cap)"), 1);
}

// --- the rate --------------------------------------------------------------

// A burst from one address is cut at the rate while another is served;
// the bucket refills at the rate and holds one second of it.
TEST_F(abuse, RateCutsABurstFromOneAddressOnly) {
    abuse_set_rate(5);
    const ip_ loud = host("127.0.0.80"), quiet = host("127.0.0.81");
    for (int i = 0; i < 20; ++i) {
        on_client(client::echo(), loud);
        if (i % 5 == 0) on_client(client::echo(), quiet);
    }
    EXPECT_EQ(answers_to(loud), 5u);
    EXPECT_EQ(answers_to(quiet), 4u);
    EXPECT_EQ(stats.abuse[SA_RATE], 15u);
    struct refill {
        int64_t wait_ms;
        size_t more;
    };
    for (auto r : {refill{200, 1}, refill{100, 0}, refill{400, 2}, refill{10000, 5}}) {
        SCOPED_TRACE(r.wait_ms);
        test_ms += r.wait_ms;
        size_t before = answers_to(loud);
        for (int i = 0; i < 20; ++i) on_client(client::echo(), loud);
        EXPECT_EQ(answers_to(loud) - before, r.more);
    }
}

// The rate is for the three ports together.
TEST_F(abuse, RateCountsTheThreePortsTogether) {
    abuse_set_rate(4);
    const ip_ a = host("127.0.0.80");
    on_control(bytes{','}, a);
    on_zone(bytes{1, 2, 3, 4}, a);
    on_client(client::echo(), a);
    on_control(bytes{','}, a);
    on_zone(bytes{1, 2, 3, 4}, a);
    on_client(client::echo(), a);
    EXPECT_EQ(answers_to(a), 4u);
    EXPECT_EQ(stats.abuse[SA_RATE], 2u);
}

// Many sources share a table of fixed size; an honest address that holds
// its slot keeps its bucket whatever the flood.
TEST_F(abuse, ForgedSourcesDoNotStarveAnHonestOne) {
    abuse_set_rate(2);
    const ip_ honest = host("127.0.0.81");
    on_client(client::echo(), honest);
    // Newcomers that find their group full share its one bucket, so the
    // flood gets at most the table's own slots and one shared bucket a group.
    uint32_t passed = 0;
    for (uint32_t i = 0; i < 20000; ++i) passed += abuse_admit(htonl(0x0a000000u + i), test_ms);
    EXPECT_LE(passed, 4096u * 2 + 1024u * 2);
    EXPECT_GE(passed, 4096u);
    size_t before = answers_to(honest);
    on_client(client::echo(), honest);
    EXPECT_EQ(answers_to(honest) - before, 1u);
}

// Addresses that fall into a drained address's group of buckets share a
// bucket; none of them resets the drained one. Rows: the rate, how many
// colliders, how many of them may pass at once (three own slots plus one
// shared bucket of the rate).
TEST_F(abuse, CollidingAddressesShareABucketInsteadOfResettingIt) {
    struct collide_case {
        uint32_t rate;
        int colliders;
        int admitted;
    };
    constexpr collide_case cases[] = {{3, 8, 6}, {1, 4, 4}, {2, 20, 5}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rate);
        abuse_set_rate(c.rate);
        const uint32_t victim = addr("127.0.0.81");
        for (uint32_t i = 0; i < c.rate; ++i) EXPECT_TRUE(abuse_admit(victim, test_ms));
        EXPECT_FALSE(abuse_admit(victim, test_ms));
        std::vector<uint32_t> same;
        for (uint32_t i = 1; same.size() < size_t(c.colliders) && i < 50'000'000; ++i)
            if (abuse_group(htonl(0x0a000000u + i)) == abuse_group(victim)) same.push_back(htonl(0x0a000000u + i));
        ASSERT_EQ(same.size(), size_t(c.colliders));
        int passed = 0;
        for (uint32_t f : same) passed += abuse_admit(f, test_ms);
        EXPECT_EQ(passed, c.admitted);
        EXPECT_FALSE(abuse_admit(victim, test_ms)) << "the drained bucket was reset";
        // One second later the victim has its whole rate again.
        test_ms += 1000;
        for (uint32_t i = 0; i < c.rate; ++i) EXPECT_TRUE(abuse_admit(victim, test_ms));
        test_ms += 10000;
    }
}

// Trusted prefixes are exempt from the rate and the cap, not from bans.
TEST_F(abuse, TrustedAddressesSkipRateAndCapButNotBans) {
    std::string why;
    ASSERT_TRUE(abuse_set_trusted("127.0.0.1, 192.168.0.0/16", why)) << why;
    abuse_set_rate(2);
    abuse_set_cap(1);
    ban_file("192.168.7.7\n");
    for (int i = 0; i < 10; ++i) on_client(client::echo(), host("192.168.1.1"));
    EXPECT_EQ(answers_to(host("192.168.1.1")), 10u);
    for (int i = 0; i < 10; ++i) on_client(client::echo(), host("192.169.1.1"));
    EXPECT_EQ(answers_to(host("192.169.1.1")), 2u);
    on_client(client::echo(), host("192.168.7.7"));
    EXPECT_EQ(answers_to(host("192.168.7.7")), 0u);
    post_zone("One", "x", 0, "", host("127.0.0.1"));
    post_zone("Two", "x", 0, "", host("127.0.0.1"));
    EXPECT_EQ(nzone, 2);
}

// --- settings and the summary ---------------------------------------------

struct env_case {
    const char *name, *value;
    bool ok;
};
constexpr env_case env_cases[] = {
    {"VXDIRSRV_RATE_PER_ADDR", "300", true},
    {"VXDIRSRV_RATE_PER_ADDR", "0", true},
    {"VXDIRSRV_RATE_PER_ADDR", "", true},
    {"VXDIRSRV_RATE_PER_ADDR", "fast", false},
    {"VXDIRSRV_RATE_PER_ADDR", "-5", false},
    {"VXDIRSRV_RATE_PER_ADDR", "30x", false},
    {"VXDIRSRV_RATE_PER_ADDR", "99999999999", false},
    {"VXDIRSRV_ZONES_PER_ADDR", "32", true},
    {"VXDIRSRV_ZONES_PER_ADDR", " 32", false},
    {"VXDIRSRV_TRUSTED", "10.0.0.0/8,127.0.0.1", true},
    {"VXDIRSRV_TRUSTED", "10.0.0.1/8", false},
    {"VXDIRSRV_TRUSTED", "10.0.0.0/8,,127.0.0.1", false},
    {"VXDIRSRV_TRUSTED", "localhost", false},
    {"VXDIRSRV_BANS", "bans.txt", true},
};

TEST_F(abuse, SettingsFromTheEnvironment) {
    for (const auto &c : env_cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        setenv(c.name, c.value, 1);
        testing::internal::CaptureStderr();
        bool ok = abuse_from_env();
        std::string err = testing::internal::GetCapturedStderr();
        unsetenv(c.name);
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(err.find(c.name) != std::string::npos, !c.ok) << err;
    }
}

// One summary line a minute at most for all drops together.
TEST_F(abuse, SummaryLineAtMostOnceAMinute) {
    abuse_set_rate(1);
    ban_file("127.0.0.66\n");
    abuse_tick();
    size_t m = mark();
    abuse_tick();
    EXPECT_TRUE(lines_since(m).empty()) << "nothing dropped, nothing said";
    for (int i = 0; i < 1000; ++i) {
        on_client(client::echo(), host("127.0.0.66"));
        on_client(client::echo(), host("127.0.0.80"));
        if (i % 100 == 0) {
            test_ms += 250;
            abuse_tick();
        }
    }
    strings l;
    for (auto &x : lines_since(m))
        if (x.rfind("ABUSE", 0) == 0) l.push_back(x);
    ASSERT_EQ(l.size(), 1u) << testing::PrintToString(l);
    EXPECT_EQ(l[0], "ABUSE: dropped 1 banned and 0 over-rate datagrams, refused 0 zones over the cap.");
    test_ms += 60000;
    m = mark();
    abuse_tick();
    // The first tick saw one banned datagram; the rest is said now.
    auto rate_dropped = stats.abuse[SA_RATE];
    EXPECT_EQ(lines_since(m), strings{"ABUSE: dropped 999 banned and " + std::to_string(rate_dropped) +
                                      " over-rate datagrams, refused 0 zones over the cap."});
}
