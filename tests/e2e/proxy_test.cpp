// The tests' own TCP proxy, against a listener of the test's own standing in
// for Redis: the test holds both ends of every forwarded connection, so it
// sees each byte, each end and each hold for itself.
#include "proxy.h"

using namespace e2e;

namespace {

// A socket descriptor closed on scope exit.
struct sock {
    int fd = -1;
    explicit sock(int f = -1) : fd(f) {}
    sock(sock &&o) noexcept : fd(std::exchange(o.fd, -1)) {}
    sock &operator=(sock &&o) noexcept {
        std::swap(fd, o.fd);
        return *this;
    }
    ~sock() {
        if (fd >= 0) close(fd);
    }
    void reset() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
};

// The stand-in for Redis: a listener on a spare loopback port.
struct upstream {
    sock l;
    uint16_t port = 0;
    upstream() {
        l.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (bind(l.fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(l.fd, 16) != 0 ||
            getsockname(l.fd, reinterpret_cast<sockaddr *>(&a), &n) != 0)
            throw std::runtime_error("listen");
        port = ntohs(a.sin_port);
    }
    // The next connection the proxy made, within the bound.
    sock take(ms bound = 2000ms) {
        pollfd p{l.fd, POLLIN, 0};
        if (poll(&p, 1, int(bound.count())) != 1) return sock{};
        return sock{accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC)};
    }
};

sock dial(uint16_t port) {
    sock s{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(s.fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) s.reset();
    return s;
}

void put(const sock &s, const std::string &b) { ASSERT_EQ(::send(s.fd, b.data(), b.size(), MSG_NOSIGNAL), ssize_t(b.size())); }

// What arrives within the bound: bytes until n of them came, the bound
// passed, or the other side closed ("<eof>" is appended then; "<reset>"
// when it was reset).
std::string got(const sock &s, size_t n, ms bound = 1000ms) {
    std::string b;
    auto end = clk::now() + bound;
    while (b.size() < n) {
        auto left = std::chrono::duration_cast<ms>(end - clk::now()).count();
        if (left <= 0) break;
        pollfd p{s.fd, POLLIN, 0};
        if (poll(&p, 1, int(left)) != 1) break;
        char c[4096];
        ssize_t k = read(s.fd, c, sizeof c);
        if (k == 0) return b + "<eof>";
        if (k < 0) return b + "<reset>";
        b.append(c, size_t(k));
    }
    return b;
}

// Nothing at all arrives (no byte, no end) within the bound.
bool silent(const sock &s, ms bound = 300ms) {
    pollfd p{s.fd, POLLIN, 0};
    return poll(&p, 1, int(bound.count())) == 0;
}

// A client connected through the proxy and the upstream end of it.
struct pair_ {
    sock cl, up;
};
pair_ through(proxy &px, upstream &u) {
    pair_ p;
    p.cl = dial(px.port);
    p.up = u.take();
    return p;
}

} // namespace

// Bytes pass both ways unchanged, in order; a client that closes closes
// the upstream side, and Redis closing closes the client.
TEST(proxy, PassesBothWaysAndCloses) {
    upstream u;
    proxy px(u.port);
    auto c = through(px, u);
    ASSERT_GE(c.cl.fd, 0);
    ASSERT_GE(c.up.fd, 0);
    std::string big(200000, 'x');
    for (size_t i = 0; i < big.size(); i += 7) big[i] = char('a' + i % 26);
    put(c.cl, big);
    EXPECT_EQ(got(c.up, big.size()), big);
    put(c.up, "+PONG\r\n");
    EXPECT_EQ(got(c.cl, 7), "+PONG\r\n");
    c.cl.reset();
    EXPECT_EQ(got(c.up, 1), "<eof>");

    auto d = through(px, u);
    d.up.reset();
    EXPECT_EQ(got(d.cl, 1), "<eof>");
    EXPECT_EQ(px.stat(), std::make_pair(0, 0));
}

// A delay keeps every byte back for at least its time, both ways.
TEST(proxy, DelayHoldsBytesBack) {
    upstream u;
    proxy px(u.port);
    ASSERT_TRUE(px.delay(400));
    auto c = through(px, u);
    put(c.cl, "up");
    EXPECT_TRUE(silent(c.up, 250ms));
    EXPECT_EQ(got(c.up, 2, 2000ms), "up");
    put(c.up, "down");
    EXPECT_TRUE(silent(c.cl, 250ms));
    EXPECT_EQ(got(c.cl, 4, 2000ms), "down");
    // A client that closes with bytes still delayed: they arrive, then the end.
    put(c.cl, "late");
    c.cl.reset();
    EXPECT_EQ(got(c.up, 5, 2000ms), "late<eof>");
}

// A delay of one way of one connection, named by its accept order: the
// other way and the other connections are not delayed; a connection not
// accepted yet gets its delay when it comes; "conns" lists the open ones;
// "pass" ends every delay; a malformed delay is refused.
TEST(proxy, DelayOfOneConnectionOneWay) {
    upstream u;
    proxy px(u.port);
    auto a = through(px, u);
    auto b = through(px, u);
    EXPECT_EQ(px.conns(), (std::vector<int>{1, 2}));
    ASSERT_TRUE(px.delay("down", 400, 1));
    ASSERT_TRUE(px.delay("up", 400, 3));
    put(a.cl, "up1");
    EXPECT_EQ(got(a.up, 3, 200ms), "up1");
    put(a.up, "down1");
    EXPECT_TRUE(silent(a.cl, 250ms));
    EXPECT_EQ(got(a.cl, 5, 2000ms), "down1");
    put(b.up, "down2");
    EXPECT_EQ(got(b.cl, 5, 200ms), "down2");

    auto c = through(px, u);
    EXPECT_EQ(px.conns(), (std::vector<int>{1, 2, 3}));
    put(c.cl, "up3");
    EXPECT_TRUE(silent(c.up, 250ms));
    EXPECT_EQ(got(c.up, 3, 2000ms), "up3");
    put(c.up, "down3");
    EXPECT_EQ(got(c.cl, 5, 200ms), "down3");

    ASSERT_TRUE(px.pass());
    put(a.up, "again");
    EXPECT_EQ(got(a.cl, 5, 200ms), "again");
    for (auto bad : {"delay", "delay up", "delay sideways 5", "delay 5 conn", "delay 5 conn 0", "delay 5 con 1", "delay -5"})
        EXPECT_EQ(px.ask(bad), std::string("unknown command: ") + bad);
}

// Held connections deliver nothing either way; a client that closes one
// leaves the upstream side open; release delivers everything in order and
// then the end. "hold existing" lets new connections through, "hold all"
// holds them too.
TEST(proxy, HoldKeepsBytesUntilRelease) {
    struct case_ {
        const char *what;
        bool all;
    };
    for (auto k : {case_{"hold existing", false}, case_{"hold all", true}}) {
        SCOPED_TRACE(k.what);
        upstream u;
        proxy px(u.port);
        auto c = through(px, u);
        put(c.cl, "a");
        ASSERT_EQ(got(c.up, 1), "a");
        ASSERT_TRUE(k.all ? px.hold_all() : px.hold_existing());
        EXPECT_EQ(px.stat(), std::make_pair(1, 1));
        put(c.cl, "b");
        put(c.cl, "c");
        put(c.up, "x");
        EXPECT_TRUE(silent(c.up));
        EXPECT_TRUE(silent(c.cl));

        // A new connection: through at once, or held with the others.
        auto n = through(px, u);
        put(n.cl, "new");
        if (k.all) {
            EXPECT_TRUE(silent(n.up));
        } else {
            EXPECT_EQ(got(n.up, 3), "new");
        }
        EXPECT_EQ(px.stat(), std::make_pair(2, k.all ? 2 : 1));

        // The client gives up on the held connection: Redis sees no end yet.
        c.cl.reset();
        EXPECT_TRUE(silent(c.up));
        ASSERT_TRUE(px.release());
        EXPECT_EQ(got(c.up, 3), "bc<eof>");
        if (k.all) {
            EXPECT_EQ(got(n.up, 3), "new");
        }
        put(n.up, "y");
        EXPECT_EQ(got(n.cl, 1), "y");
    }
}

// "cut" closes every connection at once; "cut up" drops what goes to Redis
// while its answers still flow, "cut down" the other way; "refuse" closes
// new connections; "pass" ends them all.
TEST(proxy, CutsAndRefuses) {
    upstream u;
    proxy px(u.port);
    auto c = through(px, u);
    auto d = through(px, u);
    ASSERT_TRUE(px.cut());
    EXPECT_EQ(got(c.cl, 1), "<eof>");
    EXPECT_EQ(got(c.up, 1), "<eof>");
    EXPECT_EQ(got(d.cl, 1), "<eof>");
    EXPECT_EQ(got(d.up, 1), "<eof>");

    auto e = through(px, u);
    ASSERT_TRUE(px.cut_up());
    put(e.cl, "lost");
    put(e.up, "kept");
    EXPECT_EQ(got(e.cl, 4), "kept");
    EXPECT_TRUE(silent(e.up));
    ASSERT_TRUE(px.pass());
    ASSERT_TRUE(px.cut_down());
    put(e.cl, "sent");
    put(e.up, "dropped");
    EXPECT_EQ(got(e.up, 4), "sent");
    EXPECT_TRUE(silent(e.cl));
    ASSERT_TRUE(px.pass());

    ASSERT_TRUE(px.refuse());
    auto f = dial(px.port);
    ASSERT_GE(f.fd, 0); // the kernel's backlog takes it; the proxy then closes it
    std::string r = got(f, 1);
    EXPECT_TRUE(r == "<eof>" || r == "<reset>") << r;
    EXPECT_FALSE(u.take(300ms).fd >= 0) << "a refused connection reached Redis";
    ASSERT_TRUE(px.pass());
    auto g = through(px, u);
    put(g.cl, "again");
    EXPECT_EQ(got(g.up, 5), "again");
}

// With a target file, each new connection goes to the port the file names
// when it comes (the primary moved); open ones stay where they are, and a
// file missing or not a port sends it to the port the proxy started with.
TEST(proxy, TargetFileNamesTheUpstreamOfNewConnections) {
    upstream first, second;
    char dir[] = "/tmp/vx-proxy.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/target";
    auto name = [&](const std::string &text) {
        std::ofstream(file + ".new") << text;
        ASSERT_EQ(rename((file + ".new").c_str(), file.c_str()), 0);
    };
    proxy px(first.port, file);
    struct row {
        std::string text; // the file's content; "-": no file
        bool to_second;
    };
    const row rows[] = {
        {"-", false},
        {std::to_string(second.port) + "\n", true},
        {std::to_string(first.port), false},
        {std::to_string(second.port), true},
        {"junk\n", false},
        {"70000\n", false},
        {std::to_string(second.port) + "x\n", false},
        {"", false},
    };
    std::vector<pair_> open;
    for (const auto &r : rows) {
        SCOPED_TRACE("target file: [" + r.text + "]");
        if (r.text == "-")
            unlink(file.c_str());
        else
            name(r.text);
        pair_ p;
        p.cl = dial(px.port);
        p.up = (r.to_second ? second : first).take();
        ASSERT_GE(p.up.fd, 0) << "no connection on the " << (r.to_second ? "second" : "first") << " upstream";
        EXPECT_TRUE(silent((r.to_second ? first : second).l, 100ms)) << "a connection on the other upstream";
        open.push_back(std::move(p));
    }
    // Every connection still goes where it went first.
    for (size_t i = 0; i < open.size(); ++i) {
        put(open[i].cl, "ping " + std::to_string(i));
        EXPECT_EQ(got(open[i].up, 6), "ping " + std::to_string(i)) << "connection " << i;
    }
    unlink(file.c_str());
    rmdir(dir);
}
