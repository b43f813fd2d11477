// Non-blocking IPv4 datagram sockets registered with the loop.
#include "shell/net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <array>
#include <cstring>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "shell/budget.h"
#include "shell/clock.h"
#include "shell/win.h"

namespace {

// Datagrams are taken from the kernel in batches with one recvmmsg() and
// handed to the handlers one per read notification, in arrival order; the
// answers of one loop turn leave together with one sendmmsg() before the
// loop waits again.
constexpr int rx_batch = 32;
constexpr int rx_room = 512; // the most any handler reads; longer ones are flagged cut
constexpr int tx_batch = 64;
constexpr int tx_room = 512;

struct rx_ring {
    int fd = -1;
    int head = 0, count = 0;
    uint32_t drops = 0; // the kernel's drop count of the socket, as last told
    std::array<std::array<uint8_t, rx_room>, rx_batch> data;
    std::array<int, rx_batch> len;
    std::array<bool, rx_batch> cut;
    std::array<sockaddr_in, rx_batch> from;
};

struct tx_entry {
    int fd;
    int len;
    sockaddr_in to;
    std::array<uint8_t, tx_room> data;
};

std::array<rx_ring, 4> rings;
std::array<tx_entry, tx_batch> txq;
int ntx = 0;

rx_ring *ring_for(int s) {
    for (auto &r : rings)
        if (r.fd == s) return &r;
    for (auto &r : rings)
        if (r.fd < 0) {
            r.fd = s;
            return &r;
        }
    return nullptr;
}

// Room for the one control message a datagram carries: the socket's drop
// count (SO_RXQ_OVFL).
constexpr size_t cmsg_room = CMSG_SPACE(sizeof(uint32_t));

// Fill an empty ring from the socket; false with errno when nothing came.
bool fill(rx_ring &r) {
    std::array<mmsghdr, rx_batch> h{};
    std::array<iovec, rx_batch> v;
    alignas(cmsghdr) static std::array<std::array<uint8_t, cmsg_room>, rx_batch> ctl;
    for (int i = 0; i < rx_batch; ++i) {
        v[i] = {r.data[i].data(), rx_room};
        h[i].msg_hdr.msg_name = &r.from[i];
        h[i].msg_hdr.msg_namelen = sizeof r.from[i];
        h[i].msg_hdr.msg_iov = &v[i];
        h[i].msg_hdr.msg_iovlen = 1;
        h[i].msg_hdr.msg_control = ctl[i].data();
        h[i].msg_hdr.msg_controllen = cmsg_room;
    }
    int n = recvmmsg(r.fd, h.data(), rx_batch, MSG_DONTWAIT, nullptr);
    if (n <= 0) return false;
    for (int i = 0; i < n; ++i) {
        r.len[i] = int(h[i].msg_len);
        r.cut[i] = (h[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
        for (cmsghdr *c = CMSG_FIRSTHDR(&h[i].msg_hdr); c; c = CMSG_NXTHDR(&h[i].msg_hdr, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL)
                memcpy(&r.drops, CMSG_DATA(c), sizeof r.drops);
    }
    r.head = 0;
    r.count = n;
    return true;
}

struct udp_io final : netio {
    int recv(int s, uint8_t *buf, int n, ip_ &from, net_err &err) override {
        rx_ring *r = ring_for(s);
        if (!r) {
            err = NET_ERROR;
            return -1;
        }
        if (r->count == 0 && !fill(*r)) {
            err = (errno == EAGAIN || errno == EWOULDBLOCK) ? NET_WOULDBLOCK : NET_ERROR;
            // The next read notification comes only after a receive.
            sock_rearm_read(s);
            return -1;
        }
        int i = r->head++;
        --r->count;
        // More datagrams taken already: notified again at once; else the
        // loop looks at the socket again.
        if (r->count > 0)
            sock_repost_read(s);
        else
            sock_rearm_read(s);
        from.sin = r->from[i];
        ++net_rx;
        int len = r->len[i];
        bool cut = r->cut[i] || len > n;
        int k = len < n ? len : n;
        memcpy(buf, r->data[i].data(), size_t(k));
        if (cut) {
            err = NET_MSGSIZE;
            return -1;
        }
        err = NET_OK;
        return k;
    }
    bool peek(int s, ip_ &from) override {
        rx_ring *r = ring_for(s);
        if (!r || (r->count == 0 && !fill(*r))) return false;
        from.sin = r->from[r->head];
        return true;
    }
    void skip(int s) override {
        rx_ring *r = ring_for(s);
        if (!r || r->count == 0) return;
        ++r->head;
        --r->count;
        ++net_rx;
    }
    void send(int s, const uint8_t *buf, int n, const ip_ &to) override {
        // Over an operator's budget a datagram is held back like a lost one.
        if (budget_on() && !budget_take(to.sin.sin_addr.s_addr, n, mono_ms())) return;
        if (n > tx_room) {
            // Nothing the server builds is this long; sent on its own.
            net_flush();
            ssize_t r = sendto(s, buf, size_t(n), 0, reinterpret_cast<const sockaddr *>(&to.sin), sizeof to.sin);
            if (r >= 0) ++net_tx;
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) sock_want_write(s);
            return;
        }
        if (ntx == tx_batch) net_flush();
        tx_entry &e = txq[size_t(ntx++)];
        e.fd = s;
        e.len = n;
        e.to = to.sin;
        memcpy(e.data.data(), buf, size_t(n));
    }
};

udp_io real;

} // namespace

namespace {

// The datagrams of one socket to one address, all of one length but the
// last (which may be shorter), leave as one message with UDP segmentation
// offload: the kernel cuts it into the same datagrams at a fraction of the
// cost of sending each, so a transfer's burst of chunks costs about one send.
// Such a run gathers the address's datagrams of the whole queue, in their
// order; only the order between different addresses changes. A kernel or
// route that refuses a segmented message gets its datagrams one by one, and
// no more segmented messages after that.
bool gso_on = true;
constexpr int gso_most = 64; // the segment limit of the oldest kernels that segment

bool same_to(const sockaddr_in &a, const sockaddr_in &b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// The messages of one socket: each a run of queued datagrams, one iovec each.
struct tx_msgs {
    std::array<mmsghdr, tx_batch> h{};
    std::array<iovec, tx_batch> v;
    std::array<int, tx_batch> of{};             // the queued datagram of each iovec
    std::array<int, tx_batch> first{}, count{}; // each message's iovecs
    alignas(cmsghdr) std::array<std::array<uint8_t, CMSG_SPACE(sizeof(uint16_t))>, tx_batch> ctl;
    int n = 0, nv = 0;

    // A message begins with queued datagram e; put() adds to it, close() ends it.
    void open(int e) {
        first[size_t(n)] = nv;
        count[size_t(n)] = 0;
        put(e);
    }
    void put(int e) {
        v[size_t(nv)] = {txq[size_t(e)].data.data(), size_t(txq[size_t(e)].len)};
        of[size_t(nv)] = e;
        ++nv;
        ++count[size_t(n)];
    }
    void close() {
        mmsghdr &m = h[size_t(n)];
        m = {};
        tx_entry &a = txq[size_t(of[size_t(first[size_t(n)])])];
        m.msg_hdr.msg_name = &a.to;
        m.msg_hdr.msg_namelen = sizeof a.to;
        m.msg_hdr.msg_iov = &v[size_t(first[size_t(n)])];
        m.msg_hdr.msg_iovlen = size_t(count[size_t(n)]);
        if (count[size_t(n)] > 1) {
            auto &c = ctl[size_t(n)];
            c.fill(0);
            m.msg_hdr.msg_control = c.data();
            m.msg_hdr.msg_controllen = c.size();
            cmsghdr *cm = CMSG_FIRSTHDR(&m.msg_hdr);
            cm->cmsg_level = SOL_UDP;
            cm->cmsg_type = UDP_SEGMENT;
            cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            uint16_t size = uint16_t(a.len);
            memcpy(CMSG_DATA(cm), &size, sizeof size);
        }
        ++n;
    }
};

// Send the messages of one socket; a segmented message the kernel refuses
// goes again as its datagrams.
void send_msgs(int fd, tx_msgs &t) {
    int k = 0;
    while (k < t.n) {
        int r = sendmmsg(fd, t.h.data() + k, unsigned(t.n - k), MSG_DONTWAIT);
        if (r > 0) {
            for (int i = k; i < k + r; ++i) net_tx += uint64_t(t.count[size_t(i)]);
            k += r;
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        bool full = r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        if (full) sock_want_write(fd);
        if (!full && t.count[size_t(k)] > 1) {
            // Refused as segmented (no checksum offload on the route, a
            // segment too long, no support): never again. Any other error
            // is the destination's, which its datagrams meet one by one.
            if (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOPROTOOPT) gso_on = false;
            tx_msgs one;
            for (int i = t.first[size_t(k)]; i < t.first[size_t(k)] + t.count[size_t(k)]; ++i) {
                one.open(t.of[size_t(i)]);
                one.close();
            }
            send_msgs(fd, one);
        }
        // A message that cannot be sent is lost, as any failed send.
        ++k;
    }
}

} // namespace

// Send what the handlers queued: a socket's messages with one call, the
// sockets in the order of their first datagrams.
void net_flush() {
    std::array<bool, tx_batch> taken{};
    tx_msgs t;
    int fd = -1;
    for (int i = 0; i < ntx; ++i) {
        if (taken[size_t(i)]) continue;
        const tx_entry &a = txq[size_t(i)];
        if (a.fd != fd) {
            if (t.n > 0) send_msgs(fd, t);
            t.n = t.nv = 0;
            fd = a.fd;
        }
        t.open(i);
        int last = i;
        if (gso_on)
            for (int j = i + 1; j < ntx && t.count[size_t(t.n)] < gso_most; ++j) {
                const tx_entry &b = txq[size_t(j)];
                if (taken[size_t(j)] || b.fd != fd || !same_to(b.to, a.to)) continue;
                // The run ends at a shorter datagram or before a longer one;
                // the address's later datagrams wait for the next run.
                if (txq[size_t(last)].len != a.len || b.len > a.len) break;
                t.put(j);
                taken[size_t(j)] = true;
                last = j;
            }
        t.close();
    }
    if (t.n > 0) send_msgs(fd, t);
    ntx = 0;
}

bool net_segmenting() { return gso_on; }
void net_segmenting(bool on) { gso_on = on; }

uint64_t net_rx = 0, net_tx = 0;

uint64_t net_drops() {
    uint64_t d = 0;
    for (auto &r : rings) d += r.drops;
    return d;
}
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
    // Room for a burst: 64 transfers starting at once send 320 acknowledgements.
    int room = 4 << 20;
    if (setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    // Each datagram tells how many the kernel dropped for want of room.
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_RXQ_OVFL, &one, sizeof one);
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
