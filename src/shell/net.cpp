// Non-blocking IPv4 datagram sockets registered with the loop.
#include "shell/net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "shell/win.h"

namespace {

struct udp_io final : netio {
    int recv(int s, uint8_t *buf, int n, ip_ &from, net_err &err) override {
        iovec v{buf, size_t(n)};
        msghdr h{};
        sockaddr_in a{};
        h.msg_name = &a;
        h.msg_namelen = sizeof a;
        h.msg_iov = &v;
        h.msg_iovlen = 1;
        ssize_t r = recvmsg(s, &h, 0);
        // The next read notification comes only after a receive.
        sock_rearm_read(s);
        if (r < 0) {
            err = (errno == EAGAIN || errno == EWOULDBLOCK) ? NET_WOULDBLOCK : NET_ERROR;
            return -1;
        }
        from.sin = a;
        if (h.msg_flags & MSG_TRUNC) {
            err = NET_MSGSIZE;
            return -1;
        }
        err = NET_OK;
        return int(r);
    }
    void send(int s, const uint8_t *buf, int n, const ip_ &to) override {
        ssize_t r = sendto(s, buf, size_t(n), 0, reinterpret_cast<const sockaddr *>(&to.sin), sizeof to.sin);
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) sock_want_write(s);
    }
};

udp_io real;

} // namespace

netio *io = &real;
netio *real_io() { return &real; }

bool net_available() {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return false;
    close(s);
    return true;
}

int udp_open(uint16_t port, unsigned m, std::string &why) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) {
        why = strerror(errno);
        return -1;
    }
    sock_select(s, m);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) why = strerror(errno);
    return s;
}

const char *dotted(uint32_t addr_net) {
    static char b[INET_ADDRSTRLEN];
    in_addr a{addr_net};
    inet_ntop(AF_INET, &a, b, sizeof b);
    return b;
}
