// Expiry of zones and connections in the real binary, with its calendar
// clock moved by libfaketime. The clock is frozen at absolute times read
// from a control file, so each step lands on an exact second however long
// the machine takes; manual verify mode (v) runs the sweep only when typed.
#include <ctime>

#include "fake_clock.h"

using namespace e2e;

namespace {

// Move the clock once the server has finished with everything sent so far:
// a console line or a reply can come before the handler reads the time.
void advance(server &s, frozen_clock &clock, long seconds) {
    EXPECT_TRUE(s.sync());
    clock.set(seconds);
}

// Type "verify" and give the lines it wrote.
std::vector<std::string> verify(server &s) {
    size_t m = s.mark();
    s.type("verify");
    EXPECT_TRUE(s.expect_lines({"Checking for timed out connections."}));
    EXPECT_TRUE(s.sync());
    auto l = s.lines();
    return std::vector<std::string>(l.begin() + long(m) + 1, l.end());
}

// The names that follow "Zone Removed:" lines.
std::vector<std::string> removed_zones(const std::vector<std::string> &l) {
    std::vector<std::string> v;
    for (size_t i = 0; i + 1 < l.size(); ++i)
        if (l[i] == "Zone Removed:") v.push_back(l[i + 1]);
    return v;
}

} // namespace

class timetravel : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!libfaketime_installed()) GTEST_SKIP() << libfaketime_so << " is not installed";
    }
};

// A zone lives 185 seconds after its last accepted post, the test zone
// 180; the sweep that removes one skips the zone moved into its slot.
TEST_F(timetravel, ZonesExpireOnlyAfterTheirTime) {
    frozen_clock clock;
    server s({.letters = "v", .env = clock.env()});
    udp zs("127.0.0.60");
    for (const char *n : {"Tempus", "Fugit", "Hora"}) ASSERT_TRUE(post_ok(s, zs, {.name = n, .password = "pw"}));
    s.type("fake");
    ASSERT_TRUE(s.expect_lines({"Placeing Fake Zone. (will be removed automatically in 3 minutes)"}));

    advance(s, clock, 100);
    zs.send(s.port.zone, zone_post{.name = "Fugit", .password = "pw"}.build());
    ASSERT_TRUE(s.expect_lines({"ZONE UPDATED:", "Fugit"}));

    struct step {
        long at;
        std::vector<std::string> removed;
    };
    const step steps[] = {
        {180, {}},
        {181, {"FAKE Zone!"}},
        {185, {}},
        {186, {"Tempus"}}, // Hora moves into slot 0 and waits for the next sweep
        {186, {"Hora"}},
        {285, {}},
        {286, {"Fugit"}},
    };
    for (const auto &st : steps) {
        SCOPED_TRACE("at +" + std::to_string(st.at));
        advance(s, clock, st.at);
        EXPECT_EQ(removed_zones(verify(s)), st.removed);
    }
    udp c("127.0.0.61");
    auto r = fetch_list(c, s.port.client, INT16_MIN);
    EXPECT_EQ(r.file, bytes{1});
    EXPECT_EQ(s.stop(), 0);
}

// A connection lives ten seconds after its last datagram; one removed in
// the middle of a transfer takes its zone-list file with it.
TEST_F(timetravel, SilentClientsTimeOut) {
    frozen_clock clock;
    server s({.letters = "v", .env = clock.env()});
    udp a("127.0.0.62"), b("127.0.0.63");
    a.send(s.port.client, echo_request());
    ASSERT_TRUE(a.recv().has_value());
    b.send(s.port.client, list_request(0));
    ASSERT_TRUE(b.recv().has_value());
    ASSERT_TRUE(s.expect_lines({"2 Connections established."}));
    EXPECT_TRUE(eventually([&] { return s.temp_files().size() == 1; }));

    advance(s, clock, 5);
    a.send(s.port.client, echo_request());
    ASSERT_TRUE(a.recv().has_value());

    struct step {
        long at;
        std::vector<std::string> lines;
    };
    const step steps[] = {
        {10, {}},
        {11, {"USER Timed out.", "1 Connections established."}},
        {15, {}},
        {16, {"USER Timed out.", "0 Connections established."}},
    };
    for (const auto &st : steps) {
        SCOPED_TRACE("at +" + std::to_string(st.at));
        advance(s, clock, st.at);
        EXPECT_EQ(verify(s), st.lines);
    }
    EXPECT_TRUE(s.temp_files().empty());
    // The host that timed out is a new connection when it speaks again.
    a.send(s.port.client, echo_request());
    EXPECT_TRUE(a.recv().has_value());
    EXPECT_TRUE(s.expect_lines({"1 Connections established."}));
    EXPECT_EQ(s.stop(), 0);
}
