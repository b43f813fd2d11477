// The real datagram layer on loopback: the kernel's drop count comes back
// with the datagrams received.
#include <array>
#include <sys/socket.h>

#include "support.h"

namespace {

class net_ : public ::testing::Test {
  protected:
    int s = -1, c = -1;
    void SetUp() override { loop_reset(); }
    void TearDown() override {
        if (s >= 0) close(s);
        if (c >= 0) close(c);
        loop_reset();
    }
};

// A receive buffer that overflows: every datagram sent is either received
// or counted as dropped.
TEST_F(net_, DroppedDatagramsAreCounted) {
    std::string why;
    s = udp_open(0, WM_SOCK(0), why);
    ASSERT_GE(s, 0) << why;
    // A small buffer, so a short burst overflows it.
    int small = 4096;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    socklen_t al = sizeof a;
    ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr *>(&a), &al), 0);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    c = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(c, 0);
    const uint64_t before = net_drops();
    uint8_t d[200] = {1, 2, 3};
    int sent = 0;
    for (int i = 0; i < 300; ++i)
        if (sendto(c, d, sizeof d, 0, reinterpret_cast<sockaddr *>(&a), sizeof a) == ssize_t(sizeof d)) ++sent;
    ASSERT_EQ(sent, 300);
    int got = 0;
    uint8_t buf[512];
    ip_ from;
    net_err e;
    for (int i = 0; i < 400; ++i) {
        if (real_io()->recv(s, buf, 512, from, e) < 0) break;
        ++got;
    }
    EXPECT_GT(got, 0);
    EXPECT_LT(got, sent);
    // A datagram carries the count as it stood when it was queued: the
    // next one after the overflow tells.
    ASSERT_EQ(sendto(c, d, sizeof d, 0, reinterpret_cast<sockaddr *>(&a), sizeof a), ssize_t(sizeof d));
    ASSERT_GE(real_io()->recv(s, buf, 512, from, e), 0);
    EXPECT_EQ(net_drops() - before, uint64_t(sent - got));
}

} // namespace

namespace {

// Datagrams queued to two receivers leave in order and byte for byte, each
// one datagram, whether the kernel takes a run of one destination as one
// segmented send or refuses it (SO_NO_CHECK rules segmentation out, so every
// such send falls back to single datagrams).
class net_send : public ::testing::TestWithParam<bool> {
  protected:
    int s = -1;
    std::array<int, 2> rx{-1, -1};
    std::array<ip_, 2> to;
    void SetUp() override {
        loop_reset();
        net_segmenting(true);
        std::string why;
        s = udp_open(0, WM_SOCK(0), why);
        ASSERT_GE(s, 0) << why;
        for (int k = 0; k < 2; ++k) {
            rx[size_t(k)] = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            ASSERT_GE(rx[size_t(k)], 0);
            int room = 1 << 20;
            setsockopt(rx[size_t(k)], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
            to[size_t(k)] = host("127.0.0.1", 0);
            ASSERT_EQ(bind(rx[size_t(k)], reinterpret_cast<sockaddr *>(&to[size_t(k)].sin), sizeof to[0].sin), 0);
            socklen_t al = sizeof to[0].sin;
            ASSERT_EQ(getsockname(rx[size_t(k)], reinterpret_cast<sockaddr *>(&to[size_t(k)].sin), &al), 0);
        }
    }
    void TearDown() override {
        if (s >= 0) close(s);
        for (int f : rx)
            if (f >= 0) close(f);
        net_segmenting(true);
        loop_reset();
    }
    std::vector<bytes> drain(int f) {
        std::vector<bytes> got;
        uint8_t b[2048];
        for (int i = 0; i < 1000; ++i) {
            ssize_t n = recv(f, b, sizeof b, MSG_DONTWAIT);
            if (n < 0) break;
            got.emplace_back(b, b + n);
        }
        return got;
    }
};

TEST_P(net_send, EveryDatagramArrivesAsQueued) {
    const bool refused = GetParam();
    if (refused) {
        int one = 1;
        ASSERT_EQ(setsockopt(s, SOL_SOCKET, SO_NO_CHECK, &one, sizeof one), 0);
    }
    struct step {
        int dest, len;
    };
    struct sequence {
        const char *what;
        std::vector<step> steps;
    };
    auto many = [](int dest, int len, int n) { return std::vector<step>(size_t(n), step{dest, len}); };
    const std::vector<sequence> table = {
        {"a burst of full chunks", many(0, 492, 5)},
        {"full chunks, then a short last", [&] { auto v = many(0, 492, 3); v.push_back({0, 100}); return v; }()},
        {"a short one, then full ones", {{0, 100}, {0, 492}, {0, 492}}},
        {"a longer one after a run", {{0, 12}, {0, 12}, {0, 492}, {0, 13}}},
        {"two destinations taking turns", {{0, 492}, {1, 492}, {0, 492}, {1, 492}, {1, 492}, {0, 10}}},
        {"runs of one address among another's", {{0, 492}, {1, 492}, {0, 100}, {0, 492}, {1, 12}, {0, 492}, {0, 492}}},
        {"empty last chunks", {{0, 492}, {0, 12}, {0, 12}, {1, 12}}},
        {"more than one send holds", many(1, 492, 150)},
        {"one too long for the queue", {{0, 492}, {0, 492}, {0, 600}, {0, 492}}},
    };
    for (const auto &q : table) {
        SCOPED_TRACE(q.what);
        std::array<std::vector<bytes>, 2> want;
        const uint64_t tx0 = net_tx;
        uint8_t tag = 0;
        for (const step &st : q.steps) {
            bytes d(size_t(st.len));
            for (size_t i = 0; i < d.size(); ++i) d[i] = uint8_t(tag + i * 7);
            ++tag;
            real_io()->send(s, d.data(), int(d.size()), to[size_t(st.dest)]);
            want[size_t(st.dest)].push_back(d);
        }
        net_flush();
        EXPECT_EQ(net_tx - tx0, q.steps.size());
        for (int k = 0; k < 2; ++k) EXPECT_EQ(drain(rx[size_t(k)]), want[size_t(k)]) << "receiver " << k;
    }
    // The kernel's refusal turns segmented sends off; taken, they stay on.
    EXPECT_EQ(net_segmenting(), !refused);
}

// An address the kernel refuses (the loopback net's broadcast address, on a
// socket not allowed to broadcast) loses only its own datagrams, and does
// not turn segmenting off: only the kernel's refusal to segment does.
TEST_P(net_send, ARefusedAddressLosesOnlyItsOwn) {
    const bool refused = GetParam();
    if (refused) {
        int one = 1;
        ASSERT_EQ(setsockopt(s, SOL_SOCKET, SO_NO_CHECK, &one, sizeof one), 0);
    }
    const ip_ bcast = host("127.255.255.255", 9);
    std::vector<bytes> want;
    auto put = [&](const ip_ &to, int len, bool kept) {
        bytes d(size_t(len), uint8_t(want.size() + 1));
        real_io()->send(s, d.data(), len, to);
        if (kept) want.push_back(d);
    };
    put(to[0], 492, true);
    put(bcast, 492, false);
    put(bcast, 492, false);
    put(to[0], 492, true);
    put(to[0], 100, true);
    const uint64_t tx0 = net_tx;
    net_flush();
    EXPECT_EQ(drain(rx[0]), want);
    EXPECT_EQ(net_tx - tx0, want.size());
    EXPECT_EQ(net_segmenting(), !refused);
}

INSTANTIATE_TEST_SUITE_P(segmenting, net_send, ::testing::Values(false, true),
                         [](const auto &i) { return i.param ? std::string("Refused") : std::string("Taken"); });

} // namespace
