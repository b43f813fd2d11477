// A public server end to end: forged list requests from many loopback
// addresses that never answer fill the connection table, and a real client
// still gets its list while the zone-list files stay within their bound.
#include "harness.h"

using namespace e2e;

namespace {

// A child that sends forged list requests, one from each of `hosts`
// addresses 127.1.x.y in turn, `per_second` a second, for `seconds`; it
// never reads. Stopped and reaped by the destructor.
class forger {
  public:
    forger(uint16_t port, int hosts, int per_second, int seconds) {
        pid_ = fork();
        if (pid_ != 0) return;
        auto end = clk::now() + std::chrono::seconds(seconds);
        bytes q = list_request(0);
        for (int i = 0; clk::now() < end; ++i) {
            int h = i % hosts;
            std::string src = "127.1." + std::to_string(h / 250) + "." + std::to_string(1 + h % 250);
            int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = addr_of(src.c_str());
            if (s >= 0 && bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_port = htons(port);
                to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                sendto(s, q.data(), q.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
            }
            if (s >= 0) close(s);
            usleep(useconds_t(1'000'000 / per_second));
        }
        _exit(0);
    }
    forger(const forger &) = delete;
    forger &operator=(const forger &) = delete;
    ~forger() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        int st;
        waitpid(pid_, &st, 0);
    }

  private:
    pid_t pid_ = -1;
};

} // namespace

// Rows: the defaults (the flood keeps the table full and the real client
// is turned away, which shows the flood works) and VXDIRSRV_PUBLIC=1.
TEST(public_e2e, RealClientGetsItsListWhileForgedHostsFillTheTable) {
    struct flood_case {
        const char *what;
        std::map<std::string, std::string> env;
        bool served;
        size_t most_files; // zone-list files at once
    };
    const flood_case cases[] = {
        {"defaults", {}, false, 65},
        {"public", {{"VXDIRSRV_PUBLIC", "1"}, {"VXDIRSRV_MAX_TRANSFERS", "16"}}, true, 16},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        server s({.env = c.env});
        // 20 zones from four hosts: a list of 16 chunks.
        for (int i = 0; i < 20; ++i) {
            udp z("127.0.3." + std::to_string(1 + i % 4));
            ASSERT_TRUE(post_ok(s, z, zone_post{.name = "Zone" + std::to_string(i), .password = "pw", .desc = std::string(300, 'x')}));
        }
        size_t m = s.mark();
        forger f(s.port.client, 3000, 200, 12);
        ASSERT_TRUE(s.wait_line("65 Connections established.", 5000ms)) << "the forged hosts did not fill the table";
        size_t most = 0;
        auto sample = [&] {
            auto files = s.temp_files();
            most = std::max(most, files.size());
        };
        bool served = false;
        std::string why;
        // A real client asks again from the same address when a list does
        // not come: asking twice shows it is there.
        udp real(fresh_host());
        for (int attempt = 0; attempt < (c.served ? 4 : 1) && !served; ++attempt) {
            fetched r = fetch_list(real, s.port.client, 0, {.bound = 2000ms});
            served = r.complete && r.error.empty();
            why = r.error;
            if (served) {
                EXPECT_EQ(r.chunks, 16u);
            }
            sample();
        }
        EXPECT_EQ(served, c.served) << why;
        for (int i = 0; i < 20; ++i) {
            sample();
            usleep(50000);
        }
        EXPECT_LE(most, c.most_files);
        EXPECT_GT(most, 0u);
        EXPECT_TRUE(s.has_line_since(m, "65 Connections established."));
    }
}
