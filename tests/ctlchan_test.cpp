// The operator channel in-process: the real loop and a real socket, with the
// recording screen, the captured datagrams and the settable clock.
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "shell/ctlchan.h"
#include "shell/ctlframe.h"
#include "support.h"

namespace {

class ctlchan_test : public server_test {
  protected:
    void SetUp() override {
        server_test::SetUp();
        std::string why;
        ASSERT_TRUE(ctl_open("ctl.sock", why)) << why;
        // The loop wakes at least this often, so no wait below is unbounded.
        set_timer(20);
    }
    void TearDown() override {
        for (int c : conns) close(c);
        ctl_close();
        set_idle_hook(nullptr);
        server_test::TearDown();
    }

    std::vector<int> conns;

    int connect_ctl() {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        strcpy(a.sun_path, "ctl.sock");
        int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << strerror(errno);
        conns.push_back(s);
        return s;
    }
    static void say(int s, const std::string &b) { ASSERT_EQ(send(s, b.data(), b.size(), MSG_NOSIGNAL), ssize_t(b.size())); }

    // Run the loop (timer ticks are swallowed, so the sweep runs only when a
    // test asks) until pred holds; at most two seconds of messages.
    template <class F> bool loop_until(F pred) {
        int64_t end = mono_ms() + 2000;
        msg q;
        while (!pred()) {
            if (mono_ms() > end || !get_msg(q)) return false;
            if (q.m != WM_TIMER) dispatch(q);
        }
        return true;
    }

    // Read what has arrived on s without waiting.
    static void take(int s, std::string &into) {
        char b[65536];
        ssize_t n;
        while ((n = recv(s, b, sizeof b, MSG_DONTWAIT)) > 0) into.append(b, size_t(n));
    }
    static size_t answers(const std::string &all) {
        size_t n = all.compare(0, 2, ".\n") == 0 ? 1 : 0;
        for (size_t p = 0; (p = all.find("\n.\n", p)) != std::string::npos; ++p) ++n;
        return n;
    }
    // Send a line and run the loop until its answer is complete.
    std::vector<std::string> ask(int s, const std::string &line) {
        say(s, line + "\n");
        std::string all;
        EXPECT_TRUE(loop_until([&] {
            take(s, all);
            return answers(all) == 1;
        })) << "no answer to " << line;
        std::vector<std::string> v;
        size_t at = 0;
        for (size_t p; (p = all.find('\n', at)) != std::string::npos; at = p + 1) {
            std::string l = all.substr(at, p - at);
            if (l != ".") v.push_back(l[0] == '|' ? ctl_text(l) : l);
        }
        return v;
    }
};

// A console line may hold line feeds and backslashes (a posted zone's name);
// the answer escapes them and the client's reading gives the line back.
TEST_F(ctlchan_test, LinesWithLineFeedsSurviveTheFraming) {
    int c = connect_ctl();
    post_zone("Two\nlines \\n here", "pw");
    test_now += 186;
    EXPECT_EQ(ask(c, "verify"),
              (std::vector<std::string>{"Checking for timed out connections.", "Zone Removed:", "Two\nlines \\n here"}));
    EXPECT_EQ(nzone, 0);
}

// A client that sends and never reads holds up only itself: its lines stop
// running once its answers back up, the loop keeps serving others, and
// once it goes away its connection is dropped.
TEST_F(ctlchan_test, ClientThatDoesNotReadStallsNothing) {
    int hog = connect_ctl();
    fcntl(hog, F_SETFL, O_NONBLOCK);
    const size_t nlines = 20000;
    std::string many;
    for (size_t i = 0; i < nlines; ++i) many += "kill\n";
    size_t base = screen_.lines.size(), sent = 0, seen = SIZE_MAX;
    for (int round = 0; round < 1000; ++round) {
        ssize_t n = sent < many.size() ? send(hog, many.data() + sent, many.size() - sent, MSG_NOSIGNAL) : 0;
        if (n > 0) sent += size_t(n);
        // Everything queued, up to the next timer tick.
        msg q;
        while (get_msg(q) && q.m != WM_TIMER) dispatch(q);
        if (n <= 0 && screen_.lines.size() == seen) break;
        seen = screen_.lines.size();
    }
    size_t ran = screen_.lines.size() - base;
    EXPECT_GT(ran, 0u);
    EXPECT_LT(ran, nlines) << "every line ran although no answer was read";

    int other = connect_ctl();
    EXPECT_EQ(ask(other, "unlock Nobody"), std::vector<std::string>{"Name is not locked!"});
    EXPECT_EQ(screen_.lines.size() - base, ran + 1);
    EXPECT_EQ(ctl_clients(), 2);

    close(hog);
    conns.erase(conns.begin());
    EXPECT_TRUE(loop_until([] { return ctl_clients() == 1; }));
}

// A command that waits on a box lets another operator's command run inside;
// each answer gets its own lines only (the box is the waiting command's
// error), and the waiting one ends after.
TEST_F(ctlchan_test, BoxNestsAnotherOperatorsCommand) {
    // locks.dat cannot be replaced: saving the lock opens a box.
    ASSERT_EQ(mkdir("locks.dat", 0700), 0);
    ASSERT_EQ(mkdir("locks.dat/x", 0700), 0);
    screen_.hold_boxes = 1;
    int a = connect_ctl(), b = connect_ctl();
    static test_screen *the_screen = nullptr;
    static int b_fd = -1;
    static bool b_sent = false;
    static std::string b_got;
    the_screen = &screen_;
    b_fd = b;
    b_sent = false;
    b_got.clear();
    // While the box waits: b sends its line, and once b has its whole
    // answer the operator presses OK.
    set_idle_hook([] {
        if (!the_screen->box_waiting()) return;
        if (!b_sent) {
            b_sent = send(b_fd, "kill\n", 5, MSG_NOSIGNAL) == 5;
            return;
        }
        take(b_fd, b_got);
        if (answers(b_got) == 1) the_screen->ack_box();
    });
    say(a, "lock Haven pw\n");
    std::string a_got;
    EXPECT_TRUE(loop_until([&] {
        take(a, a_got);
        return answers(a_got) == 1;
    }));
    EXPECT_TRUE(b_sent);
    EXPECT_EQ(screen_.boxes, std::vector<std::string>{"Could not write locks file"});
    // The box is an error of a's command only.
    EXPECT_EQ(a_got, "| Name set locked!\n! Could not write locks file\n.\n");
    EXPECT_EQ(b_got, "| No longer Available! (why would you do this anyway?)\n.\n");
}

// Over-long lines are refused whole, however long, and the connection
// goes on with the next line; a CR before the line feed does not count.
TEST_F(ctlchan_test, OverLongLinesAreRefusedAndSkipped) {
    int c = connect_ctl();
    struct row {
        size_t len;
        bool cr;
        const char *answer;
    };
    const row rows[] = {
        {127, false, "| ZONE NOT FOUND:"},
        {127, true, "| ZONE NOT FOUND:"},
        {128, false, "! line too long: 128 characters, at most 127; not run"},
        {128, true, "! line too long: 128 characters, at most 127; not run"},
        {100000, false, "! line too long: 100000 characters, at most 127; not run"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::to_string(r.len) + (r.cr ? " and CR" : ""));
        std::string line = "drop " + std::string(r.len - 5, 'z') + (r.cr ? "\r" : "");
        auto got = ask(c, line);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got[0], r.answer[0] == '|' ? ctl_text(r.answer) : r.answer);
    }
    EXPECT_EQ(ask(c, "kill"), std::vector<std::string>{"No longer Available! (why would you do this anyway?)"});
}

} // namespace
