// The window procedure, the message loop and the modal boxes that nest it.
#include <csignal>

#include "support.h"

namespace {

// A message nobody handles, posted last so that taking messages never waits.
constexpr unsigned sentinel = WM_USER + 100;

// The messages waiting in the queue, taken without dispatching them; stops
// at the quit message (included as WM_QUIT).
std::vector<unsigned> drain() {
    post_msg(sentinel, 0, 0);
    std::vector<unsigned> v;
    msg q;
    for (;;) {
        if (!get_msg(q)) {
            v.push_back(WM_QUIT);
            return v;
        }
        if (q.m == sentinel) return v;
        v.push_back(q.m);
    }
}

void post_typing(const std::string &s) {
    for (unsigned char c : s) post_msg(WM_CHAR, c, 0);
}

const std::string kill_line = "No longer Available! (why would you do this anyway?)";

using messages = std::vector<unsigned>;

// A loop that should have ended but waits for input ends the test program
// instead of hanging it.
struct watchdog {
    watchdog() { alarm(20); }
    ~watchdog() { alarm(0); }
    watchdog(const watchdog &) = delete;
    watchdog &operator=(const watchdog &) = delete;
};

} // namespace

class window : public server_test {
  protected:
    size_t count(const std::string &l) const { return size_t(std::count(screen_.lines.begin(), screen_.lines.end(), l)); }
};

TEST_F(window, ExitCommandAndDestroyPostTheQuit) {
    for (unsigned m : {WM_COMMAND, WM_DESTROY}) {
        SCOPED_TRACE(m);
        EXPECT_EQ(VORK_CALLBACK_MYWC(m, IDM_EXIT, 0), 0);
        EXPECT_EQ(drain(), messages{WM_QUIT});
        loop_reset();
    }
}

// Signals reach the loop as messages: the quits as the Exit command,
// SIGUSR1 as the logs' reopen (once however many came), both when both came.
TEST_F(window, SignalsBecomeMessages) {
    watchdog dog;
    loop_signals();
    struct sig_case {
        std::vector<int> sigs;
        messages want;
    };
    const sig_case cases[] = {
        {{SIGTERM}, {WM_COMMAND}},          {{SIGINT}, {WM_COMMAND}},
        {{SIGHUP}, {WM_COMMAND}},           {{SIGUSR1}, {WM_REOPEN}},
        {{SIGUSR1, SIGUSR1}, {WM_REOPEN}}, {{SIGTERM, SIGUSR1}, {WM_REOPEN, WM_COMMAND}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.sigs));
        for (int sig : c.sigs) raise(sig);
        // The first waits for the loop to wake; the rest are queued by then.
        msg q;
        ASSERT_TRUE(get_msg(q));
        messages got{q.m};
        if (q.m == WM_COMMAND) {
            EXPECT_EQ(q.w, IDM_EXIT);
        }
        for (unsigned m : drain()) got.push_back(m);
        EXPECT_EQ(got, c.want);
        loop_reset();
    }
}

TEST_F(window, OtherCommandNumbersChangeNothing) {
    for (uint16_t w : {0, 1, 100, 102, 0x165}) {
        SCOPED_TRACE(w);
        EXPECT_EQ(VORK_CALLBACK_MYWC(WM_COMMAND, w, 0), 0);
        EXPECT_EQ(drain(), messages{});
    }
    EXPECT_TRUE(screen_.lines.empty());
}

TEST_F(window, CharactersEditTheInputLine) {
    for (uint16_t c : {uint16_t('h'), uint16_t('i'), uint16_t('x'), uint16_t(8), uint16_t('!')}) VORK_CALLBACK_MYWC(WM_CHAR, c, 0);
    EXPECT_STREQ(edt, "hi!");
    size_t m = mark();
    for (char c : std::string("\b\b\bkill")) VORK_CALLBACK_MYWC(WM_CHAR, uint8_t(c), 0);
    VORK_CALLBACK_MYWC(WM_CHAR, 13, 0);
    EXPECT_EQ(lines_since(m), std::vector<std::string>{kill_line});
    EXPECT_STREQ(edt, "");
}

// Each socket notification reaches the server's dispatch.
TEST_F(window, SocketNotificationsReachTheServer) {
    net.in.push_back({vork.s, {','}, host("127.0.0.9", 5000)});
    EXPECT_EQ(VORK_CALLBACK_MYWC(WM_SOCK(2), uint16_t(vork.s), FD_READ), 0);
    ASSERT_EQ(net.out.size(), 1u);
    EXPECT_EQ(net.out[0].s, vork.s);
    EXPECT_EQ(std::string(net.out[0].data.begin(), net.out[0].data.end()), std::string("VORK 1.08", 10));

    net.in.push_back({serv.s, post("Alpha", "pw"), host("10.0.0.1")});
    VORK_CALLBACK_MYWC(WM_SOCK(1), uint16_t(serv.s), FD_READ);
    EXPECT_EQ(nzone, 1);

    net.in.push_back({sock.s, {7, 1, 2, 3, 4, 5}, host("10.0.0.2", 6000)});
    VORK_CALLBACK_MYWC(WM_SOCK(0), uint16_t(sock.s), FD_READ);
    ASSERT_EQ(net.out.size(), 2u);
    EXPECT_EQ(net.out[1].data, (bytes{7, 2, 2, 3, 4, 5}));
    EXPECT_TRUE(net.in.empty());
}

TEST_F(window, UnknownMessagesChangeNothing) {
    startlog();
    for (char c : std::string("typed")) key_char(uint8_t(c));
    net.in.push_back({vork.s, {','}, host("127.0.0.9", 5000)});
    size_t m = mark();
    for (unsigned msgno : {0u, 3u, 5u, 16u, 256u, 513u, WM_RBUTTONUP, WM_SOCK(3), WM_USER + 50, 0xffffu}) {
        SCOPED_TRACE(msgno);
        EXPECT_EQ(VORK_CALLBACK_MYWC(msgno, uint16_t(vork.s), FD_READ), 0);
    }
    EXPECT_EQ(drain(), messages{});
    EXPECT_TRUE(lines_since(m).empty());
    EXPECT_STREQ(edt, "typed");
    EXPECT_EQ(net.in.size(), 1u);
    EXPECT_TRUE(net.out.empty());
    EXPECT_FALSE(screen_.visible);
    EXPECT_EQ(trace_lines().size(), 3u);
}

TEST_F(window, LoopDispatchesInOrderUntilTheQuit) {
    watchdog guard;
    // The Backspace only makes "kill" if it comes after the "x".
    post_typing("kix\bll\r");
    post_msg(WM_COMMAND, IDM_EXIT, 0);
    run_app();
    EXPECT_EQ(count(kill_line), 1u);
    EXPECT_STREQ(edt, "");
    EXPECT_EQ(drain(), messages{});
}

TEST_F(window, TwoTextBoxJoinsWithALineBreak) {
    const struct {
        const char *m1, *m2, *shown;
    } rows[] = {
        {"Could not find compatible winsock.dll", "Too bad! :(", "Could not find compatible winsock.dll\r\nToo bad! :("},
        {"only", "", "only\r\n"},
        {"", "second", "\r\nsecond"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.shown);
        screen_.boxes.clear();
        okbox(r.m1, r.m2);
        EXPECT_EQ(screen_.boxes, std::vector<std::string>{r.shown});
    }
    EXPECT_EQ(open_boxes(), 0);
}

// A box that waits keeps the program going: typing and the timer are
// handled inside it. A line sink stands in for the operator's OK.
class boxes : public window {
  protected:
    std::string ack_on;
    static void ack_sink(const char *s, void *ctx) {
        auto *t = static_cast<boxes *>(ctx);
        if (t->ack_on == s) t->screen_.ack_box();
    }
};

TEST_F(boxes, WaitingBoxDispatchesPostedMessages) {
    watchdog guard;
    struct row {
        const char *what;
        void (*post)();
        const char *ack_on;
    };
    const row rows[] = {
        {"typing", [] { post_typing("kill\r"); }, "No longer Available! (why would you do this anyway?)"},
        {"timer", [] { post_msg(WM_TIMER, 0, 0); }, "Zone Removed:"},
    };
    set_line_sink(ack_sink, this);
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        post_zone("Old", "pw");
        test_now += 200;
        ack_on = r.ack_on;
        screen_.hold_boxes = 1;
        r.post();
        // A quit after them ends the box should nothing acknowledge it.
        post_msg(WM_COMMAND, IDM_EXIT, 0);
        okbox("waiting");
        EXPECT_EQ(screen_.boxes.back(), "waiting");
        EXPECT_TRUE(screen_.waiting.empty());
        EXPECT_EQ(open_boxes(), 0);
        EXPECT_EQ(drain(), messages{WM_COMMAND});
        tables_reset();
    }
    EXPECT_EQ(count(kill_line), 1u);
    EXPECT_EQ(count("Zone Removed:"), 1u);
}

// Boxes opened by handlers inside boxes, as a remote sender can raise one
// box per datagram: a sink opens the next box whenever a new client host is
// counted, and then acknowledges the box whose loop handled that datagram.
class nested_boxes : public window {
  protected:
    int opened = 0, wanted = 0;
    bool ack = true;
    static void sink(const char *s, void *ctx) {
        auto *t = static_cast<nested_boxes *>(ctx);
        if (!std::string(s).ends_with(" Connections established.")) return;
        if (t->opened < t->wanted) {
            ++t->opened;
            okbox(("box " + std::to_string(t->opened + 1)).c_str());
        }
        if (t->ack) t->screen_.ack_box();
    }
    // The first box; each datagram from a new host handled inside opens the
    // next, until `total` boxes were asked for. A quit follows the datagrams.
    void open_nested(int total, int datagrams) {
        wanted = total - 1;
        set_line_sink(sink, this);
        for (int i = 1; i <= datagrams; ++i) {
            net.in.push_back({sock.s, {9, 1, 0, 0, 0, 0}, host(("10.0.1." + std::to_string(i)).c_str())});
            post_msg(WM_SOCK(0), uint16_t(sock.s), FD_READ);
        }
        post_msg(WM_COMMAND, IDM_EXIT, 0);
        okbox("box 1");
    }
};

TEST_F(nested_boxes, NinthBoxGoesToTheLogAndTheCallerGoesOn) {
    watchdog guard;
    qellog();
    screen_.hold_boxes = 20;
    testing::internal::CaptureStderr();
    open_nested(9, 9);
    std::string err = testing::internal::GetCapturedStderr();
    std::vector<std::string> shown;
    for (int i = 1; i <= 8; ++i) shown.push_back("box " + std::to_string(i));
    EXPECT_EQ(screen_.boxes, shown);
    EXPECT_NE(err.find("box 9"), std::string::npos) << err;
    EXPECT_EQ(err.find("box 8"), std::string::npos) << err;
    auto log = crlf_lines("qellog.txt");
    EXPECT_EQ(std::count(log.begin(), log.end(), "box 9"), 1);
    EXPECT_EQ(std::count(log.begin(), log.end(), "box 8"), 0);
    EXPECT_TRUE(screen_.waiting.empty());
    EXPECT_EQ(open_boxes(), 0);
    // Eight boxes each handled one datagram; the ninth and the quit still wait.
    EXPECT_EQ(ncon, 8);
    EXPECT_EQ(drain(), (messages{WM_SOCK(0), WM_COMMAND}));
}

TEST_F(nested_boxes, EightBoxesOpenWithoutTheLog) {
    watchdog guard;
    screen_.hold_boxes = 20;
    testing::internal::CaptureStderr();
    open_nested(8, 8);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(screen_.boxes.size(), 8u);
    EXPECT_EQ(open_boxes(), 0);
    EXPECT_EQ(drain(), messages{WM_COMMAND});
}

// A quit taken inside nested boxes closes each of them on the way out and
// still ends the outer loop, once.
TEST_F(nested_boxes, QuitInsideBoxesReachesTheOuterLoop) {
    watchdog guard;
    for (int depth : {1, 3}) {
        SCOPED_TRACE(depth);
        loop_reset();
        tables_reset();
        screen_.boxes.clear();
        opened = 0;
        screen_.hold_boxes = depth;
        // Nobody acknowledges: only the quit can close the boxes.
        ack = false;
        open_nested(depth, depth - 1);
        EXPECT_EQ(screen_.boxes.size(), size_t(depth));
        EXPECT_EQ(ncon, depth - 1);
        EXPECT_TRUE(screen_.waiting.empty());
        EXPECT_EQ(open_boxes(), 0);
        EXPECT_EQ(drain(), messages{WM_QUIT});
        EXPECT_EQ(drain(), messages{});
    }
}

// A tick hook runs again and again with no timer and no traffic, as in
// manual verify mode, and its work reaches the loop (here: a quit).
TEST_F(window, TickHookRunsWithoutTimerOrTraffic) {
    watchdog w;
    static int calls = 0;
    calls = 0;
    add_tick([] {
        if (++calls == 3) post_quit();
    });
    msg q;
    int taken = 0;
    while (get_msg(q)) ++taken;
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(taken, 0);
}

namespace {
int64_t due_at = -1;
int64_t due() { return due_at; }
constexpr unsigned guest = WM_USER + 60;
} // namespace

// A guest library's deadline: the loop waits for it, not past it, and posts
// its message once when it comes.
TEST_F(window, DeadlineWakesTheLoopAndPostsItsMessageOnce) {
    watchdog w; // a loop that ignores the deadline would wait for ever
    add_deadline(due, guest);
    struct deadline_case {
        const char *what;
        int64_t ahead_ms;
    };
    for (const deadline_case &c : {deadline_case{"already due", -5}, deadline_case{"due soon", 40}}) {
        SCOPED_TRACE(c.what);
        int64_t t0 = mono_ms();
        due_at = t0 + c.ahead_ms;
        msg q;
        ASSERT_TRUE(get_msg(q));
        EXPECT_EQ(q.m, guest);
        EXPECT_EQ(q.w, 0);
        EXPECT_GE(mono_ms(), due_at) << "posted before its time";
        // Once taken and moved to never, nothing more comes of it.
        due_at = -1;
        EXPECT_EQ(drain(), messages{});
    }
}

// A descriptor travels whole in a notification, beyond 16 bits too (a
// server with a raised open-file limit gets numbers above 65,535), and a
// descriptor no longer watched leaves nothing queued under its number, nor
// takes away another's that agrees with it in the low 16 bits.
TEST_F(window, NotificationsCarryTheWholeDescriptor) {
    constexpr unsigned m = WM_USER + 60;
    for (int fd : {3, 65535, 65536, 65536 + 3, 70000, 1 << 20}) {
        SCOPED_TRACE(fd);
        sock_select(fd, m);
        sock_repost_read(fd);
        post_msg(sentinel, 0, 0);
        std::vector<std::pair<uint32_t, uint32_t>> got;
        msg q;
        while (get_msg(q) && q.m != sentinel) got.push_back({q.w, q.l});
        EXPECT_EQ(got, (std::vector<std::pair<uint32_t, uint32_t>>{{uint32_t(fd), FD_WRITE}, {uint32_t(fd), FD_READ}}));

        // Two descriptors 65,536 apart: dropping one keeps the other's.
        int other = fd + 65536;
        sock_select(other, m);
        sock_repost_read(fd);
        unwatch_fd(fd);
        post_msg(sentinel, 0, 0);
        got.clear();
        while (get_msg(q) && q.m != sentinel) got.push_back({q.w, q.l});
        EXPECT_EQ(got, (std::vector<std::pair<uint32_t, uint32_t>>{{uint32_t(other), FD_WRITE}}));
        unwatch_fd(other);
        EXPECT_EQ(drain(), messages{});
    }
}
