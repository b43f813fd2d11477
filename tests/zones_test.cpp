// The zone port: handshakes, posts that create, refresh or are refused,
// expiry sweeps and the operator's drop.
#include "support.h"

namespace {

using lines = std::vector<std::string>;

// The bytes of the one datagram the server sent.
bytes only_datagram(const fake_net &net) {
    // Fails the test unless exactly one datagram went out. It still returns the last datagram's
    // bytes, or empty bytes when none went out, so callers always have a value to compare.
    EXPECT_EQ(net.out.size(), 1u);
    return net.out.empty() ? bytes{} : net.out.back().data;
}

} // namespace

// Adds nothing to server_test; every test works on its net, screen_, test_now and helpers as they
// are.
class zones : public server_test {};

TEST_F(zones, HandshakeIsAnsweredWithItsFourBytesToTheSender) {
    ip_ from = host("10.1.2.3", 5555);
    // Four bytes on the zone port are a handshake: the reply is 01 00 and the same four bytes,
    // sent on serv's socket to the sender's address and port. No zone is made and nothing is
    // printed.
    on_zone({0x0A, 0x0B, 0x0C, 0x0D}, from);
    ASSERT_EQ(net.out.size(), 1u);
    EXPECT_EQ(net.out[0].s, serv.s);
    EXPECT_EQ(net.out[0].data, (bytes{0x01, 0x00, 0x0A, 0x0B, 0x0C, 0x0D}));
    EXPECT_EQ(dotted_of(net.out[0].peer), "10.1.2.3");
    EXPECT_EQ(ntohs(net.out[0].peer.sin.sin_port), 5555);
    EXPECT_EQ(nzone, 0);
    EXPECT_TRUE(screen_.lines.empty());
}

// A handshake shorter than four bytes gets zeros where it supplied nothing,
// never what an earlier, longer datagram left in the buffer.
TEST_F(zones, ShortHandshakeRepliesCarryZerosNotStaleBytes) {
    const bytes full = {0xA1, 0xA2, 0xA3, 0xA4};
    for (size_t n = 0; n <= 3; ++n) {
        SCOPED_TRACE(n);
        // Each round first fills the receive buffer with a 93-byte datagram of EE. At 93 bytes it
        // is still a handshake, so it is echoed as 01 00 EE EE EE EE.
        on_zone(bytes(93, 0xEE), host("10.0.0.9"));
        ASSERT_EQ(only_datagram(net), (bytes{1, 0, 0xEE, 0xEE, 0xEE, 0xEE}));
        net.out.clear();

        // Next n bytes of full are sent. For n = 2 the reply must be 01 00 A1 A2 00 00, never A1
        // A2 EE EE.
        on_zone(bytes(full.begin(), full.begin() + long(n)), host("10.0.0.7", 7000));
        bytes want{1, 0, 0, 0, 0, 0};
        for (size_t i = 0; i < n; ++i) want[2 + i] = full[i];
        EXPECT_EQ(only_datagram(net), want);
        net.out.clear();
    }
    EXPECT_EQ(nzone, 0);
}

// 93 bytes are still a handshake; 94 are a post whose description is the
// terminator at the datagram's end, whatever an earlier post left beyond it.
TEST_F(zones, NinetyFourBytesMakeAPostWithoutDescription) {
    // A 300-character description leaves bytes in the buffer well past where the short post below
    // ends.
    post_zone("Old", "pw", 0, std::string(300, 'd'));
    ASSERT_EQ(nzone, 1);
    EXPECT_EQ(zone[0].desc, std::string(300, 'd'));

    bytes b = post("Edge", "pw");
    // Cut to 93 bytes, the post is taken as a handshake: one reply and no new zone.
    b.resize(93);
    on_zone(b, host("10.0.0.2"));
    EXPECT_EQ(net.out.size(), 1u);
    EXPECT_EQ(nzone, 1);

    net.out.clear();
    // At 94 bytes no description byte is present. The zone gets "NO DESCRIPTION!", not the d's the
    // earlier post left behind.
    b.resize(94);
    size_t m = mark();
    on_zone(b, host("10.0.0.2"));
    EXPECT_TRUE(net.out.empty()) << "a post is never answered";
    ASSERT_EQ(nzone, 2);
    EXPECT_EQ(zone[1].name, "Edge");
    EXPECT_EQ(zone[1].desc, "NO DESCRIPTION!");
    EXPECT_EQ(lines_since(m), (lines{"ZONE POSTED:", "Edge"}));
}

TEST_F(zones, PostFillsEveryFieldOfTheRecord) {
    // Port 0xBEEF must read back as 0xBEEF and version 0x01020304 unchanged. The zone lives until
    // now + 185.
    on_zone(post("Alpha", "secret", 12, "A quiet zone", 0xBEEF, 0x01020304), host("10.4.5.6", 6000));
    ASSERT_EQ(nzone, 1);
    const zone_ &z = zone[0];
    EXPECT_EQ(z.name, "Alpha");
    EXPECT_EQ(z.password, "secret");
    EXPECT_EQ(z.desc, "A quiet zone");
    EXPECT_EQ(z.qels, 12);
    // The port bytes are kept as they came: EF BE.
    EXPECT_EQ(z.port, 0xBEEF);
    EXPECT_EQ(z.ver, 0x01020304);
    EXPECT_EQ(dotted(z.ip), std::string("10.4.5.6"));
    EXPECT_EQ(z.live, test_now + 185);
}

TEST_F(zones, PlayerCountIsSignedSixteenBits) {
    struct qels_case {
        uint16_t posted;
        int32_t stored;
    };
    // The count is read as signed 16 bits: 0xFFFF becomes -1 and 0x8000 becomes -32768.
    constexpr qels_case cases[] = {{0xFFFF, -1}, {0x8000, -32768}, {0x7FFF, 32767}, {0, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.posted);
        std::string name = "Q" + std::to_string(c.posted);
        on_zone(post(name, "pw", int16_t(c.posted)), host("10.0.0.1"));
        zone_ *z = find_zone(name.c_str());
        ASSERT_NE(z, nullptr);
        EXPECT_EQ(z->qels, c.stored);
    }
}

TEST_F(zones, NameOfOneHundredTwentyIsAcceptedOneMoreRaisesTheAlarm) {
    const std::string ok(120, 'N');
    size_t m = mark();
    // A name of 120 characters is the longest kept. The console prints the placeholder line in its
    // place.
    on_zone(long_post(ok, ""), host("10.0.0.1"));
    ASSERT_EQ(nzone, 1);
    EXPECT_EQ(zone[0].name, ok);
    // The console never shows a line that long.
    EXPECT_EQ(lines_since(m), (lines{"ZONE POSTED:", "***** INTERNAL VALUE TOO BIG *****"}));
    EXPECT_TRUE(screen_.boxes.empty());

    const std::string bad(121, 'X');
    m = mark();
    // At 121 characters there is no zone, no reply and no console line. Two boxes appear, the
    // second naming the sender's address.
    on_zone(long_post(bad, ""), host("192.0.2.77", 4444));
    EXPECT_EQ(nzone, 1);
    EXPECT_EQ(zone[0].name, ok);
    EXPECT_TRUE(lines_since(m).empty());
    EXPECT_TRUE(net.out.empty());
    EXPECT_EQ(screen_.boxes,
              (lines{"SECURITY WARNING!! The Zone name is too long\r\nThis would have crashed PROGRAM! A normal zone "
                     "would not send this error.\r\nMOST LIKELY CAUSE: Hacker. Zone name:\r\n" +
                         bad,
                     "SECURITY ERROR sent from IP: 192.0.2.77"}));
}

// A screen whose first box stays open for exactly one nested message.
struct one_message_box final : screen {
    // The texts handed to box_open, in order.
    std::vector<std::string> boxes;
    // How many more box_waiting calls answer true. It is mutable because box_waiting is const.
    mutable int turns = 0;
    bool box_open(const char *text) override {
        boxes.emplace_back(text);
        // Only the first box gets one turn. Later boxes get none, so box_open returns false for
        // them.
        turns = boxes.size() == 1 ? 1 : 0;
        return turns > 0;
    }
    // The decrement comes after the test: the first call returns true and sets turns to 0, so
    // every later call returns false.
    bool box_waiting() const override { return turns-- > 0; }
    void box_close() override {}
};

// While the first box is open another zone server's handshake is handled;
// the second box still names the sender of the long name.
TEST_F(zones, SecondAlarmNamesTheOffenderEvenAfterNestedTraffic) {
    one_message_box s;
    scr = &s;
    // The long-name post and a handshake from another address are queued together. The handshake
    // is handled while the first box is open.
    net.in.push_back({serv.s, long_post(std::string(130, 'h'), ""), host("203.0.113.5")});
    net.in.push_back({serv.s, {1, 2, 3, 4}, host("10.8.8.8")});
    post_msg(WM_SOCK(1), uint16_t(serv.s), FD_READ);
    beav(WM_SOCK(1), uint16_t(serv.s), FD_READ);
    scr = &screen_;
    // The handshake was handled inside the first box: ipx moved on.
    ASSERT_EQ(net.out.size(), 1u);
    EXPECT_EQ(dotted_of(net.out[0].peer), "10.8.8.8");
    EXPECT_EQ(dotted_of(ipx), "10.8.8.8");
    ASSERT_EQ(s.boxes.size(), 2u);
    EXPECT_EQ(s.boxes[1], "SECURITY ERROR sent from IP: 203.0.113.5");
    EXPECT_EQ(nzone, 0);
}

// The longest description a datagram can carry runs to its 512th byte
// without a terminator; 400 characters of it are kept.
TEST_F(zones, LongDescriptionIsKeptToFourHundred) {
    std::string d;
    // 418 letters cycling a to z. Dropping the last byte removes the terminator and leaves exactly
    // 512 bytes, of which the first 400 description characters are kept.
    for (int i = 0; i < 418; ++i) d += char('a' + i % 26);
    bytes b = post("Wordy", "pw", 0, d);
    b.pop_back();
    ASSERT_EQ(b.size(), 512u);
    on_zone(b, host("10.0.0.1"));
    ASSERT_EQ(nzone, 1);
    EXPECT_EQ(zone[0].desc, d.substr(0, 400));
}

// Posted, updated, refused: a refresh takes everything anew, a conflict
// leaves the listed zone as it was.
TEST_F(zones, SamePasswordRefreshesOtherPasswordConflicts) {
    // A conflict at t + 50 leaves live at t + 185. The refresh at t + 100 moves it to t + 285.
    const time_t t = test_now;
    size_t m = mark();
    post_zone("Alpha", "one", 3, "first", host("10.0.0.1"));
    EXPECT_EQ(lines_since(m), (lines{"ZONE POSTED:", "Alpha"}));

    test_now = t + 50;
    m = mark();
    post_zone("Alpha", "two", 9, "intruder", host("10.6.6.6"));
    EXPECT_EQ(lines_since(m), (lines{"ZONE CONFLICT:", "Alpha"}));
    ASSERT_EQ(nzone, 1);
    EXPECT_EQ(dotted(zone[0].ip), std::string("10.0.0.1"));
    EXPECT_EQ(zone[0].desc, "first");
    EXPECT_EQ(zone[0].qels, 3);
    EXPECT_EQ(zone[0].password, "one");
    EXPECT_EQ(zone[0].live, t + 185);

    test_now = t + 100;
    m = mark();
    // The refresh takes the new sender's address. Its empty description becomes "NO DESCRIPTION!".
    post_zone("Alpha", "one", 5, "", host("10.0.0.2"));
    EXPECT_EQ(lines_since(m), (lines{"ZONE UPDATED:", "Alpha"}));
    ASSERT_EQ(nzone, 1);
    EXPECT_EQ(dotted(zone[0].ip), std::string("10.0.0.2"));
    EXPECT_EQ(zone[0].desc, "NO DESCRIPTION!");
    EXPECT_EQ(zone[0].qels, 5);
    EXPECT_EQ(zone[0].live, t + 285);
}

TEST_F(zones, NamesDifferingInCaseAreTwoZones) {
    post_zone("Alpha", "pw");
    // Names are compared with case, so both posts create zones.
    post_zone("alpha", "other");
    EXPECT_EQ(nzone, 2);
    EXPECT_EQ(screen_.lines, (lines{"ZONE POSTED:", "Alpha", "ZONE POSTED:", "alpha"}));
}

// With all 257 slots filled, a new name is refused with "TOO MANY ZONES POSTED!!!". A name already
// listed is still refreshed.
TEST_F(zones, TableTakesTwoHundredFiftySevenZones) {
    char name[16];
    for (int i = 0; i < 257; ++i) {
        snprintf(name, sizeof name, "Z%03d", i);
        post_zone(name, "pw");
    }
    ASSERT_EQ(nzone, 257);

    size_t m = mark();
    post_zone("OneTooMany", "pw");
    EXPECT_EQ(lines_since(m), (lines{"TOO MANY ZONES POSTED!!!"}));
    EXPECT_EQ(nzone, 257);
    EXPECT_EQ(find_zone("OneTooMany"), nullptr);

    m = mark();
    // The zones went in in order with none removed, so Z128 sits at index 128.
    post_zone("Z128", "pw", 4);
    EXPECT_EQ(lines_since(m), (lines{"ZONE UPDATED:", "Z128"}));
    EXPECT_EQ(zone[128].qels, 4);
    EXPECT_EQ(nzone, 257);
}

// Posted at t, the zone lives to t + 185. A sweep at t + 185 keeps it and one at t + 186 removes
// it, so removal needs now past live.
TEST_F(zones, ZoneLivesOneHundredEightyFiveSeconds) {
    const time_t t = test_now;
    post_zone("Alpha", "pw");
    test_now = t + 185;
    size_t m = mark();
    beav(WM_TIMER, 0, 0);
    EXPECT_EQ(nzone, 1);
    EXPECT_TRUE(lines_since(m).empty());

    test_now = t + 186;
    beav(WM_TIMER, 0, 0);
    EXPECT_EQ(nzone, 0);
    EXPECT_EQ(lines_since(m), (lines{"Zone Removed:", "Alpha"}));
}

// The last zone moves into a freed slot and waits there for the next sweep.
TEST_F(zones, ZoneMovedIntoAFreedSlotWaitsForTheNextSweep) {
    // A and C are posted at t and B at t + 100. At t + 186 both A and C are due.
    const time_t t = test_now;
    post_zone("A", "pw");
    test_now = t + 100;
    post_zone("B", "pw");
    test_now = t;
    post_zone("C", "pw");

    test_now = t + 186;
    size_t m = mark();
    kill_timeouts();
    // The sweep removes A and moves the last zone, C, into slot 0. It does not look at slot 0
    // again, so C survives this sweep.
    EXPECT_EQ(lines_since(m), (lines{"Zone Removed:", "A"}));
    ASSERT_EQ(nzone, 2);
    EXPECT_EQ(zone[0].name, "C");
    EXPECT_EQ(zone[1].name, "B");

    m = mark();
    kill_timeouts();
    // The next sweep finds C in slot 0, leaving only B.
    EXPECT_EQ(lines_since(m), (lines{"Zone Removed:", "C"}));
    ASSERT_EQ(nzone, 1);
    EXPECT_EQ(zone[0].name, "B");
}

TEST_F(zones, DropMatchesTheWholeNameExactly) {
    post_zone("My Zone", "pw");
    struct drop_case {
        const char *typed;
        lines said;
    };
    // Spaces right after "drop" are skipped. Case, inner spaces and trailing spaces must match
    // exactly. Once the zone is dropped, the same command finds nothing.
    const drop_case cases[] = {
        {"drop my zone", {"ZONE NOT FOUND:", "my zone"}},
        {"drop My Zone ", {"ZONE NOT FOUND:", "My Zone "}},
        {"drop My  Zone", {"ZONE NOT FOUND:", "My  Zone"}},
        {"drop My", {"ZONE NOT FOUND:", "My"}},
        {"drop   My Zone", {"ZONE DROPPED:", "My Zone"}},
        {"drop My Zone", {"ZONE NOT FOUND:", "My Zone"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.typed);
        size_t m = mark();
        type(c.typed);
        EXPECT_EQ(lines_since(m), c.said);
    }
    EXPECT_EQ(nzone, 0);
}

// An empty name is a zone of its own. A bare "drop" matches it.
TEST_F(zones, EmptyNameIsAZoneAndDropWithoutArgumentRemovesIt) {
    post_zone("Other", "pw");
    post_zone("", "pw");
    ASSERT_EQ(nzone, 2);
    EXPECT_EQ(lines_since(2), (lines{"ZONE POSTED:", ""}));
    size_t m = mark();
    type("drop");
    EXPECT_EQ(lines_since(m), (lines{"ZONE DROPPED:", ""}));
    ASSERT_EQ(nzone, 1);
    EXPECT_EQ(zone[0].name, "Other");
}

// A zone server on this machine is listed under the advertised address;
// any other loopback address is kept as it is.
TEST_F(zones, LoopbackPostIsListedUnderTheOwnAddress) {
    in_addr own{};
    inet_pton(AF_INET, "198.51.100.20", &own);
    myip = own.s_addr;
    post_zone("Here", "pw", 0, "", host("127.0.0.1"));
    post_zone("Near", "pw", 0, "", host("127.0.0.2"));
    ASSERT_EQ(nzone, 2);
    EXPECT_EQ(dotted(zone[0].ip), std::string("198.51.100.20"));
    EXPECT_EQ(dotted(zone[1].ip), std::string("127.0.0.2"));
}

// After a new post and after a refresh, the 32 bytes of pack at 46 to 77 must be zero. The name at
// 14 stays readable, and the zone still holds the password.
TEST_F(zones, PasswordDoesNotStayInTheSharedBuffer) {
    const bytes zeros(32, 0);
    post_zone("Alpha", "hunter2hunter2", 0, "desc");
    EXPECT_EQ(bytes(pack.begin() + 46, pack.begin() + 78), zeros);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&pack[14])), "Alpha");
    post_zone("Alpha", "hunter2hunter2", 0, "desc");
    EXPECT_EQ(zone[0].password, "hunter2hunter2");
    EXPECT_EQ(bytes(pack.begin() + 46, pack.begin() + 78), zeros);
}

// The largest datagram is 512 bytes; a longer one is a failed receive.
TEST_F(zones, DatagramOverFiveHundredTwelveBytesIsIgnored) {
    // A 417-character description makes the post exactly 512 bytes, the largest taken; its
    // description is cut to 400.
    bytes big = post("Big", "pw", 0, std::string(417, 'x'));
    ASSERT_EQ(big.size(), 512u);
    on_zone(big, host("10.0.0.1"));
    ASSERT_EQ(nzone, 1);
    EXPECT_EQ(zone[0].desc, std::string(400, 'x'));

    big = post("Bigger", "pw", 0, std::string(418, 'x'));
    ASSERT_EQ(big.size(), 513u);
    startlog();
    size_t m = mark();
    // At 513 bytes there is no zone, no reply and no console line. The trace ends right after
    // entering recv_zone.
    on_zone(big, host("10.0.0.1"));
    EXPECT_EQ(nzone, 1);
    EXPECT_TRUE(net.out.empty());
    EXPECT_TRUE(lines_since(m).empty());
    lines trace = trace_lines();
    ASSERT_GE(trace.size(), 2u);
    EXPECT_EQ(lines(trace.end() - 2, trace.end()), (lines{"CASE WM_SOCK(1):", "recv_zone(SOCKET w)"}));
    lines status = crlf_lines("status.txt");
    ASSERT_EQ(status.size(), 14u);
    EXPECT_EQ(status[6], "POINT OF EXECUTION: ZONE PACKET RECIEVED");
}

// A new name passes through find_zone (not found), then islocked, then the WAY IN and WAY OUT
// steps.
TEST_F(zones, TraceOfANewPostAndOfARefresh) {
    startlog();
    post_zone("Alpha", "pw", 0, "desc");
    const lines header = {"PROCESS LOGGING STARTED", "=======================", ""};
    lines want = header;
    for (const char *s : {"CASE WM_SOCK(1):", "recv_zone(SOCKET w)", "new_zone()", "find_zone(char *s)",
                          "END find_zone(char *s) (exit not found)", "islocked(char *s)",
                          "END islocked(char *s) (exit not locked or correct password)", "{", "IN", "WAY IN",
                          "WAY OUT", "OUT", "}", "END new_zone()", "END recv_zone(SOCKET w) (exit zone entry)"})
        want.emplace_back(s);
    EXPECT_EQ(trace_lines(), want);
    lines status = crlf_lines("status.txt");
    ASSERT_EQ(status.size(), 14u);
    EXPECT_EQ(status[6], "POINT OF EXECUTION: ZONE PACKET RECIEVED");

    size_t before = trace_lines().size();
    post_zone("Alpha", "pw");
    lines all = trace_lines();
    // A refresh of the same name finds the zone. It skips islocked and the WAY IN and WAY OUT
    // steps.
    EXPECT_EQ(lines(all.begin() + long(before), all.end()),
              (lines{"CASE WM_SOCK(1):", "recv_zone(SOCKET w)", "new_zone()", "find_zone(char *s)",
                     "END find_zone(char *s) (exit found zone)", "{", "IN", "OUT", "}", "END new_zone()",
                     "END recv_zone(SOCKET w) (exit zone entry)"}));
    EXPECT_EQ(screen_.lines, (lines{"ZONE POSTED:", "Alpha", "ZONE UPDATED:", "Alpha"}));
}
