// Operator commands typed into the real binary's input line: the test zone,
// drop, lock and unlock with locks.dat, verify, kill, hide.
#include "harness.h"

using namespace e2e;

namespace {

std::vector<list_entry> zone_list(server &s, int32_t players = 0) {
    udp c(fresh_host());
    auto r = fetch_list(c, s.port.client, players);
    EXPECT_EQ(r.error, "");
    return parse_list(r.file).value_or(std::vector<list_entry>{});
}

const std::string fake_line = "Placeing Fake Zone. (will be removed automatically in 3 minutes)";

// locks.dat as (name, password) pairs; nullopt when it does not parse.
std::optional<std::vector<std::pair<std::string, std::string>>> read_locks(const std::string &f) {
    if (f.size() < 2 || (f.size() - 2) % 64 != 0) return std::nullopt;
    size_t count = uint8_t(f[0]) | uint8_t(f[1]) << 8;
    if (count != (f.size() - 2) / 64) return std::nullopt;
    std::vector<std::pair<std::string, std::string>> v;
    for (size_t i = 0; i < count; ++i) {
        const char *r = f.data() + 2 + 64 * i;
        v.emplace_back(std::string(r, strnlen(r, 32)), std::string(r + 32, strnlen(r + 32, 32)));
    }
    return v;
}

using locks = std::vector<std::pair<std::string, std::string>>;

} // namespace

// "fake" places a listed test zone in any letter case; "drop" removes it by
// its exact name.
TEST(commands, FakeZoneIsListedAndDropped) {
    server s({.letters = "v"});
    s.type("fake");
    ASSERT_TRUE(s.expect_lines({fake_line}));
    auto v = zone_list(s);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].name, "FAKE Zone!");
    EXPECT_EQ(v[0].ver, 134);
    EXPECT_EQ(v[0].qels, 1);
    EXPECT_EQ(v[0].desc, "This zone is insane\r\nIt contains qels!! :)");
    // Listed under the server's own address, never a stale one of its slot.
    EXPECT_EQ(v[0].ip, addr_of("127.0.0.1"));
    EXPECT_TRUE(zone_list(s, 2).empty());

    // Words that are not exactly a command do nothing.
    size_t m = s.mark();
    for (const char *line : {"fakes", "fak", " fake", "fake\tnow"}) s.type(line);
    ASSERT_TRUE(s.sync());
    EXPECT_FALSE(s.has_line_since(m, "Placeing"));
    EXPECT_EQ(s.lines().size(), m) << s.lines().back();

    s.type("FaKe with an argument");
    ASSERT_TRUE(s.expect_lines({fake_line}));
    EXPECT_EQ(zone_list(s).size(), 2u);

    s.type("drop FAKE Zone!");
    EXPECT_TRUE(s.expect_lines({"ZONE DROPPED:", "FAKE Zone!"}));
    EXPECT_EQ(zone_list(s).size(), 1u);
    s.type("drop   FAKE Zone!");
    EXPECT_TRUE(s.expect_lines({"ZONE DROPPED:", "FAKE Zone!"}));
    EXPECT_TRUE(zone_list(s).empty());
    s.type("drop FAKE Zone!");
    EXPECT_TRUE(s.expect_lines({"ZONE NOT FOUND:", "FAKE Zone!"}));
    EXPECT_EQ(s.stop(), 0);
}

// A posted zone is dropped by its exact name only.
TEST(commands, DropNeedsTheExactName) {
    server s({.letters = "v"});
    udp zs("127.0.0.50");
    ASSERT_TRUE(post_ok(s, zs, {.name = "My Zone"}));
    for (const char *wrong : {"drop my zone", "drop My Zone ", "drop My"}) {
        SCOPED_TRACE(wrong);
        s.type(wrong);
        EXPECT_TRUE(s.expect_lines({"ZONE NOT FOUND:", std::string(wrong).substr(5)}));
    }
    EXPECT_EQ(zone_list(s).size(), 1u);
    s.type("drop My Zone");
    EXPECT_TRUE(s.expect_lines({"ZONE DROPPED:", "My Zone"}));
    EXPECT_TRUE(zone_list(s).empty());
    EXPECT_EQ(s.stop(), 0);
}

// Each lock and unlock rewrites locks.dat; a refused unlock leaves it.
TEST(commands, LockAndUnlockKeepLocksDatCurrent) {
    server s({.letters = "v"});
    struct step {
        const char *line;
        const char *answer;
        locks file;
    };
    const step steps[] = {
        {"lock Beta pw1", "Name set locked!", {{"Beta ", "pw1"}}},
        {"lock Beta pw2", "Name set locked!", {{"Beta ", "pw2"}}},
        {"lock Gamma", "Name set locked!", {{"Beta ", "pw2"}, {"Gamma ", ""}}},
        {"lock Delta two words", "Name set locked!", {{"Beta ", "pw2"}, {"Gamma ", ""}, {"Delta ", "two words"}}},
        {"unlock Beta", "Name set unlocked!", {{"Delta ", "two words"}, {"Gamma ", ""}}},
        {"unlock Beta", "Name is not locked!", {{"Delta ", "two words"}, {"Gamma ", ""}}},
        {"unlock Delta two words", "Name is not locked!", {{"Delta ", "two words"}, {"Gamma ", ""}}},
    };
    for (const auto &st : steps) {
        SCOPED_TRACE(st.line);
        s.type(st.line);
        ASSERT_TRUE(s.expect_lines({st.answer}));
        // The file is rewritten after the console line.
        EXPECT_TRUE(eventually([&] { return read_locks(s.file("locks.dat")) == st.file; }))
            << "locks.dat of " << s.file("locks.dat").size() << " bytes";
    }
    // The locks act on the next posts: Beta is free again, Gamma needs no
    // password, Delta needs its own.
    udp zs("127.0.0.51");
    EXPECT_TRUE(post_ok(s, zs, {.name = "Beta"}));
    EXPECT_TRUE(post_ok(s, zs, {.name = "Gamma", .password = "anything"}));
    zs.send(s.port.zone, zone_post{.name = "Delta", .password = "two"}.build());
    EXPECT_TRUE(s.expect_lines({"ZONE DENIED:", "Delta"}));
    EXPECT_TRUE(post_ok(s, zs, {.name = "Delta", .password = "two words"}));
    EXPECT_EQ(s.stop(), 0);
}

// "verify" sweeps at once and keeps what has not expired; "kill" only talks.
TEST(commands, VerifyAndKillChangeNothingCurrent) {
    server s({.letters = "v"});
    udp zs("127.0.0.52"), c("127.0.0.53");
    ASSERT_TRUE(post_ok(s, zs, {.name = "Stays"}));
    c.send(s.port.client, echo_request());
    ASSERT_TRUE(c.recv().has_value());

    size_t m = s.mark();
    s.type("verify");
    EXPECT_TRUE(s.expect_lines({"Checking for timed out connections."}));
    s.type("kill");
    EXPECT_TRUE(s.expect_lines({"No longer Available! (why would you do this anyway?)"}));
    ASSERT_TRUE(s.sync());
    EXPECT_EQ(s.lines().size(), m + 2);
    EXPECT_EQ(zone_list(s).size(), 1u);
    EXPECT_EQ(s.stop(), 0);
}

// After "hide" typing is ignored until the control port's show request.
TEST(commands, HiddenWindowIgnoresTypingUntilShown) {
    server s({.letters = "v"});
    s.type("hide");
    ASSERT_TRUE(s.sync());
    size_t m = s.mark();
    s.type("fake");
    s.type("lock Hidden pw");
    ASSERT_TRUE(s.sync());
    EXPECT_EQ(s.lines().size(), m);
    EXPECT_FALSE(s.has_file("locks.dat"));

    EXPECT_FALSE(s.control(to_bytes("A"), 300ms).has_value());
    ASSERT_TRUE(s.sync());
    s.type("fake");
    EXPECT_TRUE(s.expect_lines({fake_line}));
    // Every show request shows it, also when it is shown already.
    EXPECT_FALSE(s.control(to_bytes("A"), 100ms).has_value());
    ASSERT_TRUE(s.sync());
    s.type("fake");
    EXPECT_TRUE(s.expect_lines({fake_line}));
    EXPECT_EQ(zone_list(s).size(), 2u);
    EXPECT_EQ(s.stop(), 0);
}
