// Abuse controls end to end: the real server on loopback with peers on
// distinct 127.0.0.x sources; the ban file and its reload in verify mode,
// ban and unban typed and through vxdirsrv-ctl, the rate, the zone cap and
// bad settings.
#include "harness.h"

#ifndef VXDIRSRV_CTL_BIN
#error "VXDIRSRV_CTL_BIN must name the client under test"
#endif

using namespace e2e;

namespace {

// How many of n echo requests sent at once from c are answered.
int echo_burst(server &s, const udp &c, int n) {
    for (int i = 0; i < n; ++i) c.send(s.port.client, echo_request());
    int got = 0;
    while (c.recv(300ms)) ++got;
    return got;
}

// vxdirsrv-ctl with args in dir; its stdout once it has ended (bounded).
std::string run_ctl(const fs::path &dir, const std::vector<std::string> &args, int &code) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return "<pipe>";
    std::vector<std::string> a{VXDIRSRV_CTL_BIN};
    a.insert(a.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &x : a) argv.push_back(x.data());
    argv.push_back(nullptr);
    std::string cwd = dir.string();
    pid_t p = fork();
    if (p == 0) {
        dup2(out[1], 1);
        if (chdir(cwd.c_str()) != 0) _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    std::string got;
    pollfd pf{out[0], POLLIN, 0};
    auto end = clk::now() + 10s;
    while (clk::now() < end && poll(&pf, 1, 100) >= 0) {
        if (!pf.revents) continue;
        char b[4096];
        ssize_t r = read(out[0], b, sizeof b);
        if (r <= 0) break;
        got.append(b, size_t(r));
    }
    close(out[0]);
    int st = 0;
    code = -1;
    for (int i = 0; i < 500; ++i) {
        if (waitpid(p, &st, WNOHANG) == p) {
            code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return got;
        }
        usleep(10000);
    }
    kill(p, SIGKILL);
    waitpid(p, &st, 0);
    ADD_FAILURE() << "vxdirsrv-ctl did not end";
    return got;
}

} // namespace

// A banned source gets nothing on any port and leaves no trace in the
// status snapshot; its neighbour is served.
TEST(abuse_e2e, BannedSourceGetsNothingOnAnyPort) {
    server s({.letters = "vl", .files = {{"bans.txt", "# spam\n127.0.0.66\n"}}, .env = {{"VXDIRSRV_BANS", "bans.txt"}}});
    udp bad("127.0.0.66"), good("127.0.0.67");
    good.send(s.port.client, echo_request());
    ASSERT_TRUE(good.recv());
    size_t m = s.mark();
    bad.send(s.port.client, echo_request());
    bad.send(s.port.client, list_request(0));
    bad.send(s.port.zone, zone_post{.name = "Spam", .password = "x"}.build());
    bad.send(s.port.zone, bytes{1, 2, 3, 4});
    bad.send(s.port.control, to_bytes(","));
    EXPECT_TRUE(bad.quiet());
    ASSERT_TRUE(s.sync());
    // The snapshot of the last datagram handled names the good host.
    std::string status = s.file("status.txt");
    EXPECT_EQ(status.find("127.0.0.66"), std::string::npos) << status;
    EXPECT_NE(status.find("127.0.0.67"), std::string::npos) << status;
    EXPECT_FALSE(s.has_line_since(m, "ZONE POSTED:"));
    EXPECT_FALSE(s.has_line_since(m, "2 Connections"));
    good.send(s.port.client, echo_request());
    EXPECT_TRUE(good.recv());
}

// In verify mode, with no sweep timer, a changed ban file is read within
// seconds and the zone and connection of the newly banned host go.
TEST(abuse_e2e, ReloadRemovesANewlyBannedHostInVerifyMode) {
    server s({.letters = "v", .files = {{"bans.txt", "# nobody yet\n"}}, .env = {{"VXDIRSRV_BANS", "bans.txt"}}});
    udp spam("127.0.0.70"), fine("127.0.0.71");
    ASSERT_TRUE(post_ok(s, spam, {.name = "Spammer", .password = "x"}));
    ASSERT_TRUE(post_ok(s, fine, {.name = "Fine", .password = "y"}));
    spam.send(s.port.client, echo_request());
    ASSERT_TRUE(spam.recv());
    {
        std::ofstream f(s.dir() / "bans.txt", std::ios::app);
        f << "127.0.0.70   # caught\n";
    }
    EXPECT_TRUE(s.expect_lines({"Ban list reloaded: 1 entries (was 0).", "BANNED 127.0.0.70: zone removed: Spammer",
                                "BANNED 127.0.0.70: connection removed.", "0 Connections established."},
                               5000ms));
    spam.send(s.port.client, echo_request());
    EXPECT_TRUE(spam.quiet());
    // The other zone is still listed.
    udp asker("127.0.0.72");
    auto got = fetch_list(asker, s.port.client, 0);
    ASSERT_TRUE(got.complete) << got.error;
    auto list = parse_list(got.file);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].name, "Fine");
}

// "ban" and "unban" typed on the console and through vxdirsrv-ctl change
// the file, keep its comments and take effect at once.
TEST(abuse_e2e, BanAndUnbanFromConsoleAndControlSocket) {
    server s({.letters = "v",
              .files = {{"bans.txt", "# operators' list\n203.0.113.7\n"}},
              .env = {{"VXDIRSRV_BANS", "bans.txt"}, {"VXDIRSRV_CONTROL_SOCKET", "ctl.sock"}}});
    udp a("127.0.0.75");
    a.send(s.port.client, echo_request());
    ASSERT_TRUE(a.recv());

    s.mark();
    s.type("ban 127.0.0.75");
    EXPECT_TRUE(s.expect_lines({"127.0.0.75 banned.", "BANNED 127.0.0.75: connection removed."}));
    a.send(s.port.client, echo_request());
    EXPECT_TRUE(a.quiet());
    EXPECT_EQ(s.file("bans.txt"), "# operators' list\n203.0.113.7\n127.0.0.75\n");

    int code = -1;
    std::string out = run_ctl(s.dir(), {"-s", "ctl.sock", "unban", "127.0.0.75"}, code);
    EXPECT_EQ(code, 0);
    EXPECT_NE(out.find("127.0.0.75 unbanned."), std::string::npos) << out;
    a.send(s.port.client, echo_request());
    EXPECT_TRUE(a.recv());
    EXPECT_EQ(s.file("bans.txt"), "# operators' list\n203.0.113.7\n");

    out = run_ctl(s.dir(), {"-s", "ctl.sock", "ban", "127.0.0.73/29"}, code);
    EXPECT_EQ(code, 0);
    EXPECT_NE(out.find("ban 127.0.0.73/29: host bits set"), std::string::npos) << out;
    out = run_ctl(s.dir(), {"-s", "ctl.sock", "ban", "127.0.0.72/30"}, code);
    EXPECT_NE(out.find("127.0.0.72/30 banned."), std::string::npos) << out;
    a.send(s.port.client, echo_request());
    EXPECT_TRUE(a.quiet());
    // The command's own save is not taken for a change on disk.
    s.mark();
    usleep(600000);
    EXPECT_FALSE(s.has_line_since(s.cursor(), "Ban list reloaded"));
}

// A burst from one source is cut at the rate while another source, and a
// trusted one, are served in full.
TEST(abuse_e2e, RateCutsABurstWhileOthersAreServed) {
    server s({.letters = "v", .env = {{"VXDIRSRV_RATE_PER_ADDR", "40"}, {"VXDIRSRV_TRUSTED", "127.0.0.1,127.0.0.90/31"}}});
    udp loud("127.0.0.80"), quiet("127.0.0.81"), trusted("127.0.0.91");
    auto t0 = clk::now();
    for (int i = 0; i < 400; ++i) {
        loud.send(s.port.client, echo_request());
        if (i % 40 == 0) quiet.send(s.port.client, echo_request());
    }
    int loud_got = 0, quiet_got = 0;
    while (loud.recv(300ms)) ++loud_got;
    double secs = std::chrono::duration<double>(clk::now() - t0).count();
    while (quiet.recv(100ms)) ++quiet_got;
    EXPECT_EQ(quiet_got, 10);
    EXPECT_GE(loud_got, 40);
    EXPECT_LE(loud_got, 40 + int(40 * secs) + 1) << "over " << secs << " s";
    EXPECT_EQ(echo_burst(s, trusted, 200), 200);
    // A second later the loud source is served again.
    usleep(1000000);
    EXPECT_GE(echo_burst(s, loud, 10), 10);
}

// The attack of the issue: hundreds of made-up zones from one address take
// only its cap; a real zone from elsewhere is still listed.
TEST(abuse_e2e, ZoneCapLeavesRoomForOthers) {
    server s({.letters = "v", .env = {{"VXDIRSRV_ZONES_PER_ADDR", "32"}}});
    udp spam("127.0.0.66"), real("127.0.0.67");
    size_t m = s.mark();
    for (int i = 0; i < 257; ++i) {
        spam.send(s.port.zone, zone_post{.name = "Fake " + std::to_string(i), .password = "x"}.build());
        if (i % 32 == 31) {
            ASSERT_TRUE(s.sync());
        }
    }
    ASSERT_TRUE(s.sync());
    int posted = 0, denied = 0, said = 0;
    for (size_t i = m; i < s.lines().size(); ++i) {
        const std::string &l = s.lines()[i];
        posted += l == "ZONE POSTED:";
        denied += l == "ZONE DENIED:";
        said += l.rfind("ZONE CAP: 127.0.0.66 holds its 32 zones", 0) == 0;
    }
    EXPECT_EQ(posted, 32);
    EXPECT_EQ(denied, 257 - 32);
    EXPECT_EQ(said, 1);
    s.mark();
    EXPECT_TRUE(post_ok(s, real, {.name = "Real Zone", .password = "pw"}));
}

// A bad setting ends the start with exit code 2 and a clear line.
TEST(abuse_e2e, BadSettingsEndWithExitCodeTwo) {
    const std::pair<const char *, const char *> rows[] = {
        {"VXDIRSRV_RATE_PER_ADDR", "lots"},
        {"VXDIRSRV_ZONES_PER_ADDR", "-1"},
        {"VXDIRSRV_TRUSTED", "10.0.0.1/8"},
    };
    for (auto [name, value] : rows) {
        SCOPED_TRACE(name);
        server s({.env = {{name, value}}, .wait_ready = false});
        ASSERT_TRUE(eventually([&] { return !s.running(); }, 5000ms));
        EXPECT_EQ(s.stop(), 2);
        EXPECT_NE(s.err_raw().find(name), std::string::npos) << s.err_raw();
    }
}
