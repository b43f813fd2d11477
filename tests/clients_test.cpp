// The client port: one connection per host, echo and list replies, short
// datagrams, the table limit, disconnects and the ten-second life.
#include "support.h"

namespace {

using lines = std::vector<std::string>;

// The screen line the tests expect after a connection is added or removed; count_line(2) gives "2
// Connections established.".
std::string count_line(int n) { return std::to_string(n) + " Connections established."; }

// A host of its own per index: 10.0.x.y.
ip_ nth_host(int i, uint16_t port = 40000) {
    std::string a = "10.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250);
    return host(a.c_str(), port);
}

} // namespace

// The fixture adds only sent_since. It copies net.out from index m to the end, so a test sees just
// the datagrams sent after it took net.out.size() as a mark.
class clients : public server_test {
  protected:
    // Datagrams sent since the mark.
    std::vector<fake_net::dgram> sent_since(size_t m) const { return {net.out.begin() + long(m), net.out.end()}; }
};

TEST_F(clients, EchoIsAnsweredWithSixBytes) {
    size_t m = mark();
    // Type byte 1 is an echo. The reply keeps the first byte and the next four, sets the type to 2
    // and drops the trailing 0xEE 0xFF. It goes out on the server's socket to the sender's own
    // address and port.
    on_client({0x5A, 1, 0x0A, 0x0B, 0x0C, 0x0D, 0xEE, 0xFF}, host("10.0.0.5", 1234));
    ASSERT_EQ(net.out.size(), 1u);
    EXPECT_EQ(net.out[0].s, sock.s);
    EXPECT_EQ(net.out[0].data, (bytes{0x5A, 2, 0x0A, 0x0B, 0x0C, 0x0D}));
    EXPECT_EQ(dotted_of(net.out[0].peer), "10.0.0.5");
    EXPECT_EQ(ntohs(net.out[0].peer.sin.sin_port), 1234);
    EXPECT_EQ(lines_since(m), (lines{count_line(1)}));
    EXPECT_EQ(ncon, 1);
}

TEST_F(clients, ListRequestIsAnsweredWithTenBytesThenChunks) {
    // A list request is answered first with a ten-byte type-4 header carrying the request's first
    // byte. Then come data chunks of type 3, each at least 12 bytes. The request's players value
    // is stored, here -2.
    on_client(client::list(-2, 0x77), host("10.0.0.5"));
    ASSERT_GE(net.out.size(), 2u);
    EXPECT_EQ(net.out[0].data, (bytes{0x77, 4, 0x21, 0x22, 0x23, 0x24, 0x25, 0xFE, 0xFF, 0xFF}));
    EXPECT_EQ(players, -2);
    for (size_t i = 1; i < net.out.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_GE(net.out[i].data.size(), 12u);
        EXPECT_EQ(net.out[i].data[0], 0x77);
        EXPECT_EQ(net.out[i].data[1], 3);
    }
    // A second request overwrites players, so the value comes from each request and not only the
    // first.
    on_client(client::list(0x01020304), host("10.0.0.5"));
    EXPECT_EQ(players, 0x01020304);
}

// Bytes a short datagram did not supply read as zero, never as what an
// earlier datagram or reply left in the shared buffer.
TEST_F(clients, ShortDatagramsSeeZerosNotStaleBytes) {
    const ip_ h = host("10.0.0.5");
    on_client(client::list(0), h);
    ASSERT_EQ(net.out.back().data[1], 3) << "a data chunk went last";

    // One byte: no type, so no answer (not a second list request).
    size_t m = net.out.size();
    // Moving the clock by 3 shows that even a datagram too short to have a type resets the
    // connection's life to now + 10.
    test_now += 3;
    on_client({0x41}, h);
    EXPECT_TRUE(sent_since(m).empty());
    EXPECT_EQ(con[0].live, test_now + 10);

    // A 40-byte datagram of 0xEE, type 0xEE, gets no answer. It leaves 0xEE in every buffer
    // position a following short case omits.
    bytes stale(40, 0xEE);
    stale[1] = 0xEE; // an unknown type: no answer, but the buffer is full of EE
    struct short_case {
        bytes in;
        bytes reply;
        int32_t players;
    };
    // In each case, the reply and players read zero wherever input is missing. Echo {0x43,1,9,8}
    // replies 9,8,0,0. The last list case supplies bytes up to position 8, so players is 6 | 7 <<
    // 8 with the higher bytes zero. Echo cases leave players at the -1 set below.
    const short_case cases[] = {
        {{0x42, 1}, {0x42, 2, 0, 0, 0, 0}, -1},
        {{0x43, 1, 9, 8}, {0x43, 2, 9, 8, 0, 0}, -1},
        {{0x44, 3}, {0x44, 4, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
        {{0x45, 3, 1, 2, 3, 4, 5, 6, 7}, {0x45, 4, 1, 2, 3, 4, 5, 6, 7, 0}, 6 | 7 << 8},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.in));
        players = -1;
        on_client(stale, h);
        m = net.out.size();
        on_client(c.in, h);
        auto got = sent_since(m);
        ASSERT_GE(got.size(), 1u);
        EXPECT_EQ(got[0].data, c.reply);
        EXPECT_EQ(players, c.players);
    }
}

// A known address from a new port is matched by address alone. The reply goes to port 1000, the
// first one seen, and no new connection or count line appears.
TEST_F(clients, KnownHostFromAnotherPortIsAnsweredAtTheFirstPort) {
    on_client(client::echo(), host("10.0.0.5", 1000));
    size_t m = mark();
    on_client(client::echo(), host("10.0.0.5", 2000));
    ASSERT_EQ(net.out.size(), 2u);
    EXPECT_EQ(ntohs(net.out[1].peer.sin.sin_port), 1000);
    EXPECT_EQ(ncon, 1);
    EXPECT_TRUE(lines_since(m).empty());
}

// With logging started, an empty datagram still enters recvreq and writes status.txt. Its 14 lines
// name the point of execution on the seventh. It creates no connection, no reply and no screen
// line.
TEST_F(clients, EmptyDatagramMakesNothing) {
    startlog();
    on_client({}, host("10.0.0.5"));
    EXPECT_EQ(ncon, 0);
    EXPECT_TRUE(net.out.empty());
    EXPECT_TRUE(screen_.lines.empty());
    lines t = trace_lines();
    ASSERT_GE(t.size(), 2u);
    EXPECT_EQ(lines(t.end() - 2, t.end()), (lines{"CASE WM_SOCK(0):", "recvreq()"}));
    lines status = crlf_lines("status.txt");
    ASSERT_EQ(status.size(), 14u);
    EXPECT_EQ(status[6], "POINT OF EXECUTION: USER PACKET RECIEVED");
}

// 65 connections at most; the 66th host is turned away unanswered while
// the known ones are served, and gets in once a place is free.
TEST_F(clients, SixtySixthHostIsTurnedAway) {
    // nth_host gives each index a distinct address, so 65 echoes fill the table exactly.
    for (int i = 0; i < 65; ++i) on_client(client::echo(), nth_host(i));
    ASSERT_EQ(ncon, 65);
    EXPECT_EQ(screen_.lines.back(), count_line(65));

    size_t m = mark();
    size_t sent = net.out.size();
    // The 66th address is refused with the overload line and no reply, and find_ip confirms it was
    // not stored.
    on_client(client::echo(), nth_host(65));
    EXPECT_EQ(ncon, 65);
    EXPECT_EQ(lines_since(m), (lines{"USERS Overloaded! Too many users!"}));
    EXPECT_EQ(net.out.size(), sent);
    EXPECT_EQ(find_ip(nth_host(65)), -1);

    on_client(client::echo(0x11), nth_host(64));
    ASSERT_EQ(net.out.size(), sent + 1);
    EXPECT_EQ(net.out.back().data[0], 0x11);

    // A disconnect from a known host frees a place, after which the refused address is admitted
    // and the count returns to 65.
    on_client(client::bye(), nth_host(3));
    EXPECT_EQ(ncon, 64);
    m = mark();
    on_client(client::echo(), nth_host(65));
    EXPECT_EQ(ncon, 65);
    EXPECT_EQ(lines_since(m), (lines{count_line(65)}));
}

// A disconnect from an unknown host first adds it (count 2) and then removes it (count 1); the
// disconnect itself gets no reply.
TEST_F(clients, DisconnectFromAnUnknownHostComesAndGoes) {
    on_client(client::echo(), host("10.0.0.1"));
    size_t m = mark();
    on_client(client::bye(), host("10.0.0.2"));
    EXPECT_EQ(lines_since(m), (lines{count_line(2), count_line(1)}));
    EXPECT_EQ(ncon, 1);
    EXPECT_EQ(net.out.size(), 1u) << "only the echo was answered";
}

// Each listed type gets no reply. The clock moves 4 seconds per type, so the live check proves
// every one refreshed the connection's life.
TEST_F(clients, UnknownTypesOnlyKeepTheConnectionAlive) {
    const ip_ h = host("10.0.0.1");
    on_client(client::echo(), h);
    for (int t : {0, 2, 5, 6, 8, 9, 100, 255}) {
        SCOPED_TRACE(t);
        test_now += 4;
        size_t sent = net.out.size();
        on_client({0x5A, uint8_t(t), 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, h);
        EXPECT_EQ(net.out.size(), sent);
        EXPECT_EQ(con[0].live, test_now + 10);
        EXPECT_EQ(ncon, 1);
    }
}

// At exactly live (t + 10) the WM_TIMER sweep keeps the connection. Only at t + 11 is it removed,
// with the timed-out line and a count of 0.
TEST_F(clients, SilentConnectionLivesTenSeconds) {
    const time_t t = test_now;
    on_client(client::echo(), host("10.0.0.1"));
    test_now = t + 10;
    size_t m = mark();
    beav(WM_TIMER, 0, 0);
    EXPECT_EQ(ncon, 1);
    EXPECT_TRUE(lines_since(m).empty());

    test_now = t + 11;
    beav(WM_TIMER, 0, 0);
    EXPECT_EQ(ncon, 0);
    EXPECT_EQ(lines_since(m), (lines{"USER Timed out.", count_line(0)}));
}

// The last connection moves into a freed slot and waits there for the
// next sweep.
TEST_F(clients, ConnectionMovedIntoAFreedSlotWaitsForTheNextSweep) {
    // a and c expire at t + 10, and b at t + 15. At t + 11 the first sweep removes a from slot 0
    // and moves the last connection, c, into it. That slot is not checked again in the same pass,
    // so c is left for the second sweep.
    const time_t t = test_now;
    const ip_ a = host("10.0.0.1"), b = host("10.0.0.2"), c = host("10.0.0.3");
    on_client(client::echo(), a);
    test_now = t + 5;
    on_client(client::echo(), b);
    test_now = t;
    on_client(client::echo(), c);

    test_now = t + 11;
    size_t m = mark();
    kill_timeouts();
    EXPECT_EQ(lines_since(m), (lines{"USER Timed out.", count_line(2)}));
    ASSERT_EQ(ncon, 2);
    EXPECT_EQ(dotted_of(con[0].ip), "10.0.0.3");
    EXPECT_EQ(dotted_of(con[1].ip), "10.0.0.2");

    m = mark();
    kill_timeouts();
    EXPECT_EQ(lines_since(m), (lines{"USER Timed out.", count_line(1)}));
    ASSERT_EQ(ncon, 1);
    EXPECT_EQ(dotted_of(con[0].ip), "10.0.0.2");
}

// A connection that goes, by disconnect or by silence, takes its zone-list
// file with it.
TEST_F(clients, RemovedConnectionTakesItsTransferFile) {
    // With a zone posted, each list request opens a transfer file of its own: a non-negative
    // descriptor and a distinct path. Removing a connection by disconnect or by timeout deletes
    // only that connection's file.
    post_zone("Alpha", "pw");
    const ip_ a = host("10.0.0.1"), b = host("10.0.0.2");
    on_client(client::list(0), a);
    on_client(client::list(0), b);
    ASSERT_GE(con[0].f.get(), 0);
    ASSERT_GE(con[1].f.get(), 0);
    const std::string fa = con[0].file, fb = con[1].file;
    ASSERT_NE(fa, fb);
    EXPECT_TRUE(std::filesystem::exists(fa));
    EXPECT_TRUE(std::filesystem::exists(fb));

    on_client(client::bye(), a);
    EXPECT_FALSE(std::filesystem::exists(fa));
    EXPECT_TRUE(std::filesystem::exists(fb));

    test_now += 11;
    kill_timeouts();
    EXPECT_EQ(ncon, 0);
    EXPECT_FALSE(std::filesystem::exists(fb));
}

// The whole trace must match line for line, so any trace call added or moved on this path changes
// the expected list.
TEST_F(clients, TraceOfAnEchoFromANewHost) {
    startlog();
    on_client(client::echo(), host("10.0.0.1"));
    lines t = trace_lines();
    const lines want = {"PROCESS LOGGING STARTED",
                        "=======================",
                        "",
                        "CASE WM_SOCK(0):",
                        "recvreq()",
                        "find_ip(ip_ &q)",
                        "END find_ip(ip_ &q) (exit ip not found)",
                        "new_ip(ip_ &a)",
                        "tellcon()",
                        "END tellcon()",
                        "END new_ip(ip_ &a)",
                        "gotfrom(int thecur)",
                        "letlive(int cur)",
                        "END letlive(int cur)",
                        "END gotfrom(int thecur) (exit request)",
                        "END recvreq() (exit user online)"};
    EXPECT_EQ(t, want);
}
