// Descriptors at the edges: operator connections whose numbers pass 65,535,
// and an operator channel whose process has no descriptor left.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/un.h>
#include <thread>

#include "harness.h"

using namespace e2e;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

const char sockname[] = "ctl.sock";

// The descriptor numbers a process holds.
std::set<int> open_fds(pid_t pid) {
    std::set<int> v;
    std::error_code ec;
    for (auto &e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) v.insert(std::stoi(e.path().filename().string()));
    return v;
}

int ctl_connect(const server &s) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string p = (s.dir() / sockname).string();
    strncpy(a.sun_path, p.c_str(), sizeof a.sun_path - 1);
    int c = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c >= 0 && connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(c);
        return -1;
    }
    return c;
}

// Send a line and read its answer up to the end mark; empty when none came
// within the bound.
std::string ask(int c, const std::string &line, ms bound = 3000ms) {
    std::string l = line + "\n";
    if (send(c, l.data(), l.size(), MSG_NOSIGNAL) != ssize_t(l.size())) return "";
    std::string all;
    auto end = clk::now() + bound;
    pollfd p{c, POLLIN, 0};
    while (clk::now() < end) {
        if (poll(&p, 1, 50) <= 0) continue;
        char b[4096];
        ssize_t n = recv(c, b, sizeof b, MSG_DONTWAIT);
        if (n <= 0) break;
        all.append(b, size_t(n));
        if (all.size() >= 2 && (all == ".\n" || all.ends_with("\n.\n"))) return all;
    }
    return "";
}

struct closer {
    std::vector<int> fds;
    ~closer() {
        for (int f : fds) close(f);
    }
};

} // namespace

// With every descriptor below 65,536 taken, an operator's connection gets a
// number above it and is answered like any other.
TEST(descriptors, OperatorConnectionAbove65535IsAnswered) {
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit big{70000, 70000};
    if (old.rlim_max < big.rlim_max && setrlimit(RLIMIT_NOFILE, &big) != 0)
        GTEST_SKIP() << "RLIMIT_NOFILE cannot be raised to 70000 here (hard limit " << old.rlim_max << ")";
    if (old.rlim_cur < big.rlim_cur && setrlimit(RLIMIT_NOFILE, &big) != 0) GTEST_SKIP() << "RLIMIT_NOFILE cannot be raised";
    // Descriptors the server inherits, filling every number up to 65,540.
    std::vector<int> held;
    {
        int null = open("/dev/null", O_RDONLY);
        ASSERT_GE(null, 0);
        for (int fd = 3; fd <= 65540; ++fd)
            if (fcntl(fd, F_GETFD) < 0 && dup2(null, fd) == fd) held.push_back(fd);
        close(null);
    }
    auto release = [&] {
        for (int f : held) close(f);
        held.clear();
    };
    std::optional<server> s;
    s.emplace(options{.letters = "v", .env = {{"VXDIRSRV_CONTROL_SOCKET", sockname}}});
    release();
    setrlimit(RLIMIT_NOFILE, &old);
    closer cs;
    // The test's own descriptors were closed at the start: operators fill
    // those numbers first (at most the channel's 15 more).
    auto fds = open_fds(s->pid());
    int holes = 0;
    for (int k = 0; k < 65536; ++k) holes += !fds.count(k);
    ASSERT_LT(holes, 16) << "too many free descriptors below 65,536 in the server";
    for (int i = 0; i < holes; ++i) {
        int c = ctl_connect(*s);
        ASSERT_GE(c, 0);
        cs.fds.push_back(c);
        EXPECT_NE(ask(c, "fake Low" + std::to_string(i)), "");
    }
    int c = ctl_connect(*s);
    ASSERT_GE(c, 0);
    cs.fds.push_back(c);
    std::string a = ask(c, "fake High");
    EXPECT_NE(a.find("High"), std::string::npos) << a;
    auto after = open_fds(s->pid());
    EXPECT_GT(*after.rbegin(), 65535);
    EXPECT_EQ(s->stop(), 0);
}

// Out of descriptors, the operator channel stops watching its listener
// (the loop sleeps), says so once, and accepts again once a descriptor is
// free: the operator waiting is then answered.
TEST(descriptors, OutOfDescriptorsTheChannelWaitsWithoutSpinning) {
    server s({.letters = "v", .env = {{"VXDIRSRV_CONTROL_SOCKET", sockname}}});
    closer cs;
    // Room for exactly one operator: the lowest free number is the last.
    auto fds = open_fds(s.pid());
    int lowest = 0;
    while (fds.count(lowest)) ++lowest;
    rlimit r{rlim_t(lowest + 1), rlim_t(lowest + 1)};
    size_t m = s.mark();
    ASSERT_EQ(prlimit(s.pid(), RLIMIT_NOFILE, &r, nullptr), 0) << strerror(errno);
    int first = ctl_connect(s);
    ASSERT_GE(first, 0);
    cs.fds.push_back(first);
    EXPECT_NE(ask(first, "fake").find("Placeing Fake Zone."), std::string::npos);

    // A second operator waits in the backlog.
    int second = ctl_connect(s);
    ASSERT_GE(second, 0);
    cs.fds.push_back(second);
    std::string line = "fake\n";
    ASSERT_EQ(send(second, line.data(), line.size(), MSG_NOSIGNAL), ssize_t(line.size()));
    EXPECT_TRUE(s.wait_line("Operator connections wait: Too many open files.", 1000ms));
    if (!sanitized) {
        const long hz = sysconf(_SC_CLK_TCK);
        long t0 = cpu_ticks(s.pid());
        std::this_thread::sleep_for(1500ms);
        long t1 = cpu_ticks(s.pid());
        printf("[ emfile   ] %ld ticks of 1/%ld s in 1.5 s\n", t1 - t0, hz);
        ASSERT_GE(t0, 0);
        EXPECT_LT(t1 - t0, hz / 5) << "CPU time in 1.5 s while out of descriptors, in ticks of 1/" << hz << " s";
    } else {
        std::this_thread::sleep_for(1000ms);
    }
    auto count = [&](const std::string &l) {
        int n = 0;
        for (size_t i = m; i < s.lines().size(); ++i) n += s.lines()[i].starts_with(l);
        return n;
    };
    EXPECT_EQ(count("Operator connections wait"), 1);
    EXPECT_EQ(count("Placeing Fake Zone."), 1) << "only the first operator's line has run";

    // The first operator leaves: the second is taken and answered.
    close(first);
    cs.fds.erase(cs.fds.begin());
    std::string all;
    pollfd p{second, POLLIN, 0};
    auto end = clk::now() + 3000ms;
    while (clk::now() < end && !all.ends_with("\n.\n")) {
        if (poll(&p, 1, 50) <= 0) continue;
        char b[4096];
        ssize_t n = recv(second, b, sizeof b, MSG_DONTWAIT);
        if (n <= 0) break;
        all.append(b, size_t(n));
    }
    EXPECT_NE(all.find("Placeing Fake Zone."), std::string::npos) << all;
    // It leaves too: there is room again, and that is said.
    close(second);
    cs.fds.clear();
    EXPECT_TRUE(s.wait_line("Operator connections accepted again.", 3000ms));
    EXPECT_EQ(count("Operator connections wait"), 1);
    int again = ctl_connect(s);
    ASSERT_GE(again, 0);
    cs.fds.push_back(again);
    EXPECT_NE(ask(again, "fake").find("Placeing Fake Zone."), std::string::npos);
    EXPECT_EQ(s.stop(), 0);
}
