// The operator's commands, typed into the input line.
#include <arpa/inet.h>
#include <csignal>
#include <sys/resource.h>

#include "support.h"

namespace {

using strings = std::vector<std::string>;

const std::string placing = "Placeing Fake Zone. (will be removed automatically in 3 minutes)";
const std::string kill_line = "No longer Available! (why would you do this anyway?)";
// 42 bytes in all: the 19-byte first line, CR LF, and the 21-byte second line; the fake-zone test
// checks both the text and this size.
const std::string fake_desc = "This zone is insane\r\nIt contains qels!! :)";

} // namespace

// Adds two read-only views over the server state: the names in the zone table and the trace
// without its first three lines.
class operator_commands : public server_test {
  protected:
    // Only the first nzone slots count, in table order, so stale slots past nzone never show up in
    // a comparison.
    strings zone_names() const {
        strings v;
        for (int i = 0; i < nzone; ++i) v.push_back(zone[size_t(i)].name);
        return v;
    }
    strings traced() const {
        auto t = trace_lines();
        // Clamped so a trace shorter than three lines gives an empty list instead of starting past
        // the end; a 7-line trace keeps its last 4.
        return {t.begin() + std::min<long>(3, long(t.size())), t.end()};
    }
};

// Each line is typed into a server holding the zones "My Zone  " and
// "My Zone", with the window shown.
TEST_F(operator_commands, LinesAndTheirEffects) {
    // One typed line, the console lines expected after the mark, the zone names afterwards, and
    // whether the window is still shown.
    const struct {
        const char *line;
        strings lines, zones;
        bool visible;
    } rows[] = {
        {"fake", {placing}, {"My Zone  ", "My Zone", "FAKE Zone!"}, true},
        {"FAKE", {placing}, {"My Zone  ", "My Zone", "FAKE Zone!"}, true},
        {"Fake", {placing}, {"My Zone  ", "My Zone", "FAKE Zone!"}, true},
        {"fake an argument", {placing}, {"My Zone  ", "My Zone", "FAKE Zone!"}, true},
        {"fake ", {placing}, {"My Zone  ", "My Zone", "FAKE Zone!"}, true},
        {"fakes", {}, {"My Zone  ", "My Zone"}, true},
        {"fak", {}, {"My Zone  ", "My Zone"}, true},
        {" fake", {}, {"My Zone  ", "My Zone"}, true},
        {"fake\tx", {}, {"My Zone  ", "My Zone"}, true},
        {"", {}, {"My Zone  ", "My Zone"}, true},
        {"   ", {}, {"My Zone  ", "My Zone"}, true},
        {"xyzzy fake", {}, {"My Zone  ", "My Zone"}, true},
        {"kill", {kill_line}, {"My Zone  ", "My Zone"}, true},
        {"KILL My Zone", {kill_line}, {"My Zone  ", "My Zone"}, true},
        {"hide", {}, {"My Zone  ", "My Zone"}, false},
        {"Hide now", {}, {"My Zone  ", "My Zone"}, false},
        {"hidden", {}, {"My Zone  ", "My Zone"}, true},
        {"drop   My Zone  ", {"ZONE DROPPED:", "My Zone  "}, {"My Zone"}, true},
        {"drop My Zone", {"ZONE DROPPED:", "My Zone"}, {"My Zone  "}, true},
        {"DROP My Zone", {"ZONE DROPPED:", "My Zone"}, {"My Zone  "}, true},
        {"drop my zone", {"ZONE NOT FOUND:", "my zone"}, {"My Zone  ", "My Zone"}, true},
        {"drop", {"ZONE NOT FOUND:", ""}, {"My Zone  ", "My Zone"}, true},
        {"drop\tMy Zone", {}, {"My Zone  ", "My Zone"}, true},
        {"verify", {"Checking for timed out connections."}, {"My Zone  ", "My Zone"}, true},
        {"Verify now", {"Checking for timed out connections."}, {"My Zone  ", "My Zone"}, true},
        {"lock Alpha pw", {"Name set locked!"}, {"My Zone  ", "My Zone"}, true},
        {"unlock Alpha", {"Name is not locked!"}, {"My Zone  ", "My Zone"}, true},
    };
    // Each row starts again from reset tables. The two zones differ only by two trailing spaces,
    // so the drop rows show the name must match exactly, spaces and case included.
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string("\"") + r.line + "\"");
        tables_reset();
        show_window(true);
        post_zone("My Zone  ", "pw");
        post_zone("My Zone", "pw");
        // Taken after the posts, so their own console lines are not compared.
        size_t m = mark();
        type(r.line);
        EXPECT_EQ(lines_since(m), r.lines);
        EXPECT_EQ(zone_names(), r.zones);
        EXPECT_EQ(screen_.visible, r.visible);
        // No command leaves text in the input line or sends a datagram.
        EXPECT_STREQ(edt, "");
        EXPECT_TRUE(net.out.empty());
    }
}

TEST_F(operator_commands, FakeTwiceGivesTwoTestZones) {
    // Set first so each fake zone's ip can be compared with this address.
    myip = inet_addr("10.1.2.3");
    time_t first = test_now;
    type("fake");
    test_now += 7;
    type("fake");
    ASSERT_EQ(nzone, 2);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const zone_ &z = zone[size_t(i)];
        EXPECT_EQ(z.name, "FAKE Zone!");
        EXPECT_EQ(z.ver, 134);
        EXPECT_EQ(z.qels, 1);
        EXPECT_EQ(z.desc, fake_desc);
        EXPECT_EQ(z.desc.size(), 42u);
        EXPECT_EQ(z.password.size(), 1u);
        EXPECT_EQ(z.ip, myip);
        // Expiry is 180 s after the fake was typed: for i=1, typed 7 s later, this is first+187.
        EXPECT_EQ(z.live, first + 7 * i + 180);
    }
    // "drop" takes one of them by its exact name.
    type("drop FAKE Zone!");
    EXPECT_EQ(nzone, 1);
}

TEST_F(operator_commands, TestZoneExpiresAfterThreeMinutes) {
    type("fake");
    // At exactly 180 s the sweep keeps the zone. One second later it goes, so the limit is strict.
    test_now += 180;
    beav(WM_TIMER, 0, 0);
    EXPECT_EQ(nzone, 1);
    test_now += 1;
    size_t m = mark();
    beav(WM_TIMER, 0, 0);
    EXPECT_EQ(nzone, 0);
    EXPECT_EQ(lines_since(m), (strings{"Zone Removed:", "FAKE Zone!"}));
}

// "fake" takes the next slot without a limit, but never one past the table.
TEST_F(operator_commands, FakeStopsAtTheTablesEnd) {
    // One slot is left, so the first fake fills the last slot and the second finds the table full.
    nzone = int16_t(zone.size() - 1);
    zone[zone.size() - 2].name = "second to last";
    type("fake");
    ASSERT_EQ(nzone, int16_t(zone.size()));
    EXPECT_EQ(zone.back().name, "FAKE Zone!");
    size_t m = mark();
    type("fake");
    EXPECT_EQ(nzone, int16_t(zone.size()));
    auto l = lines_since(m);
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0], placing);
    // Even with the table full, "fake" still prints its placing line and a second, non-empty line.
    // The checks after this show it overwrites neither of the last two slots.
    EXPECT_FALSE(l[1].empty());
    EXPECT_EQ(zone[zone.size() - 2].name, "second to last");
    EXPECT_EQ(zone.back().name, "FAKE Zone!");
    tables_reset();
}

// An extra sweep at once: what has expired goes, the rest stays.
TEST_F(operator_commands, VerifySweepsZonesAndConnections) {
    post_zone("Old", "pw");
    on_client({9, 1, 0, 0, 0, 0}, host("10.0.0.9"));
    // Old is posted at t0, Edge at t0+1 and Fresh at t0+186, so at the verify Old is 186 s old and
    // removed, while Edge at 185 s stays. The first connection has the same age as Old and times
    // out.
    test_now += 1;
    post_zone("Edge", "pw");
    test_now += 185;
    post_zone("Fresh", "pw");
    on_client({9, 1, 0, 0, 0, 0}, host("10.0.0.10"));
    size_t m = mark();
    type("verify");
    EXPECT_EQ(lines_since(m), (strings{"Checking for timed out connections.", "Zone Removed:", "Old",
                                       "USER Timed out.", "1 Connections established."}));
    // The order shows Fresh took Old's freed slot ahead of Edge.
    EXPECT_EQ(zone_names(), (strings{"Fresh", "Edge"}));
    ASSERT_EQ(ncon, 1);
    EXPECT_EQ(dotted_of(con[0].ip), "10.0.0.10");
}

TEST_F(operator_commands, HiddenWindowStaysHiddenUntilTheShowRequest) {
    show_window(true);
    type("hide");
    EXPECT_FALSE(screen_.visible);
    // Neither a sweep nor a second "hide" shows the window again; only the control datagram does.
    type("verify");
    type("hide");
    EXPECT_FALSE(screen_.visible);
    on_control({'A'}, host("10.0.0.1"));
    EXPECT_TRUE(screen_.visible);
}

TEST_F(operator_commands, TraceLinesOfACommandLine) {
    const struct {
        const char *line;
        strings trace;
    } rows[] = {
        {"fake", {"hwut(char *s)", "fakeqels()", "END fakeqels()", "END hwut(char *s)"}},
        {"FAKE it", {"hwut(char *s)", "fakeqels()", "END fakeqels()", "END hwut(char *s)"}},
        {"fakes", {"hwut(char *s)", "END hwut(char *s)"}},
        {"unknown", {"hwut(char *s)", "END hwut(char *s)"}},
        {"", {"hwut(char *s)", "END hwut(char *s)"}},
        {" fake", {"hwut(char *s)", "END hwut(char *s)"}},
        {"kill", {"hwut(char *s)", "END hwut(char *s)"}},
        {"hide", {"hwut(char *s)", "END hwut(char *s)"}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string("\"") + r.line + "\"");
        trace_reset();
        startlog();
        type(r.line);
        EXPECT_EQ(traced(), r.trace);
    }
}

using operator_commands_death = operator_commands;

TEST_F(operator_commands_death, CrashEndsTheProcessAbnormally) {
    // The block runs in a child process, which must die by SIGABRT.
    EXPECT_EXIT(
        {
            // No core file for a crash asked for.
            rlimit none{};
            setrlimit(RLIMIT_CORE, &none);
            type("crash");
        },
        testing::KilledBySignal(SIGABRT), "");
    // Near-misses of the word do nothing.
    type("crashme");
    // A tab does not split words, so the command word here is "crash\t" and nothing runs or
    // prints.
    type("crash\t");
    EXPECT_TRUE(screen_.lines.empty());
}
