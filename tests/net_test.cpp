// The real datagram layer on loopback: the kernel's drop count comes back
// with the datagrams received.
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
