// vxload: load tool for the directory server (and for vxecho, the baseline).
//
// Every simulated host is one UDP socket bound to its own loopback address,
// 127.0.0.2, 127.0.0.3, ... and connected to the server, so the server sees
// one client per host as it would on a network. One thread drives all hosts
// with epoll, recvmmsg and sendmmsg; each run is bounded by a duration (and
// optionally a count) and prints one line of key=value figures on stdout.
//
// Modes (see usage() and bench/README.md):
//   control    "," to the control port, 10-byte "VORK 1.08" reply
//   echo       6-byte echo requests (type 1) to the client port
//   handshake  4-byte handshakes to the zone port, 6-byte reply
//   post       zone posts that refresh a set of names (primed first, untimed)
//   post-new   zone posts with names never posted before, each name once
//   fill       post-new with 257 names and 400-character descriptions
//   transfer   clients fetching the zone list over and over
//   hold       clients that ask for the list once and never acknowledge
//   mklocks    write a locks.dat with a full lock table (no network)
//   flood      echo requests at a set rate, answers not awaited (banned senders)
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <memory>
#include <string>
#include <string_view>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "udp.h"

namespace {

using namespace bench;

// ---------------------------------------------------------------- options

struct options {
    std::string mode;
    std::string server = "127.0.0.1";
    int port = 0;        // 0: the mode's usual port
    int hosts = 0;       // 0: the mode's default
    int first_host = 2;  // hosts are 127.0.0.first_host, +1, ...
    int src_port = -1;   // -1: the mode's default
    int window = 0;      // 0: the mode's default
    double duration = 3;
    long long count = 0; // 0: no limit but the duration
    int names = 0;       // post modes: how many zone names
    std::string prefix;  // post modes: names are prefix + number
    std::string password = "benchpw";
    int desc_len = -1;
    int batch = 16;      // post modes: posts per barrier handshake
    bool vary = false;   // post modes: every post a new player count
    long expect_len = -1;
    double timeout = 0.25;
    std::string label;
    std::string out = "locks.dat";
    double rate = 0; // flood: datagrams per second in all; 0: as fast as it can
    int lists = 0;   // spray: how many hosts ask for the list
};

constexpr int port_client = 4990, port_zone = 4991, port_control = 4988;
constexpr int chunk_size = 480;

void usage(FILE *f) {
    fputs("usage: vxload MODE [options]\n"
          "modes:\n"
          "  control    version queries \",\" to the control port (default 4988)\n"
          "  echo       echo requests (type 1) to the client port (default 4990)\n"
          "  handshake  4-byte handshakes to the zone port (default 4991)\n"
          "  post       zone posts refreshing --names names (default 64), primed untimed first\n"
          "  post-new   zone posts with new names, each of --names (default 257) once\n"
          "  fill       post-new with 257 names \"fillN\" and 400-character descriptions\n"
          "  transfer   --hosts clients (default 64) fetching the zone list again and again\n"
          "  hold       --hosts clients (default 65) asking for the list once, never acknowledging\n"
          "  mklocks    write --out (default locks.dat) holding --count locks (default 65, at most 32767)\n"
          "  flood      --hosts hosts sending echo requests at --rate datagrams/s in all (0: at\n"
          "             full speed), answers not awaited: the load of banned or forged senders\n"
          "  spray      one echo request from each of --hosts addresses (127.1.0.1 upward) on one\n"
          "             socket; the first --lists of them ask for the list instead (never acknowledged)\n"
          "options:\n"
          "  --server A       server address (default 127.0.0.1)\n"
          "  --port P         destination port (default: the mode's port above)\n"
          "  --hosts N        simulated client hosts, 127.0.0.2 upward (default 1; transfer 64, hold 65)\n"
          "  --first-host N   last byte of the first host address (default 2)\n"
          "  --src-port P     source port of every host (default 47000 on the client port, else any);\n"
          "                   the server answers a client at the port it first came from\n"
          "  --window W       requests in flight per host (default 64/hosts, at least 1);\n"
          "                   post modes: batches in flight (default 2)\n"
          "  --duration S     length of the measured run in seconds (default 3)\n"
          "  --count N        stop after N requests / posts / transfers\n"
          "  --names N        post modes: number of zone names\n"
          "  --prefix S       post modes: names are S followed by a number\n"
          "  --password S     post modes: the zone password (default benchpw)\n"
          "  --desc-len N     post modes: description length (default 40; fill 400)\n"
          "  --vary           post modes: every post carries a new player count, so no\n"
          "                   two posts of a name are alike (default: 0 players)\n"
          "  --batch N        post modes: posts per barrier handshake (default 16)\n"
          "  --expect-len N   transfer: the zone-list file length every transfer must have\n"
          "  --timeout S      silence after which requests count as lost (default 0.25)\n"
          "  --label S        copied into the result line\n"
          "  --rate R         flood: datagrams per second in all (default 0: full speed)\n"
          "output: one line \"vxload mode=... rate=...\" of key=value pairs; rate is the\n"
          "headline figure per second (replies, posts or chunks). Exit code 0 when some\n"
          "replies came back and nothing was malformed, 1 when none came, 3 on bad data.\n",
          f);
}

bool parse_args(int argc, char **argv, options &o) {
    if (argc < 2) return false;
    o.mode = argv[1];
    for (int i = 2; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--vary") {
            o.vary = true;
            continue;
        }
        if (i + 1 >= argc) {
            fprintf(stderr, "vxload: %s needs a value\n", argv[i]);
            return false;
        }
        const char *v = argv[++i];
        auto num = [&](auto &dst) { return parse_number("vxload", argv[i - 1], v, dst); };
        bool ok = true;
        if (a == "--server") o.server = v;
        else if (a == "--port") ok = num(o.port);
        else if (a == "--hosts") ok = num(o.hosts);
        else if (a == "--first-host") ok = num(o.first_host);
        else if (a == "--src-port") ok = num(o.src_port);
        else if (a == "--window") ok = num(o.window);
        else if (a == "--duration") ok = num(o.duration);
        else if (a == "--count") ok = num(o.count);
        else if (a == "--names") ok = num(o.names);
        else if (a == "--prefix") o.prefix = v;
        else if (a == "--password") o.password = v;
        else if (a == "--desc-len") ok = num(o.desc_len);
        else if (a == "--batch") ok = num(o.batch);
        else if (a == "--expect-len") ok = num(o.expect_len);
        else if (a == "--timeout") ok = num(o.timeout);
        else if (a == "--label") o.label = v;
        else if (a == "--out") o.out = v;
        else if (a == "--rate") ok = num(o.rate);
        else if (a == "--lists") ok = num(o.lists);
        else {
            fprintf(stderr, "vxload: unknown option %s\n", argv[i - 1]);
            return false;
        }
        if (!ok) return false;
    }
    return true;
}

// ---------------------------------------------------------------- helpers

// Latency samples, shown in microseconds.
struct latencies : samples {
    double pct_us(double p) { return pct_ns(p) / 1000; }
    double max_us() const { return max_ns() / 1000; }
    std::string text() {
        char b[128];
        double p50 = pct_us(0.50), p99 = pct_us(0.99);
        snprintf(b, sizeof b, "p50_us=%.1f p99_us=%.1f max_us=%.1f", p50, p99, max_us());
        return b;
    }
};

// Host n: 127.0.0.n for 1 to 254, then 127.0.1.1, 127.0.1.2, ... 254 a group.
uint32_t host_addr(int n) {
    if (n <= 254) return loop_addr(0, n);
    return loop_addr(1 + (n - 255) / 254, 1 + (n - 255) % 254);
}

// One simulated host: a socket bound to its own address and connected to the server.
int open_host(const options &o, int i) {
    int last = o.first_host + i;
    if (last < 1 || last > 254 * 255) {
        fprintf(stderr, "vxload: host number %d is out of range (1 to %d)\n", last, 254 * 255);
        exit(2);
    }
    in_addr srv{};
    if (inet_pton(AF_INET, o.server.c_str(), &srv) != 1) {
        fprintf(stderr, "vxload: bad server address %s\n", o.server.c_str());
        exit(2);
    }
    uint32_t net = ntohl(srv.s_addr);
    if ((net >> 24) != 127) {
        fprintf(stderr, "vxload: loopback only (127.0.0.0/8), not %s\n", o.server.c_str());
        exit(2);
    }
    return open_udp("vxload", host_addr(last), o.src_port, net, o.port, 1 << 20);
}

// Batched send of datagrams on one connected socket.
struct tx_batch {
    static constexpr int n = 256;
    uint8_t buf[n][600];
    int lens[n];
    int used = 0;
    uint8_t *add(int len) {
        if (used == n) return nullptr;
        lens[used] = len;
        return buf[used++];
    }
    // Returns how many went out; the rest are dropped by the caller.
    int flush(int fd) {
        int sent = 0;
        while (sent < used) {
            iovec iov[n];
            mmsghdr m[n];
            int k = used - sent;
            for (int i = 0; i < k; ++i) {
                iov[i] = {buf[sent + i], size_t(lens[sent + i])};
                m[i] = {};
                m[i].msg_hdr.msg_iov = &iov[i];
                m[i].msg_hdr.msg_iovlen = 1;
            }
            int r = sendmmsg(fd, m, unsigned(k), 0);
            if (r <= 0) break;
            sent += r;
        }
        used = 0;
        return sent;
    }
};

int ms_until(int64_t t, int cap) {
    int64_t d = (t - now_ns()) / 1000000;
    if (d < 0) return 0;
    return int(std::min<int64_t>(d, cap));
}

std::string label_text(const options &o) { return o.label.empty() ? "" : " label=" + o.label; }

// ---------------------------------------------------------------- request / reply

// control, echo and handshake: every request gets one reply. Each host keeps
// `window` requests in flight; a reply is matched to its request by the
// 16-bit sequence number it carries back (control replies carry none and are
// matched to the oldest request, which is right on loopback where order holds).
struct rr_host {
    int fd = -1;
    uint16_t next = 0;   // sequence number of the next request
    uint16_t head = 0;   // oldest request that may still be in flight
    int outstanding = 0;
    int64_t last_progress = 0;
    std::vector<int64_t> sent_at = std::vector<int64_t>(1024, 0);
    std::vector<uint8_t> live = std::vector<uint8_t>(1024, 0);
};

// Build request `seq` of the mode; returns its length.
int make_request(const std::string &mode, uint8_t *p, uint16_t seq) {
    if (mode == "control") {
        p[0] = ',';
        return 1;
    }
    if (mode == "echo") {
        // E 01 ss ss 00 00: byte 0 is not read by the server, 2-5 come back.
        p[0] = 'E';
        p[1] = 1;
        put16(p + 2, seq);
        put16(p + 4, 0);
        return 6;
    }
    // Handshake: 'H' 'S' ss ss -> server 01 00 'H' 'S' ss ss, vxecho 'H' 02 ss ss .. ..
    p[0] = 'H';
    p[1] = 'S';
    put16(p + 2, seq);
    return 4;
}

// The sequence number a reply carries, or -1 when it carries none.
int reply_seq(const std::string &mode, const uint8_t *r, int n) {
    if (mode == "control") return -1;
    if (n < 6) return -1;
    if (mode == "echo") return r[1] == 2 ? int(get16(r + 2)) : -1;
    if (r[0] == 1 && r[1] == 0 && r[2] == 'H' && r[3] == 'S') return int(get16(r + 4));
    if (r[0] == 'H' && r[1] == 2) return int(get16(r + 2));
    return -1;
}

int run_request_reply(options &o) {
    if (o.window <= 0) o.window = std::max(1, 64 / o.hosts);
    if (o.window > 512) o.window = 512;
    std::vector<rr_host> hosts(size_t(o.hosts));
    poller pl;
    for (int i = 0; i < o.hosts; ++i) {
        hosts[size_t(i)].fd = open_host(o, i);
        pl.add(hosts[size_t(i)].fd, uint32_t(i));
    }
    static rx_batch rx;
    static tx_batch tx;
    latencies lat;
    long long sent = 0, replies = 0, late = 0, lost = 0, stray = 0, send_fail = 0, bad = 0;
    const int64_t timeout_ns = int64_t(o.timeout * 1e9);

    auto may_send = [&](int64_t t, int64_t t_end) { return t < t_end && (o.count == 0 || sent < o.count); };
    auto fill = [&](rr_host &h, int64_t t) {
        uint16_t first = h.next;
        int want = o.window - h.outstanding;
        if (o.count) want = int(std::min<long long>(want, o.count - sent));
        for (int k = 0; k < want; ++k) {
            uint8_t *p = tx.add(0);
            if (!p) break;
            tx.lens[tx.used - 1] = make_request(o.mode, p, uint16_t(first + k));
        }
        int queued = tx.used;
        int ok = tx.flush(h.fd);
        send_fail += queued - ok;
        for (int k = 0; k < ok; ++k) {
            uint16_t s = uint16_t(first + k);
            h.sent_at[s & 1023] = t;
            h.live[s & 1023] = 1;
        }
        h.next = uint16_t(first + ok);
        h.outstanding += ok;
        sent += ok;
    };

    const int64_t t0 = now_ns();
    const int64_t t_end = t0 + int64_t(o.duration * 1e9);
    for (auto &h : hosts) {
        h.last_progress = t0;
        fill(h, t0);
    }
    int64_t next_check = t0 + 20000000;
    epoll_event ev[256];
    for (;;) {
        int64_t t = now_ns();
        bool sending = may_send(t, t_end);
        long long in_flight = 0;
        for (auto &h : hosts) in_flight += h.outstanding;
        if (!sending && (in_flight == 0 || t > t_end + timeout_ns)) break;
        int wait_ms = sending ? ms_until(std::min(t_end, next_check), 20) : ms_until(t_end + timeout_ns, 20);
        int nr = pl.wait(ev, 256, wait_ms);
        for (int e = 0; e < nr; ++e) {
            rr_host &h = hosts[size_t(ev[e].data.u64)];
            int got;
            while ((got = rx.recv(h.fd)) > 0) {
                int64_t tr = now_ns();
                for (int i = 0; i < got; ++i) {
                    const uint8_t *r = rx.data(i);
                    int n = rx.len(i);
                    if (o.mode == "control" && !(n == 10 && memcmp(r, "VORK ", 5) == 0 && r[9] == 0) &&
                        !(n == 6 && r[0] == ',' && r[1] == 2))
                        ++bad;
                    if (o.mode == "echo" && !(n == 6 && r[0] == 'E' && r[1] == 2)) ++bad;
                    int s = reply_seq(o.mode, r, n);
                    if (s < 0 && o.mode != "control") {
                        ++stray;
                        continue;
                    }
                    if (s < 0) {
                        while (h.head != h.next && !h.live[h.head & 1023]) ++h.head;
                        if (h.head == h.next) {
                            ++stray;
                            continue;
                        }
                        s = h.head;
                    }
                    if (!h.live[unsigned(s) & 1023]) {
                        ++stray;
                        continue;
                    }
                    h.live[unsigned(s) & 1023] = 0;
                    --h.outstanding;
                    h.last_progress = tr;
                    if (tr <= t_end) {
                        ++replies;
                        lat.add(tr - h.sent_at[unsigned(s) & 1023]);
                    } else {
                        ++late;
                    }
                }
                if (may_send(tr, t_end)) fill(h, tr);
                if (got < rx_batch::n) break;
            }
        }
        t = now_ns();
        if (t >= next_check) {
            next_check = t + 20000000;
            // Requests unanswered for the timeout count as lost; the window refills.
            for (auto &h : hosts) {
                if (h.outstanding > 0 && t - h.last_progress > timeout_ns) {
                    lost += h.outstanding;
                    std::fill(h.live.begin(), h.live.end(), 0);
                    h.outstanding = 0;
                    h.head = h.next;
                    h.last_progress = t;
                    if (may_send(t, t_end)) fill(h, t);
                }
            }
        }
    }
    const int64_t t_stop = now_ns();
    // With a count the run ends when the last reply is in; else at the duration.
    double secs = o.count ? double(t_stop - t0) / 1e9 : o.duration;
    if (o.count) replies += late, late = 0;
    for (auto &h : hosts) close(h.fd);
    printf("vxload mode=%s%s hosts=%d window=%d duration_s=%.3f sent=%lld replies=%lld rate=%.0f %s lost=%lld "
           "late=%lld stray=%lld send_fail=%lld bad=%lld\n",
           o.mode.c_str(), label_text(o).c_str(), o.hosts, o.window, secs, sent, replies, double(replies) / secs,
           lat.text().c_str(), lost, late, stray, send_fail, bad);
    fflush(stdout);
    if (bad) return 3;
    return replies > 0 ? 0 : 1;
}

// ---------------------------------------------------------------- zone posts

// Posts get no reply. To measure how fast the server takes them in, each
// batch of posts is followed by a handshake on the same socket ("barrier");
// the server handles the zone port's datagrams in order, so the barrier's
// reply says that every post of the batch has been handled. Only posts whose
// barrier came back are counted. At most `window` batches are in flight, which
// also keeps the server's receive buffer from overflowing.
struct post_run {
    options &o;
    int fd = -1;
    std::string desc;
    long long next_name = 0;   // next name index to post
    long long limit_names = 0; // post-new: names stop here
    uint16_t next_barrier = 0;
    std::vector<int64_t> batch_at = std::vector<int64_t>(1024, 0);
    std::vector<int> batch_posts = std::vector<int>(1024, 0);
    std::vector<uint8_t> live = std::vector<uint8_t>(1024, 0);
    int outstanding = 0;
    long long posts_sent = 0, posts_done = 0, barriers = 0, lost_batches = 0, stray = 0, bad = 0;
    int64_t last_progress = 0;
    latencies lat;
    tx_batch tx;
    rx_batch rx;

    explicit post_run(options &opt) : o(opt) {}

    // A zone post: port 8000, 0 players (or a new count each time with
    // --vary), version 1, then name, password and description at 14, 46 and 94.
    uint16_t players = 0;
    int make_post(uint8_t *p, long long idx) {
        int len = 94 + int(desc.size()) + 1;
        memset(p, 0, size_t(len));
        p[0] = 'P';
        p[1] = 'S';
        put16(p + 4, 8000);
        put16(p + 6, o.vary ? uint16_t(++players & 0x7fff) : 0);
        put32(p + 10, 1);
        char name[32];
        snprintf(name, sizeof name, "%s%lld", o.prefix.c_str(), idx);
        memcpy(p + 14, name, strlen(name));
        memcpy(p + 46, o.password.data(), std::min<size_t>(o.password.size(), 31));
        memcpy(p + 94, desc.data(), desc.size());
        return len;
    }

    // One batch: up to `batch` posts and a barrier handshake.
    bool send_batch(int64_t t, long long max_posts) {
        int k = int(std::min<long long>(o.batch, max_posts));
        if (limit_names) k = int(std::min<long long>(k, limit_names - next_name));
        if (k <= 0) return false;
        for (int i = 0; i < k; ++i) {
            long long idx = limit_names ? next_name + i : (next_name + i) % o.names;
            uint8_t *p = tx.add(0);
            tx.lens[tx.used - 1] = make_post(p, idx);
        }
        uint8_t *b = tx.add(4);
        b[0] = 'H';
        b[1] = 'B';
        put16(b + 2, next_barrier);
        int queued = tx.used;
        int ok = tx.flush(fd);
        if (ok != queued) {
            // Resend these names later; the partial batch has no barrier.
            return false;
        }
        next_name += k;
        posts_sent += k;
        unsigned slot = next_barrier & 1023u;
        batch_at[slot] = t;
        batch_posts[slot] = k;
        live[slot] = 1;
        ++next_barrier;
        ++outstanding;
        return true;
    }

    // Take replies; returns how many batches were confirmed.
    int take_replies(int64_t count_until) {
        int done = 0, got;
        while ((got = rx.recv(fd)) > 0) {
            int64_t tr = now_ns();
            for (int i = 0; i < got; ++i) {
                const uint8_t *r = rx.data(i);
                int n = rx.len(i);
                int s = -1;
                if (n == 6 && r[0] == 1 && r[1] == 0 && r[2] == 'H' && r[3] == 'B') s = int(get16(r + 4));
                else if (n == 6 && r[0] == 'H' && r[1] == 2) s = int(get16(r + 2));
                else if (n == 6 && r[0] == 'P' && r[1] == 2) continue; // vxecho answers posts too
                else {
                    ++bad;
                    continue;
                }
                unsigned slot = unsigned(s) & 1023u;
                if (!live[slot]) {
                    ++stray;
                    continue;
                }
                live[slot] = 0;
                --outstanding;
                last_progress = tr;
                ++barriers;
                if (tr <= count_until) {
                    posts_done += batch_posts[slot];
                    lat.add(tr - batch_at[slot]);
                }
                ++done;
            }
            if (got < rx_batch::n) break;
        }
        return done;
    }

    // Drive batches until `stop` says so or the duration ends; batches whose
    // barrier stays away for the timeout count as lost.
    template <class Stop> void drive(int64_t t_end, int64_t count_until, Stop stop) {
        poller pl;
        pl.add(fd, 0);
        const int64_t timeout_ns = int64_t(o.timeout * 1e9);
        last_progress = now_ns();
        epoll_event ev[4];
        for (;;) {
            int64_t t = now_ns();
            bool sending = t < t_end && !stop();
            while (sending && outstanding < o.window && send_batch(t, LLONG_MAX)) {}
            if (!sending && outstanding == 0) break;
            if (!sending && t > t_end + timeout_ns) break;
            if (outstanding > 0 && t - last_progress > timeout_ns) {
                // The barriers of these batches never came back.
                lost_batches += outstanding;
                std::fill(live.begin(), live.end(), 0);
                outstanding = 0;
                last_progress = t;
                if (t > t_end) break;
                continue;
            }
            int64_t until = sending ? std::min(t_end, last_progress + timeout_ns) : last_progress + timeout_ns;
            if (pl.wait(ev, 4, ms_until(until, 20)) > 0) take_replies(count_until);
        }
        close(pl.ep);
    }
};

int run_post(options &o) {
    bool fresh = o.mode != "post";
    if (o.mode == "fill") {
        if (o.names <= 0) o.names = 257;
        if (o.prefix.empty()) o.prefix = "fill";
        if (o.desc_len < 0) o.desc_len = 400;
    }
    if (o.names <= 0) o.names = fresh ? 257 : 64;
    if (o.prefix.empty()) o.prefix = fresh ? "new" : "zone";
    if (o.desc_len < 0) o.desc_len = 40;
    if (o.desc_len > 417) o.desc_len = 417;
    if (o.prefix.size() > 20) o.prefix.resize(20);
    if (o.batch < 1) o.batch = 1;
    if (o.batch > 250) o.batch = 250;
    if (o.window <= 0) o.window = 2;
    if (o.window > 256) o.window = 256;
    if (o.hosts > 1) fprintf(stderr, "vxload: post modes use one host; --hosts ignored\n");
    o.hosts = 1;

    auto owned = std::make_unique<post_run>(o);
    post_run &pr = *owned;
    pr.fd = open_host(o, 0);
    for (int i = 0; i < o.desc_len; ++i) pr.desc.push_back(char('a' + i % 26));

    if (!fresh) {
        // Prime: post every name once, untimed, so the timed posts are refreshes.
        pr.limit_names = o.names;
        pr.drive(now_ns() + 5000000000LL, LLONG_MAX, [&] { return pr.next_name >= pr.limit_names; });
        long long primed = pr.posts_done;
        if (primed < o.names) {
            fprintf(stderr, "vxload: priming confirmed %lld of %d names\n", primed, o.names);
            if (primed == 0) {
                printf("vxload mode=%s%s posts=0 rate=0 error=no_reply\n", o.mode.c_str(), label_text(o).c_str());
                return 1;
            }
        }
        pr.posts_sent = pr.posts_done = pr.barriers = pr.lost_batches = pr.stray = 0;
        pr.lat.v.clear();
        pr.limit_names = 0;
        pr.next_name = 0;
    } else {
        pr.limit_names = o.names;
    }

    const int64_t t0 = now_ns();
    const int64_t t_end = t0 + int64_t(o.duration * 1e9);
    long long cap = o.count;
    pr.drive(t_end, fresh ? LLONG_MAX : t_end, [&] {
        if (fresh) return pr.next_name >= pr.limit_names;
        return cap > 0 && pr.posts_sent >= cap;
    });
    const int64_t t_stop = now_ns();
    // Fresh names: the time from the first post to the last barrier reply.
    // Refreshes: the fixed duration (or, with a count, until the last reply).
    double secs = (fresh || cap) ? double(t_stop - t0) / 1e9 : o.duration;
    if (fresh && pr.outstanding == 0 && pr.lost_batches == 0) secs = double(pr.last_progress - t0) / 1e9;
    close(pr.fd);
    double rate = secs > 0 ? double(pr.posts_done) / secs : 0;
    printf("vxload mode=%s%s names=%d batch=%d window=%d desc_len=%d duration_s=%.4f posts_sent=%lld posts=%lld "
           "rate=%.0f barriers=%lld dgram_rate=%.0f %s lost_batches=%lld stray=%lld bad=%lld\n",
           o.mode.c_str(), label_text(o).c_str(), o.names, o.batch, o.window, o.desc_len, secs, pr.posts_sent,
           pr.posts_done, rate, pr.barriers, secs > 0 ? double(pr.posts_done + pr.barriers) / secs : 0,
           pr.lat.text().c_str(), pr.lost_batches, pr.stray, pr.bad);
    fflush(stdout);
    if (pr.bad) return 3;
    return pr.posts_done > 0 ? 0 : 1;
}

// ---------------------------------------------------------------- zone-list transfers

// A client that fetches the zone list: list request (type 3, minimum players
// 0 at bytes 7-10), then data chunks (type 3) each acknowledged at once (type
// 4, chunk number at 2-3). Byte 0 of every datagram is the client's transfer
// generation: the server copies byte 0 of the datagram it answers into each
// chunk, so a late chunk of an earlier transfer is recognised and ignored.
// After `timeout` of silence the client sends an acknowledgement for chunk -1,
// which marks nothing but makes the server send its first unacknowledged
// chunk again; after four such nudges in a row it asks for the list anew.
struct xfer_client {
    int fd = -1;
    uint8_t gen = 0;
    long len = -1;
    int nchunks = 0;
    int have = 0;
    long bytes = 0;
    std::vector<uint8_t> got;
    int64_t asked_at = 0, last_rx = 0;
    int silent = 0;
};

int run_transfer(options &o) {
    const bool hold = o.mode == "hold";
    if (o.hosts <= 0) o.hosts = hold ? 65 : 64;
    std::vector<xfer_client> cl(size_t(o.hosts));
    poller pl;
    for (int i = 0; i < o.hosts; ++i) {
        cl[size_t(i)].fd = open_host(o, i);
        pl.add(cl[size_t(i)].fd, uint32_t(i));
    }
    static rx_batch rx;
    static tx_batch tx;
    latencies lat;
    long long chunks = 0, dups = 0, old = 0, transfers = 0, bad = 0, restarts = 0, nudges = 0, list_replies = 0,
              requests = 0, other = 0, acks = 0;
    long file_len = -1;
    const int64_t timeout_ns = int64_t(o.timeout * 1e9);

    auto ask = [&](xfer_client &c, int64_t t) {
        uint8_t q[11] = {};
        q[0] = c.gen;
        q[1] = 3;
        put32(q + 7, 0);
        if (send(c.fd, q, sizeof q, 0) == sizeof q) ++requests;
        c.len = -1;
        c.nchunks = c.have = 0;
        c.bytes = 0;
        c.asked_at = c.last_rx = t;
        c.silent = 0;
    };
    auto ack = [&](xfer_client &c, int n) {
        uint8_t *a = tx.add(4);
        if (!a) {
            tx.flush(c.fd);
            a = tx.add(4);
        }
        a[0] = c.gen;
        a[1] = 4;
        put16(a + 2, uint16_t(int16_t(n)));
        ++acks;
    };

    const int64_t t0 = now_ns();
    const int64_t t_end = t0 + int64_t(o.duration * 1e9);
    for (auto &c : cl) ask(c, t0);
    int64_t next_check = t0 + 20000000;
    epoll_event ev[256];
    while (true) {
        int64_t t = now_ns();
        if (t >= t_end || (o.count && transfers >= o.count)) break;
        int nr = pl.wait(ev, 256, ms_until(std::min(t_end, next_check), 20));
        for (int e = 0; e < nr; ++e) {
            xfer_client &c = cl[size_t(ev[e].data.u64)];
            int got;
            while ((got = rx.recv(c.fd)) > 0) {
                int64_t tr = now_ns();
                for (int i = 0; i < got; ++i) {
                    const uint8_t *r = rx.data(i);
                    int n = rx.len(i);
                    if (n == 10 && r[1] == 4) {
                        ++list_replies;
                        continue;
                    }
                    if (n < 12 || r[1] != 3 || r[6] != 0 || r[7] != 0x0A) {
                        ++other;
                        continue;
                    }
                    if (r[0] != c.gen) {
                        ++old;
                        continue;
                    }
                    long k = long(get32(r + 2));
                    long L = long(get32(r + 8));
                    if (c.len < 0) {
                        c.len = L;
                        if (file_len < 0) file_len = L;
                        c.nchunks = int(L / chunk_size + 1);
                        c.got.assign(size_t(c.nchunks), 0);
                    }
                    long want = std::min<long>(chunk_size, c.len - k * chunk_size);
                    if (L != c.len || k < 0 || k >= c.nchunks || n - 12 != want || (k == 0 && (n < 13 || r[12] != 1))) {
                        ++bad;
                        continue;
                    }
                    c.last_rx = tr;
                    c.silent = 0;
                    if (hold) {
                        ++chunks;
                        continue;
                    }
                    ack(c, int(k));
                    if (c.got[size_t(k)]) {
                        ++dups;
                        continue;
                    }
                    c.got[size_t(k)] = 1;
                    ++c.have;
                    c.bytes += n - 12;
                    if (tr <= t_end) ++chunks;
                    if (c.have == c.nchunks) {
                        // The whole file is in: its length must add up.
                        if (c.bytes != c.len || (o.expect_len >= 0 && c.len != o.expect_len)) ++bad;
                        if (tr <= t_end) {
                            ++transfers;
                            lat.add(tr - c.asked_at);
                        }
                        tx.flush(c.fd);
                        ++c.gen;
                        if (tr < t_end) ask(c, tr);
                    }
                }
                tx.flush(c.fd);
                if (got < rx_batch::n) break;
            }
        }
        t = now_ns();
        if (t >= next_check && !hold) {
            next_check = t + 20000000;
            for (auto &c : cl) {
                if (t - c.last_rx <= timeout_ns) continue;
                c.last_rx = t;
                if (++c.silent >= 4) {
                    ++restarts;
                    ++c.gen;
                    ask(c, t);
                    continue;
                }
                ack(c, -1);
                tx.flush(c.fd);
                ++nudges;
            }
        }
    }
    double secs = double(now_ns() - t0) / 1e9;
    // Say goodbye (type 7): the server closes the transfers still running,
    // so the next run of the same hosts starts clean.
    for (auto &c : cl) {
        uint8_t bye[2] = {c.gen, 7};
        if (send(c.fd, bye, sizeof bye, 0) != sizeof bye) ++other;
        close(c.fd);
    }
    printf("vxload mode=%s%s hosts=%d duration_s=%.3f file_len=%ld chunks=%lld rate=%.0f transfers=%lld "
           "transfer_rate=%.1f %s dup_chunks=%lld old_chunks=%lld list_replies=%lld requests=%lld acks=%lld "
           "nudges=%lld restarts=%lld other=%lld bad=%lld\n",
           o.mode.c_str(), label_text(o).c_str(), o.hosts, secs, file_len, chunks, double(chunks) / secs, transfers,
           double(transfers) / secs, lat.text().c_str(), dups, old, list_replies, requests, acks, nudges, restarts,
           other, bad);
    fflush(stdout);
    if (bad) return 3;
    return chunks > 0 ? 0 : 1;
}

// ---------------------------------------------------------------- locks.dat

// A full lock table: a 2-byte count, then per lock a 32-byte name and a
// 32-byte password field. The names ("benchlockN ") match no bench zone.
int run_mklocks(options &o) {
    int n = o.count > 0 ? int(o.count) : 65;
    // The count in the file is a signed 16-bit number.
    if (n > 32767) n = 32767;
    std::vector<uint8_t> f(2 + size_t(n) * 64, 0);
    put16(f.data(), uint32_t(n));
    for (int i = 0; i < n; ++i) {
        uint8_t *p = f.data() + 2 + i * 64;
        snprintf(reinterpret_cast<char *>(p), 32, "benchlock%d ", i);
        snprintf(reinterpret_cast<char *>(p + 32), 32, "lockpw%d", i);
    }
    FILE *out = fopen(o.out.c_str(), "wb");
    if (!out || fwrite(f.data(), 1, f.size(), out) != f.size() || fclose(out) != 0) {
        perror("vxload: mklocks");
        return 1;
    }
    printf("vxload mode=mklocks locks=%d file=%s\n", n, o.out.c_str());
    return 0;
}

// ---------------------------------------------------------------- flood

// Echo requests from every host in turn, paced to the rate in batches, for
// the duration; whatever comes back is drained and counted, never awaited.
int run_flood(options &o) {
    std::vector<int> fds;
    for (int i = 0; i < o.hosts; ++i) fds.push_back(open_host(o, i));
    static tx_batch tx;
    static rx_batch rx;
    long long sent = 0, answers = 0, send_fail = 0;
    const int64_t t0 = now_ns();
    const int64_t t_end = t0 + int64_t(o.duration * 1e9);
    size_t next = 0;
    for (int64_t t = t0; t < t_end; t = now_ns()) {
        long long due = o.rate > 0 ? (long long)(double(t - t0) / 1e9 * o.rate) - sent : 64;
        if (due <= 0) {
            usleep(200);
            continue;
        }
        int k = int(std::min<long long>(due, 64));
        int fd = fds[next++ % fds.size()];
        for (int i = 0; i < k; ++i) {
            uint8_t *p = tx.add(6);
            make_request("echo", p, uint16_t(sent + i));
        }
        int ok = tx.flush(fd);
        send_fail += k - ok;
        sent += k;
        for (int f : fds)
            while (int got = rx.recv(f)) answers += got;
    }
    double secs = double(now_ns() - t0) / 1e9;
    for (int f : fds) close(f);
    printf("vxload mode=flood%s hosts=%d duration_s=%.3f sent=%lld rate=%.0f answers=%lld send_fail=%lld\n",
           label_text(o).c_str(), o.hosts, secs, sent - send_fail, double(sent - send_fail) / secs, answers, send_fail);
    fflush(stdout);
    return sent > send_fail ? 0 : 1;
}

// ---------------------------------------------------------------- spray

// Source address of spray host i: 127.1.0.1 upward, 254 hosts a group.
uint32_t spray_addr(int i) { return (127u << 24) | uint32_t(1 + i / (254 * 254)) << 16 | uint32_t(1 + i / 254 % 254) << 8 | uint32_t(1 + i % 254); }

// Many client hosts at little cost: one socket sends from each address in
// turn (IP_PKTINFO picks the source), in rounds small enough for the
// server's receive buffer, and counts the answers. For filling the
// connection table (memory figures), not for rates.
int run_spray(options &o) {
    if (o.hosts <= 0 || o.hosts > 254 * 254 * 4) {
        fprintf(stderr, "vxload: spray needs --hosts from 1 to %d\n", 254 * 254 * 4);
        return 2;
    }
    in_addr srv{};
    if (inet_pton(AF_INET, o.server.c_str(), &srv) != 1 || (ntohl(srv.s_addr) >> 24) != 127) {
        fprintf(stderr, "vxload: loopback only (127.0.0.0/8), not %s\n", o.server.c_str());
        return 2;
    }
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int room = 8 << 20;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(o.port));
    to.sin_addr = srv;
    long long sent = 0, answers = 0;
    uint8_t in[600];
    auto drain = [&] {
        while (recv(s, in, sizeof in, 0) > 0) ++answers;
    };
    auto end = now_ns() + int64_t(o.duration * 1e9);
    constexpr int round = 200;
    for (int i = 0; i < o.hosts && now_ns() < end; ++i) {
        uint8_t d[11] = {0x5a, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        if (i < o.lists) d[1] = 3;
        iovec iov{d, size_t(i < o.lists ? 11 : 6)};
        alignas(cmsghdr) uint8_t ctl[CMSG_SPACE(sizeof(in_pktinfo))] = {};
        msghdr m{};
        m.msg_name = &to;
        m.msg_namelen = sizeof to;
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = ctl;
        m.msg_controllen = sizeof ctl;
        cmsghdr *c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo pi{};
        pi.ipi_spec_dst.s_addr = htonl(spray_addr(i));
        memcpy(CMSG_DATA(c), &pi, sizeof pi);
        if (sendmsg(s, &m, 0) < 0) {
            if (errno == EAGAIN) {
                usleep(1000);
                --i;
                continue;
            }
            fprintf(stderr, "vxload: spray: sendmsg: %s\n", strerror(errno));
            close(s);
            return 1;
        }
        ++sent;
        // A short pause each round lets the server catch up.
        if (sent % round == 0) {
            usleep(2000);
            drain();
        }
    }
    for (int k = 0; k < 50; ++k) {
        usleep(10000);
        drain();
    }
    close(s);
    printf("vxload mode=spray%s%s hosts=%d lists=%d sent=%lld answers=%lld\n", o.label.empty() ? "" : " label=",
           o.label.c_str(), o.hosts, o.lists, sent, answers);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    options o = command_line(argc, argv, parse_args, usage);
    const std::string &m = o.mode;
    bool client_port = m == "echo" || m == "transfer" || m == "hold" || m == "flood" || m == "spray";
    if (o.port == 0)
        o.port = m == "control" ? port_control : (m == "handshake" || m.starts_with("post") || m == "fill") ? port_zone
                                                                                                               : port_client;
    if (o.src_port < 0) o.src_port = client_port ? 47000 : 0;
    if (o.duration <= 0 || o.duration > 600) {
        fprintf(stderr, "vxload: --duration must be in (0, 600]\n");
        return 2;
    }
    if (m == "control" || m == "echo" || m == "handshake") {
        if (o.hosts <= 0) o.hosts = 1;
        return run_request_reply(o);
    }
    if (m == "post" || m == "post-new" || m == "fill") return run_post(o);
    if (m == "transfer" || m == "hold") return run_transfer(o);
    if (m == "mklocks") return run_mklocks(o);
    if (m == "flood") {
        if (o.hosts <= 0) o.hosts = 1;
        return run_flood(o);
    }
    if (m == "spray") {
        if (o.duration == 3) o.duration = 600;
        return run_spray(o);
    }
    fprintf(stderr, "vxload: unknown mode %s\n", m.c_str());
    usage(stderr);
    return 2;
}
