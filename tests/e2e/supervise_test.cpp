// The service manager's side end to end: a datagram socket of the test's own
// stands in for systemd's notify socket and hears the readiness, the status
// lines, the watchdog pings and the quit; a stopped server pings no more.
#include <sys/un.h>

#include "harness.h"
#include "redis.h"

using namespace e2e;

namespace {

// The service manager: a Unix datagram socket in a directory of its own.
class manager {
  public:
    manager() {
        char t[] = "/tmp/vx-notify.XXXXXX";
        if (!mkdtemp(t)) throw std::runtime_error("mkdtemp");
        dir_ = t;
        path = dir_ / "notify";
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            throw std::runtime_error("notify socket");
    }
    manager(const manager &) = delete;
    manager &operator=(const manager &) = delete;
    ~manager() {
        close(fd_);
        fs::remove_all(dir_);
    }

    // The settings systemd gives a Type=notify service with WatchdogSec=.
    std::map<std::string, std::string> env(int watchdog_ms) const {
        return {{"NOTIFY_SOCKET", path.string()}, {"WATCHDOG_USEC", std::to_string(watchdog_ms * 1000)}};
    }

    // The next message, or nothing within bound.
    std::optional<std::string> next(ms bound) {
        auto end = clk::now() + bound;
        for (;;) {
            auto left = std::chrono::duration_cast<ms>(end - clk::now()).count();
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, int(std::max<long long>(left, 0))) == 1) {
                char b[4096];
                ssize_t n = recv(fd_, b, sizeof b, 0);
                if (n >= 0) {
                    std::string m(b, size_t(n));
                    heard.push_back(m);
                    return m;
                }
            }
            if (clk::now() >= end) return std::nullopt;
        }
    }

    // Messages until one holds text; that one, or nothing within bound.
    std::optional<std::string> until(std::string_view text, ms bound) {
        auto end = clk::now() + bound;
        while (clk::now() < end) {
            auto m = next(std::chrono::duration_cast<ms>(end - clk::now()));
            if (m && m->find(text) != std::string::npos) return m;
        }
        return std::nullopt;
    }

    // How many messages holding text arrive within span.
    int count(std::string_view text, ms span) {
        int n = 0;
        auto end = clk::now() + span;
        while (clk::now() < end) {
            auto m = next(std::chrono::duration_cast<ms>(end - clk::now()));
            if (m && m->find(text) != std::string::npos) ++n;
        }
        return n;
    }

    fs::path path;
    std::vector<std::string> heard; // every message, for failure output

  private:
    fs::path dir_;
    int fd_ = -1;
};

std::string all_of(const std::vector<std::string> &v) {
    std::string s;
    for (auto &m : v) s += "[" + m + "]\n";
    return s;
}

// Readiness comes once the ports answer, with the first status; the status
// follows the tables; the watchdog pings come from the loop a few times a
// second; a clean quit says so.
TEST(supervise, ReadyStatusPingsAndStopping) {
    manager sd;
    server s({.letters = "v", .env = sd.env(400), .wait_ready = false});
    auto ready = sd.until("READY=1", 5000ms);
    ASSERT_TRUE(ready) << all_of(sd.heard) << s.err_raw();
    // Sent before the control port was bound, a "," would be lost.
    auto v = s.control({','}, 1000ms);
    ASSERT_TRUE(v) << "READY=1 came before the control port answered";
    EXPECT_NE(ready->find("STATUS=Zones 0, connections 0, transfers 0"), std::string::npos) << *ready;

    // Half the watchdog time or less between pings: about five in a second.
    EXPECT_GE(sd.count("WATCHDOG=1", 1000ms), 3) << all_of(sd.heard);

    udp zs("127.0.2.10");
    ASSERT_TRUE(post_ok(s, zs, {.name = "Alpha", .password = "pw"}));
    auto st = sd.until("STATUS=Zones 1,", 5000ms);
    EXPECT_TRUE(st) << all_of(sd.heard);

    ASSERT_EQ(s.stop(), 0);
    EXPECT_TRUE(sd.until("STOPPING=1", 2000ms)) << all_of(sd.heard);
}

// A loop that does not turn sends no pings: stopped, the server is silent;
// resumed, it pings again.
TEST(supervise, StoppedServerSendsNoPings) {
    manager sd;
    server s({.letters = "v", .env = sd.env(400)});
    ASSERT_TRUE(sd.until("WATCHDOG=1", 2000ms)) << all_of(sd.heard);
    ASSERT_EQ(kill(s.pid(), SIGSTOP), 0);
    // What was sent before the stop took hold.
    sd.count("", 300ms);
    size_t before = sd.heard.size();
    EXPECT_EQ(sd.count("", 1500ms), 0) << all_of({sd.heard.begin() + long(before), sd.heard.end()});
    ASSERT_EQ(kill(s.pid(), SIGCONT), 0);
    EXPECT_TRUE(sd.until("WATCHDOG=1", 2000ms)) << all_of(sd.heard);
    EXPECT_EQ(s.stop(), 0);
}

// Without WATCHDOG_USEC the manager wants no pings: readiness and status only.
TEST(supervise, NoWatchdogNoPings) {
    manager sd;
    server s({.letters = "v", .env = {{"NOTIFY_SOCKET", sd.path.string()}}});
    ASSERT_TRUE(sd.until("READY=1", 2000ms)) << all_of(sd.heard);
    EXPECT_EQ(sd.count("WATCHDOG=1", 1000ms), 0) << all_of(sd.heard);
    EXPECT_EQ(s.stop(), 0);
}

// With the shared registry configured, readiness waits for its load (the
// console line that says so is out before READY=1), and the status says
// whether it is in step.
TEST(supervise, ReadinessWaitsForTheRegistry) {
    if (!redis_installed()) GTEST_SKIP() << redis_server_bin << " is not installed (Debian package redis-server)";
    redis r;
    manager sd;
    auto env = sd.env(1000);
    env["VXDIRSRV_REDIS"] = r.where();
    env["VXDIRSRV_CLUSTER"] = "c1";
    server s({.letters = "v", .env = env, .wait_ready = false});
    auto ready = sd.until("READY=1", 8000ms);
    ASSERT_TRUE(ready) << all_of(sd.heard);
    // Written before READY=1 was sent, so in the pipe already: no waiting.
    EXPECT_TRUE(s.has_line_since(0, "REGISTRY: joined cluster c1")) << s.out_raw();
    EXPECT_NE(ready->find("; registry "), std::string::npos) << *ready;
    EXPECT_TRUE(sd.until("; registry up", 5000ms)) << all_of(sd.heard);
    EXPECT_EQ(s.stop(), 0);
}

} // namespace
