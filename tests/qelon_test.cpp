// The server's dispatch, the control port, the own address and the option
// letters.
#include <arpa/inet.h>
#include <fstream>

#include "support.h"

namespace {

// The whole datagram the control port sends back for a version query, trailing zero byte included;
// ControlPortRequests compares it byte for byte, so a changed version text or a dropped terminator
// fails there.
const bytes version_reply = {'V', 'O', 'R', 'K', ' ', '1', '.', '0', '8', 0};

// Copies the characters only, with no terminating zero, so text(",") is a one-byte datagram.
bytes text(const std::string &s) { return bytes(s.begin(), s.end()); }

} // namespace

class dispatch : public server_test {
  protected:
    // A control datagram; an empty one still has storage behind it, so the
    // fake receive never copies from a null pointer.
    void control(const bytes &d, const ip_ &from) {
        // The datagram is queued on the control socket before the read notification is raised, so
        // the receive inside beav finds it and net.in is empty again afterwards.
        net.in.push_back({vork.s, d, from});
        net.in.back().data.reserve(1);
        // The socket is passed cut to 16 bits with FD_READ as the event, the form the dispatcher
        // is given for a control datagram.
        beav(WM_SOCK(2), uint16_t(vork.s), FD_READ);
    }
    // Trace lines after the log's three-line header.
    std::vector<std::string> traced() {
        auto t = trace_lines();
        // The min keeps a trace shorter than the header from putting begin() past end(); a
        // two-line trace yields an empty list.
        return {t.begin() + std::min<long>(3, long(t.size())), t.end()};
    }
};

// The control port answers "," with the version and "A" by showing the
// window; only the first byte counts.
TEST_F(dispatch, ControlPortRequests) {
    // Rows with a comma or an 'A' anywhere but byte 0 show that only the first byte decides
    // between a version reply, showing the window and nothing.
    const struct {
        const char *what;
        bytes data;
        bool reply, shown;
    } rows[] = {
        {"version query", text(","), true, false},
        {"longer version query", text(",xyz"), true, false},
        {"show request", text("A"), false, true},
        {"longer show request", text("AB"), false, true},
        {"empty datagram", {}, false, false},
        {"lower-case a", text("a"), false, false},
        {"other byte", text("V"), false, false},
        {"zero byte", {0}, false, false},
        {"high byte", {0xac}, false, false},
        {"comma second", text("x,"), false, false},
    };
    startlog();
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        // Each row clears the sent datagrams, hides the screen and removes status.txt, so the
        // checks below see only this row's effects and a fresh snapshot.
        net.out.clear();
        screen_.visible = false;
        size_t m = mark();
        unlink("status.txt");
        const ip_ from = host("10.3.4.5", 50123);
        control(r.data, from);
        // Even the empty datagram is taken off the fake queue.
        EXPECT_TRUE(net.in.empty());
        if (r.reply) {
            ASSERT_EQ(net.out.size(), 1u);
            EXPECT_EQ(net.out[0].s, vork.s);
            EXPECT_EQ(net.out[0].data, version_reply);
            EXPECT_EQ(dotted_of(net.out[0].peer), "10.3.4.5");
            // The reply goes back to the sender's own port, 50123 here.
            EXPECT_EQ(ntohs(net.out[0].peer.sin.sin_port), 50123);
        } else {
            EXPECT_TRUE(net.out.empty());
        }
        EXPECT_EQ(screen_.visible, r.shown);
        EXPECT_TRUE(lines_since(m).empty());
        // Every control notification takes its snapshot.
        auto s = crlf_lines("status.txt");
        ASSERT_EQ(s.size(), 14u);
        EXPECT_EQ(s[6], "POINT OF EXECUTION: EXTRA PORT REQUEST");
        // The case label is the last trace line, so nothing more is traced for a control request.
        EXPECT_EQ(traced().back(), "CASE WM_SOCK(2):");
    }
}

TEST_F(dispatch, ShowRequestShowsAHiddenWindow) {
    // The window is hidden by the "hide" command first, so the show request has something to
    // change.
    type("hide");
    EXPECT_FALSE(window_visible());
    on_control(text("A"), host("10.3.4.5"));
    EXPECT_TRUE(window_visible());
    EXPECT_TRUE(screen_.visible);
}

// A notification with nothing waiting still writes its trace line and snapshot.
TEST_F(dispatch, ControlNotificationWithoutADatagram) {
    startlog();
    beav(WM_SOCK(2), uint16_t(vork.s), FD_READ);
    EXPECT_TRUE(net.out.empty());
    // With nothing waiting the trace holds only the case label.
    EXPECT_EQ(traced(), std::vector<std::string>{"CASE WM_SOCK(2):"});
    EXPECT_EQ(crlf_lines("status.txt").at(6), "POINT OF EXECUTION: EXTRA PORT REQUEST");
}

// The control byte replaces byte 0 of the buffer; byte 1 and the last
// sender are still those of the last client datagram.
TEST_F(dispatch, SnapshotAfterAControlRequest) {
    startlog();
    on_client({9, 1, 2, 3, 4, 5}, host("10.0.0.7", 50000));
    ASSERT_EQ(net.out.size(), 1u);
    on_control(text(",q"), host("10.9.9.9", 1234));
    auto s = crlf_lines("status.txt");
    ASSERT_EQ(s.size(), 14u);
    // 44 is the code of ',' now in byte 0; the second value is left from the client datagram, not
    // the 'q' the control request carried.
    EXPECT_EQ(s[7], "PACKET REQUEST BYTES: 44, 2");
    EXPECT_EQ(s[8], "LAST IP to send packet: 10.0.0.7");
    EXPECT_EQ(s[9], "LAST PORT: 50000");
}

// Only a read event receives; the error code in the high half is not looked at.
TEST_F(dispatch, SocketEventsOnClientAndZonePorts) {
    // The low half must be FD_READ alone: FD_READ | FD_WRITE does not receive, while FD_READ with
    // any value in the high half does.
    const struct {
        unsigned port;
        uint32_t l;
        bool receives;
    } rows[] = {
        {0, FD_WRITE, false}, {1, FD_WRITE, false},          {0, FD_READ | FD_WRITE, false},
        {1, 0, false},        {0, FD_WRITE | 10035u << 16, false}, {0, FD_READ, true},
        {1, FD_READ, true},   {0, FD_READ | 10054u << 16, true},   {1, FD_READ | 10040u << 16, true},
    };
    startlog();
    for (const auto &r : rows) {
        SCOPED_TRACE("port " + std::to_string(r.port) + " l " + std::to_string(r.l));
        // Trace, status file, tables and queues start empty on each row so the rows that do not
        // receive can prove no snapshot was written.
        trace_reset();
        unlink("status.txt");
        startlog();
        tables_reset();
        net.in.clear();
        net.out.clear();
        int s = r.port == 0 ? sock.s : serv.s;
        // An echo request or a zone handshake, both answered when received.
        net.in.push_back({s, r.port == 0 ? bytes{9, 1, 2, 3, 4, 5} : bytes{10, 11, 12, 13}, host("10.0.0.8", 7000)});
        size_t m = mark();
        // beav returns 0 for a handled message whether or not it received.
        EXPECT_EQ(beav(WM_SOCK(r.port), uint16_t(s), r.l), 0);
        std::string case_line = "CASE WM_SOCK(" + std::to_string(r.port) + "):";
        if (r.receives) {
            EXPECT_TRUE(net.in.empty());
            EXPECT_EQ(net.out.size(), 1u);
            EXPECT_EQ(traced().front(), case_line);
        } else {
            EXPECT_EQ(net.in.size(), 1u);
            EXPECT_TRUE(net.out.empty());
            EXPECT_TRUE(lines_since(m).empty());
            EXPECT_EQ(traced(), std::vector<std::string>{case_line});
            // Unlike the control port, these ports write no snapshot without a receive.
            EXPECT_FALSE(std::filesystem::exists("status.txt"));
        }
    }
}

TEST_F(dispatch, UnknownMessagesAreNotHandled) {
    startlog();
    for (unsigned m : {0u, WM_CREATE, WM_DESTROY, WM_PAINT, WM_QUIT, WM_CHAR, WM_COMMAND, WM_RBUTTONUP, 274u, 276u,
                       WM_SOCK(3), 1023u, 0xffffu}) {
        SCOPED_TRACE(m);
        // Messages the dispatcher does not handle return 1 and leave no trace line.
        EXPECT_EQ(beav(m, uint16_t(sock.s), FD_READ), 1);
    }
    EXPECT_TRUE(traced().empty());
    for (unsigned m : {WM_TIMER, WM_SOCK(0), WM_SOCK(1), WM_SOCK(2)}) {
        SCOPED_TRACE(m);
        // Handled messages return 0 even with socket 0 and an FD_WRITE event.
        EXPECT_EQ(beav(m, 0, FD_WRITE), 0);
    }
}

// The tick takes its snapshot before the sweep has removed anything.
TEST_F(dispatch, TimerSnapshotsThenSweeps) {
    startlog();
    post_zone("Old", "pw");
    // Old is 200 seconds old at the tick and New 100; the test expects the sweep to remove Old
    // alone.
    test_now += 100;
    post_zone("New", "pw");
    test_now += 100;
    size_t m = mark();
    EXPECT_EQ(beav(WM_TIMER, 0, 0), 0);
    auto s = crlf_lines("status.txt");
    ASSERT_EQ(s.size(), 14u);
    // Two zones counted shows the snapshot was taken before Old was removed.
    EXPECT_EQ(s[4], "ZONES POSTED: 2");
    EXPECT_EQ(s[6], "POINT OF EXECUTION: TIMER");
    ASSERT_EQ(nzone, 1);
    EXPECT_EQ(zone[0].name, "New");
    EXPECT_EQ(lines_since(m), (std::vector<std::string>{"Zone Removed:", "Old"}));
    auto t = traced();
    auto at = std::find(t.begin(), t.end(), "CASE WM_TIMER:");
    ASSERT_NE(at, t.end());
    ASSERT_NE(at + 1, t.end());
    // kill_timeouts is traced immediately after the timer's case label.
    EXPECT_EQ(at[1], "kill_timeouts()");
}

TEST_F(dispatch, OwnAddressFromIpTxt) {
    const struct {
        const char *what;
        const char *content; // nullptr: no ip.txt
        const char *myip;
    } rows[] = {
        {"missing", nullptr, "127.0.0.1"},
        {"plain", "10.1.2.3", "10.1.2.3"},
        {"CR LF", "10.1.2.3\r\n", "10.1.2.3"},
        {"LF", "10.1.2.3\n", "10.1.2.3"},
        {"empty", "", "127.0.0.1"},
        {"garbage", "garbage", "127.0.0.1"},
        {"out of range", "300.1.1.1", "127.0.0.1"},
        {"longest", "192.168.100.200\r\n", "192.168.100.200"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        unlink("ip.txt");
        if (r.content) std::ofstream("ip.txt", std::ios::binary) << r.content;
        // Both are zeroed so each row shows what find_myip sets; evilip comes back as loopback on
        // every row.
        myip = evilip = 0;
        size_t m = mark();
        find_myip();
        EXPECT_STREQ(dotted(myip), r.myip);
        EXPECT_STREQ(dotted(evilip), "127.0.0.1");
        // A bad ip.txt is not logged.
        EXPECT_TRUE(lines_since(m).empty());
    }
}

// A zone on this machine is listed under the advertised address.
TEST_F(dispatch, OwnAddressReplacesLoopbackPosts) {
    std::ofstream("ip.txt", std::ios::binary) << "10.1.2.3\r\n";
    find_myip();
    post_zone("Local", "pw", 0, "", host("127.0.0.1"));
    post_zone("Remote", "pw", 0, "", host("10.7.7.7"));
    ASSERT_EQ(nzone, 2);
    // The loopback post is stored under the address read from ip.txt; other senders keep their
    // own.
    EXPECT_STREQ(dotted(zone[0].ip), "10.1.2.3");
    EXPECT_STREQ(dotted(zone[1].ip), "10.7.7.7");
}

TEST_F(dispatch, OptionLettersAnywhereInTheCommandLine) {
    const struct {
        const char *cmdline;
        bool v, h, p, l;
    } rows[] = {
        {"", false, false, false, false},
        {"help", false, true, true, true},
        {"V", false, false, false, false},
        {"HPL", false, false, false, false},
        {"-v", true, false, false, false},
        {"/l p", false, false, true, true},
        {"xxvxx", true, false, false, false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.cmdline);
        command = r.cmdline;
        // Letters match anywhere and only in lower case: "help" sets h, p and l, while "V" and
        // "HPL" set nothing.
        EXPECT_EQ(has_letter('v'), r.v);
        EXPECT_EQ(has_letter('h'), r.h);
        EXPECT_EQ(has_letter('p'), r.p);
        EXPECT_EQ(has_letter('l'), r.l);
    }
    // The command line is emptied so later tests see no option letters.
    command = "";
}
