// Pieces shared by the bench tools vxload and vxsoak: the clock, the
// little-endian fields of the protocol, latency samples, loopback sockets
// and batched receive.
#pragma once

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <type_traits>
#include <unistd.h>
#include <vector>

namespace bench {

inline int64_t now_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

inline void put16(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void put32(uint8_t *p, uint32_t v) {
    put16(p, v);
    put16(p + 2, v >> 16);
}
inline uint32_t get16(const uint8_t *p) { return p[0] | uint32_t(p[1]) << 8; }
inline uint32_t get32(const uint8_t *p) { return get16(p) | get16(p + 2) << 16; }

// 127.c.d in host order: 127.0.0.d is host d, 127.0.c.d for other groups.
inline uint32_t loop_addr(int c, int d) { return (127u << 24) | (unsigned(c) << 8) | unsigned(d); }

// The value of option `opt` (as text v) into dst, any numeric type; false
// after saying on stderr that it is not a number.
template <class T> bool parse_number(const char *tool, const char *opt, const char *v, T &dst) {
    char *end = nullptr;
    double d = strtod(v, &end);
    if (*end || end == v) {
        fprintf(stderr, "%s: %s: not a number: %s\n", tool, opt, v);
        return false;
    }
    dst = static_cast<T>(d);
    return true;
}

// The command line of a tool: --help (or -h) first prints the usage on
// stdout and ends the program (exit code 0); options parse() refuses print
// it on stderr and end it with exit code 2.
template <class Options>
Options command_line(int argc, char **argv, bool (*parse)(int, char **, Options &), void (*usage)(FILE *)) {
    if (argc >= 2 && (!strcmp(argv[1], "--help") || !strcmp(argv[1], "-h"))) {
        usage(stdout);
        exit(0);
    }
    Options o;
    if (!parse(argc, argv, o)) {
        usage(stderr);
        exit(2);
    }
    return o;
}

// Latency samples in nanoseconds; each tool prints them in its own unit.
struct samples {
    std::vector<int64_t> v;
    void add(int64_t ns) { v.push_back(ns); }
    // The p-quantile (0..1) in nanoseconds, 0 when there is none.
    double pct_ns(double p) {
        if (v.empty()) return 0;
        size_t k = std::min(v.size() - 1, size_t(p * double(v.size())));
        std::nth_element(v.begin(), v.begin() + long(k), v.end());
        return double(v[k]);
    }
    double max_ns() const { return v.empty() ? 0 : double(*std::max_element(v.begin(), v.end())); }
};

// A UDP socket bound to bind_addr:bind_port (host order; both 0: not bound)
// and connected to dst:port, so that it receives only from the server's
// port. Any failure ends the program (exit code 2) with a line naming tool.
inline int open_udp(const char *tool, uint32_t bind_addr, int bind_port, uint32_t dst, int port, int rcvbuf) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) {
        fprintf(stderr, "%s: socket: %s\n", tool, strerror(errno));
        exit(2);
    }
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    if (bind_addr || bind_port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(bind_port));
        a.sin_addr.s_addr = htonl(bind_addr);
        if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            fprintf(stderr, "%s: bind %s:%d: %s\n", tool, inet_ntoa(a.sin_addr), bind_port, strerror(errno));
            exit(2);
        }
    }
    sockaddr_in d{};
    d.sin_family = AF_INET;
    d.sin_port = htons(uint16_t(port));
    d.sin_addr.s_addr = htonl(dst);
    if (connect(s, reinterpret_cast<sockaddr *>(&d), sizeof d) != 0) {
        fprintf(stderr, "%s: connect: %s\n", tool, strerror(errno));
        exit(2);
    }
    return s;
}

// epoll over the sockets of a run; each is known by the tag it was added with.
struct poller {
    int ep = epoll_create1(EPOLL_CLOEXEC);
    void add(int fd, uint64_t tag) {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u64 = tag;
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
    }
    // Ready sockets, waiting at most ms.
    int wait(epoll_event *ev, int max, int ms) {
        int r = epoll_wait(ep, ev, max, ms);
        return r < 0 ? 0 : r;
    }
    ~poller() { close(ep); }
};

// Batched receive of up to 64 datagrams from one socket.
struct rx_batch {
    static constexpr int n = 64;
    uint8_t buf[n][1536];
    iovec iov[n];
    mmsghdr m[n];
    int recv(int fd) {
        for (int i = 0; i < n; ++i) {
            iov[i] = {buf[i], sizeof buf[i]};
            m[i] = {};
            m[i].msg_hdr.msg_iov = &iov[i];
            m[i].msg_hdr.msg_iovlen = 1;
        }
        int r = recvmmsg(fd, m, n, MSG_DONTWAIT, nullptr);
        return r < 0 ? 0 : r;
    }
    const uint8_t *data(int i) const { return buf[i]; }
    int len(int i) const { return int(m[i].msg_len); }
};

} // namespace bench
