// vxsoak: soak and load checks for the directory server.
//
// One thread, one epoll loop, every run bounded in time. Simulated hosts are
// UDP sockets bound to their own loopback addresses (127.0.0.2, 127.0.0.3,
// ...), each keeping one source port for its whole life, since the server
// knows a client by its address and answers at the port it first came from.
//
// Modes (see usage() and bench/README.md):
//   soak      zone posters keep 257 zones listed; 65 clients fetch the zone
//             list over and over through a seeded loss of datagrams in both
//             directions, verify every file, then disconnect, ask again or
//             fall silent; the version query is timed all along
//   overload  65 hosts hold every connection slot, a 66th is refused; the 65
//             fall silent and the 66th, retrying every second, must get in
//             within 21 s
//   flood     echo requests and junk from 200 addresses as fast as one thread
//             sends them; the version query is timed, and the ten-second
//             sweeps are timed from the server's console lines
//   names     zone posts with over-long names at a fixed rate; the server
//             must stay alive and keep answering the version query
//   ready     wait until the control port answers (for scripts)
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <netinet/in.h>
#include <random>
#include <string>
#include <string_view>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "udp.h"

namespace {

using namespace bench;

// ---------------------------------------------------------------- options

struct options {
    std::string mode = "soak";
    std::string server = "127.0.0.1";
    int client_port = 4990, zone_port = 4991, control_port = 4988;
    double seconds = -1;   // -1: the mode's default
    double loss = 0;       // percent of datagrams lost in each direction
    uint64_t seed = 1;
    int hosts = -1;        // -1: the mode's default
    int first_host = 2;    // hosts are 127.0.0.first_host, +1, ...
    int src_port = 0;      // 0: any (each socket keeps the one it gets)
    int zones = 257;
    int desc_len = 400;
    double post_every = 20;  // seconds between two posts of one zone
    double max_transfer = 30;
    int version_every_ms = -1;
    std::string console;   // flood: the server's console (a FIFO or a file)
    std::string console_copy; // flood: its lines but the flood's own, copied here
    double linger = 40;    // flood: at most this long for the table to empty at the end
    double warmup = 22;    // flood: seconds before the flood starts
    double tail = 12;      // flood: seconds measured after the flood
    double rate = 0;       // flood: datagrams per second, 0: as fast as possible; names: posts per second
    long count = 5000;     // names: posts
    int name_len = 150;    // names: length of the over-long name
    bool verbose = false;
};

constexpr int chunk_size = 480;

void usage(FILE *f) {
    fputs("usage: vxsoak [MODE] [options]\n"
          "modes:\n"
          "  soak      (default) zone posters and list clients with seeded loss, --seconds long\n"
          "  overload  --hosts (65) hold the connections; one more must be refused, then get in\n"
          "            within 21 s of the others falling silent\n"
          "  flood     --seconds (30) of echo and junk from --hosts (200) addresses; version\n"
          "            query latency and sweep timing (needs --console)\n"
          "  names     --count (5000) zone posts with over-long names at --rate (1000) per second\n"
          "  ready     exit 0 once the control port answers (within --seconds, default 10)\n"
          "options:\n"
          "  --server A          server address (default 127.0.0.1, loopback only)\n"
          "  --client-port P     (default 4990)   --zone-port P (4991)   --control-port P (4988)\n"
          "  --seconds S         length of the run (soak 120, flood 30)\n"
          "  --loss P            soak: percent of datagrams lost each way (default 0)\n"
          "  --seed N            seed of the loss and of every random choice (default 1)\n"
          "  --hosts N           simulated hosts (soak 65, overload 65, flood 200)\n"
          "  --first-host N      last byte of the first host address (default 2)\n"
          "  --src-port P        source port of every client host (default 0: any)\n"
          "  --zones N           soak, flood: zones posted (default 257)\n"
          "  --desc-len N        soak, flood: description length (default 400, at most 400)\n"
          "  --post-every S      soak: seconds between two posts of one zone (default 20)\n"
          "  --max-transfer S    soak: a transfer taking longer fails (default 30)\n"
          "  --version-every MS  version query period (soak 100, flood 10, names 20)\n"
          "  --console PATH      flood: the server's console output (FIFO or file)\n"
          "  --console-copy F    flood: copy its lines to F, but the overload lines and boxes\n"
          "  --linger S          flood: wait at most S (40) for \"0 Connections established.\"\n"
          "  --warmup S          flood: seconds before the flood (default 22, at least 21.5)\n"
          "  --tail S            flood: seconds measured after the flood (default 12)\n"
          "  --rate N            flood: datagrams/s (0: as fast as possible); names: posts/s\n"
          "  --count N           names: posts (default 5000)\n"
          "  --name-len N        names: name length (default 150, at least 121)\n"
          "  --verbose           more lines on stderr\n"
          "output: key=value lines on stdout, the last one ending in result=PASS or\n"
          "result=FAIL. Exit code 0 PASS, 3 FAIL, 1 no answer from the server, 2 usage.\n",
          f);
}

bool parse_args(int argc, char **argv, options &o) {
    int i = 1;
    if (i < argc && argv[i][0] != '-') o.mode = argv[i++];
    for (; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--verbose") {
            o.verbose = true;
            continue;
        }
        if (i + 1 >= argc) {
            fprintf(stderr, "vxsoak: %s needs a value\n", argv[i]);
            return false;
        }
        const char *v = argv[++i];
        auto num = [&](auto &dst) { return parse_number("vxsoak", argv[i - 1], v, dst); };
        bool ok = true;
        if (a == "--server") o.server = v;
        else if (a == "--client-port") ok = num(o.client_port);
        else if (a == "--zone-port") ok = num(o.zone_port);
        else if (a == "--control-port") ok = num(o.control_port);
        else if (a == "--seconds") ok = num(o.seconds);
        else if (a == "--loss") ok = num(o.loss);
        else if (a == "--seed") ok = num(o.seed);
        else if (a == "--hosts") ok = num(o.hosts);
        else if (a == "--first-host") ok = num(o.first_host);
        else if (a == "--src-port") ok = num(o.src_port);
        else if (a == "--zones") ok = num(o.zones);
        else if (a == "--desc-len") ok = num(o.desc_len);
        else if (a == "--post-every") ok = num(o.post_every);
        else if (a == "--max-transfer") ok = num(o.max_transfer);
        else if (a == "--version-every") ok = num(o.version_every_ms);
        else if (a == "--console") o.console = v;
        else if (a == "--console-copy") o.console_copy = v;
        else if (a == "--linger") ok = num(o.linger);
        else if (a == "--warmup") ok = num(o.warmup);
        else if (a == "--tail") ok = num(o.tail);
        else if (a == "--rate") ok = num(o.rate);
        else if (a == "--count") ok = num(o.count);
        else if (a == "--name-len") ok = num(o.name_len);
        else {
            fprintf(stderr, "vxsoak: unknown option %s\n", argv[i - 1]);
            return false;
        }
        if (!ok) return false;
    }
    return true;
}

// ---------------------------------------------------------------- helpers

constexpr int64_t ms_ns = 1000000, s_ns = 1000000000;
int64_t secs_ns(double s) { return int64_t(s * 1e9); }

// Latency samples, shown in milliseconds.
struct latencies : samples {
    double pct_ms(double p) { return pct_ns(p) / 1e6; }
    double max_ms() const { return max_ns() / 1e6; }
    std::string text(const char *key) {
        char b[160];
        double p50 = pct_ms(0.50), p99 = pct_ms(0.99);
        snprintf(b, sizeof b, "%s_n=%zu %s_p50_ms=%.2f %s_p99_ms=%.2f %s_max_ms=%.2f", key, v.size(), key, p50, key,
                 p99, key, max_ms());
        return b;
    }
};

uint32_t server_addr(const options &o) {
    in_addr a{};
    if (inet_pton(AF_INET, o.server.c_str(), &a) != 1 || (ntohl(a.s_addr) >> 24) != 127) {
        fprintf(stderr, "vxsoak: loopback only (127.0.0.0/8), not %s\n", o.server.c_str());
        exit(2);
    }
    return ntohl(a.s_addr);
}

// A loopback socket of vxsoak (see bench::open_udp).
int open_udp(uint32_t bind_addr, int bind_port, uint32_t dst, int port, int rcvbuf = 1 << 20) {
    return bench::open_udp("vxsoak", bind_addr, bind_port, dst, port, rcvbuf);
}

uint32_t host_addr(const options &o, int i) {
    int last = o.first_host + i;
    if (last < 2 || last > 254) {
        fprintf(stderr, "vxsoak: host address 127.0.0.%d is out of range\n", last);
        exit(2);
    }
    return loop_addr(0, last);
}

int ms_until(int64_t t, int cap) {
    int64_t d = (t - now_ns() + ms_ns - 1) / ms_ns;
    if (d < 0) return 0;
    return int(std::min<int64_t>(d, cap));
}

// The version query: "," to the control port, "VORK 1.08" and a zero byte
// back. Replies carry no number and are matched to the oldest query; a query
// unanswered for a second counts as a one-second sample, so a lost query
// shows in the percentiles.
struct version_probe {
    int fd = -1;
    int64_t every = 0, next = 0;
    std::deque<int64_t> out;
    latencies all;
    long sent = 0, answered = 0, lost = 0, bad = 0;
    std::vector<latencies> *buckets = nullptr; // optional: samples per bucket
    int64_t bucket_t0 = 0, bucket_len = 0;
    latencies *phase = nullptr; // optional: the samples of the current phase too

    void record(int64_t sent_at, int64_t ns) {
        all.add(ns);
        if (phase) phase->add(ns);
        if (buckets && bucket_len > 0) {
            size_t b = size_t(std::max<int64_t>(0, sent_at - bucket_t0) / bucket_len);
            if (buckets->size() <= b) buckets->resize(b + 1);
            (*buckets)[b].add(ns);
        }
    }
    // Queries still unanswered count as lost.
    void expire_all() {
        for (int64_t q : out) {
            record(q, s_ns);
            ++lost;
        }
        out.clear();
    }
    void tick(int64_t t) {
        while (!out.empty() && t - out.front() > s_ns) {
            record(out.front(), s_ns);
            ++lost;
            out.pop_front();
        }
        if (t >= next) {
            if (send(fd, ",", 1, 0) == 1) {
                out.push_back(t);
                ++sent;
            }
            next += every;
            if (next < t) next = t + every;
        }
    }
    void take(rx_batch &rx) {
        int got;
        while ((got = rx.recv(fd)) > 0) {
            int64_t t = now_ns();
            for (int i = 0; i < got; ++i) {
                if (!(rx.len(i) == 10 && memcmp(rx.data(i), "VORK 1.08", 10) == 0)) ++bad;
                if (out.empty()) continue; // the answer to a query already counted lost
                record(out.front(), t - out.front());
                ++answered;
                out.pop_front();
            }
            if (got < rx_batch::n) break;
        }
    }
};

// Wait until the control port answers; false after `secs`.
bool wait_ready(int fd, double secs) {
    int64_t end = now_ns() + secs_ns(secs);
    uint8_t b[64];
    while (now_ns() < end) {
        if (send(fd, ",", 1, 0) != 1) {}
        int64_t until = now_ns() + 100 * ms_ns;
        while (now_ns() < until) {
            ssize_t r = recv(fd, b, sizeof b, 0);
            if (r == 10 && memcmp(b, "VORK 1.08", 10) == 0) {
                while (recv(fd, b, sizeof b, 0) > 0) {}
                return true;
            }
            usleep(2000);
        }
    }
    return false;
}

// ---------------------------------------------------------------- zones

// A zone as posted: name (at most 31 characters, so that it ends inside
// its 32-byte field), password, description, and the values the zone list
// must carry for it.
struct zone_def {
    std::string name, password, desc_sent, desc_stored;
    uint16_t port = 0;
    int16_t qels = 0;
    uint32_t ver = 0;
    int poster = 0;        // index of the poster socket
    uint32_t addr = 0;     // the poster's address, host order
    int64_t next_post = 0;
};

std::vector<zone_def> make_zones(const options &o, std::mt19937_64 &rng, int posters, int first_poster) {
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 -_.:!";
    auto pick = [&](int a, int b) { return a + int(rng() % uint64_t(b - a + 1)); };
    std::vector<zone_def> zs(size_t(o.zones));
    for (int i = 0; i < o.zones; ++i) {
        zone_def &z = zs[size_t(i)];
        char head[16];
        snprintf(head, sizeof head, "sk%03d.", i);
        z.name = head;
        int len = pick(int(z.name.size()), 31);
        while (int(z.name.size()) < len) z.name += letters[rng() % (sizeof letters - 1)];
        z.password = "pw" + std::to_string(i) + "x" + std::to_string(rng() % 100000);
        // Most descriptions have exactly the stored length; every 16th is
        // longer and must come back cut to its first 400 characters.
        int dl = o.desc_len;
        if (i % 16 == 5 && dl >= 400) dl = 417;
        for (int k = 0; k < dl; ++k) z.desc_sent += char(pick(32, 126));
        z.desc_stored = z.desc_sent.substr(0, 400);
        z.port = uint16_t(rng());
        z.qels = int16_t(i % 10 == 3 ? -1 : pick(-3, 40));
        z.ver = uint32_t(rng());
        z.poster = i % posters;
        z.addr = loop_addr(0, first_poster + z.poster);
    }
    return zs;
}

// Port at 4, players at 6, version at 10, then name, password and
// description at 14, 46 and 94, each ending in a zero byte.
int make_post(uint8_t *p, const zone_def &z) {
    int len = 94 + int(z.desc_sent.size()) + 1;
    memset(p, 0, size_t(len));
    p[0] = 'S';
    p[1] = 'K';
    put16(p + 4, z.port);
    put16(p + 6, uint16_t(z.qels));
    put32(p + 10, z.ver);
    memcpy(p + 14, z.name.data(), z.name.size());
    memcpy(p + 46, z.password.data(), z.password.size());
    memcpy(p + 94, z.desc_sent.data(), z.desc_sent.size());
    return len;
}

// Post every zone once, untimed and without loss, in batches each followed
// by a handshake: the zone port is handled in order, so its answer means the
// batch is in. False when the server does not answer.
bool fill_zones(std::vector<zone_def> &zs, const std::vector<int> &posters) {
    uint8_t p[600];
    uint16_t seq = 0;
    for (size_t first = 0; first < zs.size(); first += 16) {
        size_t last = std::min(zs.size(), first + 16);
        bool done = false;
        for (int attempt = 0; attempt < 5 && !done; ++attempt) {
            for (size_t i = first; i < last; ++i) {
                int n = make_post(p, zs[i]);
                if (send(posters[size_t(zs[i].poster)], p, size_t(n), 0) != n) {}
            }
            ++seq;
            uint8_t h[4] = {'F', 'B', uint8_t(seq), uint8_t(seq >> 8)};
            if (send(posters[0], h, 4, 0) != 4) {}
            int64_t until = now_ns() + s_ns;
            while (!done && now_ns() < until) {
                uint8_t r[64];
                ssize_t k = recv(posters[0], r, sizeof r, 0);
                if (k == 6 && r[0] == 1 && r[1] == 0 && r[2] == 'F' && r[3] == 'B' && get16(r + 4) == seq)
                    done = true;
                else if (k < 0)
                    usleep(1000);
            }
        }
        if (!done) return false;
    }
    return true;
}

// What the zone list must hold for a minimum player count.
struct expect {
    int count = 0;
    long len = 1;
};
expect expected_for(const std::vector<zone_def> &zs, int32_t players) {
    expect e;
    for (auto &z : zs)
        if (z.qels >= players) {
            ++e.count;
            e.len += 79 + long(z.desc_stored.size());
        }
    return e;
}

// Check a whole zone-list file against the posted zones. Returns an empty
// string when it is right, else what is wrong.
std::string verify_list(const std::vector<uint8_t> &f, const std::vector<zone_def> &zs,
                        const std::unordered_map<std::string, int> &by_name, int32_t players) {
    char b[256];
    if (f.empty() || f[0] != 1) return "byte 0 is not 1";
    std::vector<uint8_t> seen(zs.size(), 0);
    size_t off = 1;
    int entries = 0;
    while (off < f.size()) {
        if (f.size() - off < 79) {
            snprintf(b, sizeof b, "entry %d at %zu cut short", entries, off);
            return b;
        }
        const uint8_t *e = f.data() + off;
        const uint8_t *nul = static_cast<const uint8_t *>(memchr(e + 78, 0, f.size() - off - 78));
        if (!nul) {
            snprintf(b, sizeof b, "entry %d: description without its zero byte", entries);
            return b;
        }
        size_t nlen = strnlen(reinterpret_cast<const char *>(e + 14), 64);
        std::string name(reinterpret_cast<const char *>(e + 14), nlen);
        std::string desc(reinterpret_cast<const char *>(e + 78), size_t(nul - (e + 78)));
        auto it = by_name.find(name);
        if (it == by_name.end()) {
            snprintf(b, sizeof b, "entry %d: unknown name \"%.64s\"", entries, name.c_str());
            return b;
        }
        const zone_def &z = zs[size_t(it->second)];
        uint32_t ip;
        memcpy(&ip, e, 4);
        const char *what = nullptr;
        if (seen[size_t(it->second)]) what = "listed twice";
        else if (ntohl(ip) != z.addr) what = "address";
        else if (get16(e + 4) != z.port) what = "port";
        else if (get16(e + 6) != uint16_t(z.qels)) what = "players";
        else if (get16(e + 8) != 1) what = "the constant 1";
        else if (get32(e + 10) != z.ver) what = "version";
        else if (!std::all_of(e + 14 + nlen, e + 78, [](uint8_t c) { return c == 0; }))
            what = "name field padding";
        else if (desc != z.desc_stored) what = "description";
        else if (z.qels < players) what = "listed below the minimum players";
        if (what) {
            snprintf(b, sizeof b, "entry %d (%s): %s wrong", entries, z.name.c_str(), what);
            return b;
        }
        seen[size_t(it->second)] = 1;
        ++entries;
        off = size_t(nul - f.data()) + 1;
    }
    expect x = expected_for(zs, players);
    if (entries != x.count) {
        snprintf(b, sizeof b, "%d entries, %d zones have at least %d players", entries, x.count, int(players));
        return b;
    }
    return "";
}

// ---------------------------------------------------------------- soak

// Seeded loss: a datagram is dropped before it is sent or after it is
// received, with the same probability each way.
struct lossy {
    std::mt19937_64 rng;
    double p = 0;
    long out_dropped = 0, in_dropped = 0, out_sent = 0, in_taken = 0;
    bool drop() { return p > 0 && std::uniform_real_distribution<double>(0, 1)(rng) < p; }
    void send(int fd, const uint8_t *b, int n) {
        if (drop()) {
            ++out_dropped;
            return;
        }
        if (::send(fd, b, size_t(n), 0) == n) ++out_sent;
    }
    bool take() {
        if (drop()) {
            ++in_dropped;
            return false;
        }
        ++in_taken;
        return true;
    }
};

enum class cstate { idle, xfer, silent };

struct client {
    int fd = -1;
    uint16_t id = 0;
    cstate st = cstate::idle;
    bool new_session = true;
    int32_t players = 0;
    uint8_t gen = 0;
    int64_t wake = 0;
    // The transfer in progress.
    int64_t asked_at = 0, last_rx = 0, last_nudge = 0;
    long len = -1;
    int nchunks = 0, have = 0;
    std::vector<uint8_t> got, file;
    long last_len = -1; // after a transfer: chunks of this length are still acknowledged
    std::vector<long> old_lens; // file lengths of earlier sessions
    // Echo requests.
    uint16_t echo_seq = 0;
};

struct soak_run {
    options &o;
    std::mt19937_64 rng;
    lossy net;
    std::vector<zone_def> zones;
    std::unordered_map<std::string, int> by_name;
    std::vector<int> posters;
    std::vector<client> cl;
    version_probe ver;
    std::vector<latencies> ver_minutes;
    latencies durations;
    rx_batch rx;
    long ok = 0, failed = 0, timeouts = 0, chunks = 0, dup_chunks = 0, acks = 0, nudges = 0, drain_acks = 0,
         list_requests = 0, list_replies = 0, disconnects = 0, silences = 0, echoes = 0, echo_ok = 0,
         echo_stale = 0, stale_chunks = 0, bad = 0, ignored = 0, posts = 0, fails_shown = 0, sessions = 0;
    bool stopping = false;

    explicit soak_run(options &opt) : o(opt), rng(opt.seed) { net.rng.seed(opt.seed * 7919 + 17); }

    double uni(double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); }

    void fail_note(const client &c, const std::string &why) {
        if (fails_shown++ < 10)
            fprintf(stderr, "vxsoak: host 127.0.0.%d: %s\n", o.first_host + int(&c - cl.data()), why.c_str());
    }

    void send_list_request(client &c) {
        uint8_t q[11] = {c.gen, 3, 'S', 'K', uint8_t(c.id), uint8_t(c.id >> 8), 0x5A, 0, 0, 0, 0};
        put32(q + 7, uint32_t(c.players));
        net.send(c.fd, q, sizeof q);
        ++list_requests;
    }
    void ack(client &c, int n) {
        uint8_t a[4] = {c.gen, 4, 0, 0};
        put16(a + 2, uint16_t(int16_t(n)));
        net.send(c.fd, a, 4);
        ++acks;
    }

    // A new request. A client keeps its minimum player count for a whole
    // session, from its first request to a silence after which the server
    // should have removed it: a transfer left open on the server (its last
    // acknowledgements lost) then holds the same file the client wants, and
    // its chunks are as good as a fresh transfer's. A sweep removes only some
    // of the connections that expire together (the one moved into a freed
    // slot waits for the next sweep), so a connection may outlive the
    // silence: chunks of an earlier session's length are then acknowledged,
    // not kept, until that transfer ends and the next nudge starts a fresh one.
    void start(client &c, int64_t t) {
        if (c.new_session) {
            if (c.gen) {
                c.old_lens.push_back(expected_for(zones, c.players).len);
                if (c.old_lens.size() > 4) c.old_lens.erase(c.old_lens.begin());
            }
            c.players = (c.id % 4 == 0) ? 0 : int32_t(std::floor(uni(-2, 42)));
            c.new_session = false;
            ++sessions;
        }
        ++c.gen;
        c.st = cstate::xfer;
        c.len = -1;
        c.nchunks = c.have = 0;
        c.got.clear();
        c.file.clear();
        c.asked_at = c.last_rx = c.last_nudge = t;
        if (uni(0, 1) < 0.3) {
            uint8_t e[6] = {'E', 1, 0, 0, uint8_t(c.id), uint8_t(c.id >> 8)};
            put16(e + 2, ++c.echo_seq);
            net.send(c.fd, e, 6);
            ++echoes;
        }
        send_list_request(c);
    }

    void go_silent(client &c, int64_t t) {
        // Eleven seconds of silence and the next sweep remove the connection,
        // unless that sweep leaves it for the one after (see start()).
        c.st = cstate::silent;
        c.wake = t + secs_ns(uni(23, 30));
        c.new_session = true;
        c.last_len = -1;
        ++silences;
    }

    void end_transfer(client &c, int64_t t, bool good) {
        c.last_len = c.len;
        if (!good) {
            ++failed;
            go_silent(c, t);
            return;
        }
        double r = uni(0, 1);
        if (r < 0.40) {
            uint8_t d[2] = {c.gen, 7};
            net.send(c.fd, d, 2);
            ++disconnects;
            c.st = cstate::idle;
            c.wake = t + secs_ns(uni(0, 1));
        } else if (r < 0.88) {
            c.st = cstate::idle;
            c.wake = t + secs_ns(uni(0, 0.5));
        } else {
            go_silent(c, t);
        }
    }

    void on_chunk(client &c, const uint8_t *r, int n, int64_t t) {
        long k = long(get32(r + 2));
        long L = long(get32(r + 8));
        if (c.st != cstate::xfer) {
            // The server still holds the last transfer: its acknowledgements
            // were lost. Acknowledging what arrives lets it end.
            if (c.st == cstate::idle && L == c.last_len && k >= 0 && k <= L / chunk_size) {
                ack(c, int(k));
                ++drain_acks;
            } else {
                ++ignored;
            }
            return;
        }
        long expected = c.len >= 0 ? c.len : expected_for(zones, c.players).len;
        if (L != expected && std::find(c.old_lens.begin(), c.old_lens.end(), L) != c.old_lens.end() && k >= 0 &&
            k <= L / chunk_size) {
            ack(c, int(k));
            c.last_rx = t;
            ++stale_chunks;
            return;
        }
        if (c.len < 0) {
            long want = expected;
            if (L != want) {
                fail_note(c, "file length " + std::to_string(L) + ", expected " + std::to_string(want) +
                                 " for players >= " + std::to_string(c.players));
                end_transfer(c, t, false);
                return;
            }
            c.len = L;
            c.nchunks = int(L / chunk_size + 1);
            c.got.assign(size_t(c.nchunks), 0);
            c.file.assign(size_t(L), 0);
        }
        long want = std::min<long>(chunk_size, c.len - k * chunk_size);
        if (L != c.len || k < 0 || k >= c.nchunks || n - 12 != want) {
            fail_note(c, "chunk " + std::to_string(k) + " of " + std::to_string(n) + " bytes, length field " +
                             std::to_string(L) + ", transfer length " + std::to_string(c.len));
            ++bad;
            end_transfer(c, t, false);
            return;
        }
        ack(c, int(k));
        c.last_rx = t;
        if (c.got[size_t(k)]) {
            ++dup_chunks;
            return;
        }
        c.got[size_t(k)] = 1;
        memcpy(c.file.data() + k * chunk_size, r + 12, size_t(n - 12));
        ++c.have;
        ++chunks;
        if (c.have < c.nchunks) return;
        std::string why = verify_list(c.file, zones, by_name, c.players);
        durations.add(t - c.asked_at);
        if (!why.empty()) fail_note(c, "zone list wrong: " + why);
        else ++ok;
        end_transfer(c, t, why.empty());
    }

    void take(client &c) {
        int got;
        while ((got = rx.recv(c.fd)) > 0) {
            int64_t t = now_ns();
            for (int i = 0; i < got; ++i) {
                if (!net.take()) continue;
                const uint8_t *r = rx.data(i);
                int n = rx.len(i);
                if (n >= 12 && r[1] == 3 && r[6] == 0 && r[7] == 0x0A) {
                    on_chunk(c, r, n, t);
                } else if (n == 10 && r[1] == 4) {
                    ++list_replies;
                    if (!(r[2] == 'S' && r[3] == 'K' && get16(r + 4) == c.id && r[6] == 0x5A &&
                          (get32(r + 6) >> 8) == (uint32_t(c.players) & 0xFFFFFF))) {
                        fail_note(c, "malformed list reply");
                        ++bad;
                    }
                } else if (n == 6 && r[1] == 2) {
                    if (r[0] != 'E' || get16(r + 4) != c.id) {
                        fail_note(c, "malformed echo reply");
                        ++bad;
                    } else if (get16(r + 2) == c.echo_seq) {
                        ++echo_ok;
                    } else {
                        ++echo_stale;
                    }
                } else {
                    fail_note(c, "unexpected datagram of " + std::to_string(n) + " bytes, type " + std::to_string(r[1]));
                    ++bad;
                }
            }
            if (got < rx_batch::n) break;
        }
    }

    void check_clients(int64_t t) {
        for (auto &c : cl) {
            switch (c.st) {
            case cstate::xfer:
                if (t - c.asked_at > secs_ns(o.max_transfer)) {
                    fail_note(c, "transfer not done in " + std::to_string(o.max_transfer) + " s (" +
                                     std::to_string(c.have) + " of " + std::to_string(c.nchunks) + " chunks)");
                    ++timeouts;
                    durations.add(t - c.asked_at);
                    go_silent(c, t);
                } else if (t - std::max(c.last_rx, c.last_nudge) >= 250 * ms_ns) {
                    // Silence: ask again (harmless while the transfer runs,
                    // it starts one when none does) and acknowledge chunk -1
                    // as often as the server's first window: each marks
                    // nothing and releases one chunk.
                    c.last_nudge = t;
                    ++nudges;
                    send_list_request(c);
                    for (int i = 0; i < 5; ++i) ack(c, -1);
                }
                break;
            case cstate::idle:
            case cstate::silent:
                if (!stopping && t >= c.wake) start(c, t);
                break;
            }
        }
    }

    void post_zones(int64_t t) {
        uint8_t p[600];
        for (auto &z : zones) {
            if (t < z.next_post) continue;
            int n = make_post(p, z);
            net.send(posters[size_t(z.poster)], p, n);
            ++posts;
            z.next_post += secs_ns(o.post_every * uni(0.9, 1.1));
        }
    }

    std::string counters() {
        char b[1024];
        snprintf(b, sizeof b,
                 "verified=%ld failed=%ld timed_out=%ld sessions=%ld chunks=%ld dup_chunks=%ld acks=%ld nudges=%ld "
                 "drain_acks=%ld stale_chunks=%ld list_requests=%ld list_replies=%ld disconnects=%ld silences=%ld echoes=%ld "
                 "echo_ok=%ld echo_stale=%ld posts=%ld sent=%ld dropped_out=%ld received=%ld dropped_in=%ld "
                 "ignored=%ld bad=%ld",
                 ok, failed, timeouts, sessions, chunks, dup_chunks, acks, nudges, drain_acks, stale_chunks, list_requests,
                 list_replies, disconnects, silences, echoes, echo_ok, echo_stale, posts, net.out_sent,
                 net.out_dropped, net.in_taken, net.in_dropped, ignored, bad);
        return b;
    }

    int run() {
        uint32_t srv = server_addr(o);
        if (o.hosts < 0) o.hosts = 65;
        if (o.seconds < 0) o.seconds = 120;
        if (o.version_every_ms <= 0) o.version_every_ms = 100;
        net.p = o.loss / 100;
        int nposters = std::min(16, std::max(1, o.zones));
        for (int k = 0; k < nposters; ++k) posters.push_back(open_udp(host_addr(o, k), 0, srv, o.zone_port));
        zones = make_zones(o, rng, nposters, o.first_host);
        for (size_t i = 0; i < zones.size(); ++i) by_name[zones[i].name] = int(i);
        ver.fd = open_udp(0, 0, srv, o.control_port);
        if (!wait_ready(ver.fd, 10)) {
            printf("vxsoak mode=soak error=no_version_reply result=FAIL\n");
            return 1;
        }
        const int64_t t0 = now_ns();
        if (!fill_zones(zones, posters)) {
            printf("vxsoak mode=soak error=zone_posts_unconfirmed result=FAIL\n");
            return 1;
        }
        cl.resize(size_t(o.hosts));
        poller pl;
        for (int i = 0; i < o.hosts; ++i) {
            cl[size_t(i)].fd = open_udp(host_addr(o, i), o.src_port, srv, o.client_port);
            cl[size_t(i)].id = uint16_t(i);
            pl.add(cl[size_t(i)].fd, uint64_t(i));
        }
        constexpr uint64_t tag_ver = 1u << 20, tag_poster = 2u << 20;
        pl.add(ver.fd, tag_ver);
        for (size_t k = 0; k < posters.size(); ++k) pl.add(posters[k], tag_poster | k);
        ver.every = int64_t(o.version_every_ms) * ms_ns;
        ver.buckets = &ver_minutes;
        ver.bucket_t0 = t0;
        ver.bucket_len = 60 * s_ns;

        int64_t start = now_ns();
        // Refreshes spread over the period; clients start within a second.
        for (size_t i = 0; i < zones.size(); ++i)
            zones[i].next_post = start + secs_ns(o.post_every * double(i) / double(zones.size()));
        for (auto &c : cl) c.wake = start + secs_ns(uni(0, 1));
        ver.next = start;
        const int64_t t_end = start + secs_ns(o.seconds);
        int64_t next_check = start, next_report = start + 60 * s_ns, hard_end = 0;
        epoll_event ev[128];
        for (;;) {
            int64_t t = now_ns();
            int nr = pl.wait(ev, 128, ms_until(std::min(next_check, ver.next), 10));
            for (int e = 0; e < nr; ++e) {
                uint64_t tag = ev[e].data.u64;
                if (tag == tag_ver) ver.take(rx);
                else if (tag & tag_poster) {
                    // Posts get no answer; anything here is drained and counted.
                    int got;
                    while ((got = rx.recv(posters[tag & 0xffff])) > 0) ignored += got;
                } else
                    take(cl[size_t(tag)]);
            }
            t = now_ns();
            ver.tick(t);
            if (t < next_check) continue;
            next_check = t + 10 * ms_ns;
            post_zones(t);
            if (!stopping && t >= t_end) {
                stopping = true;
                hard_end = t + secs_ns(o.max_transfer + 1);
            }
            check_clients(t);
            if (stopping) {
                bool busy = std::any_of(cl.begin(), cl.end(), [](const client &c) { return c.st == cstate::xfer; });
                if (!busy || t > hard_end) break;
            }
            if (t >= next_report) {
                next_report += 60 * s_ns;
                fprintf(stderr, "vxsoak t=%.0fs verified=%ld failed=%ld timed_out=%ld %s %s\n",
                        double(t - start) / 1e9, ok, failed, timeouts, durations.text("transfer").c_str(),
                        ver.all.text("version").c_str());
            }
        }
        // The end: some say goodbye, the others just fall silent and are
        // left to the server's sweep.
        for (auto &c : cl) {
            if (uni(0, 1) < 0.5) {
                uint8_t d[2] = {c.gen, 7};
                net.send(c.fd, d, 2);
                ++disconnects;
            }
        }
        // Answers to the last queries.
        int64_t drain_until = now_ns() + 200 * ms_ns;
        while (now_ns() < drain_until) {
            int nr = pl.wait(ev, 128, 20);
            for (int e = 0; e < nr; ++e)
                if (ev[e].data.u64 == tag_ver) ver.take(rx);
        }
        double secs = double(now_ns() - start) / 1e9;
        double worst_min_p99 = 0;
        for (auto &m : ver_minutes) worst_min_p99 = std::max(worst_min_p99, m.pct_ms(0.99));
        double max_xfer = durations.max_ms();
        double ver_p99 = ver.all.pct_ms(0.99);
        bool pass = ok > 0 && failed == 0 && timeouts == 0 && bad == 0 && max_xfer <= o.max_transfer * 1000 &&
                    ver_p99 <= 50 && worst_min_p99 <= 50 && ver.bad == 0;
        printf("vxsoak mode=soak seconds=%.1f loss_pct=%.1f seed=%" PRIu64 " hosts=%d zones=%zu file_len=%ld %s %s\n",
               secs, o.loss, o.seed, o.hosts, zones.size(), expected_for(zones, INT32_MIN).len,
               counters().c_str(), durations.text("transfer").c_str());
        printf("vxsoak mode=soak %s version_lost=%ld version_bad=%ld version_worst_minute_p99_ms=%.2f result=%s\n",
               ver.all.text("version").c_str(), ver.lost, ver.bad, worst_min_p99, pass ? "PASS" : "FAIL");
        fflush(stdout);
        for (auto &c : cl) close(c.fd);
        for (int f : posters) close(f);
        close(ver.fd);
        return pass ? 0 : 3;
    }
};

// ---------------------------------------------------------------- overload

// Echo requests from a set of hosts; true for each host whose answer came
// within `wait`, resending every 300 ms.
struct echo_hosts {
    std::vector<int> fd;
    std::vector<uint8_t> answered;
    uint16_t seq = 0;
    rx_batch rx;

    void send_echo(size_t i) {
        uint8_t e[6] = {'O', 1, uint8_t(seq), uint8_t(seq >> 8), uint8_t(i), uint8_t(i >> 8)};
        if (send(fd[i], e, 6, 0) != 6) {}
    }
    // Sweep the sockets; marks answers to echo number `seq`.
    void take() {
        for (size_t i = 0; i < fd.size(); ++i) {
            int got;
            while ((got = rx.recv(fd[i])) > 0) {
                for (int k = 0; k < got; ++k)
                    if (rx.len(k) == 6 && rx.data(k)[1] == 2 && get16(rx.data(k) + 2) == seq) answered[i] = 1;
                if (got < rx_batch::n) break;
            }
        }
    }
    // One round: `which` hosts send; returns how many answered within `wait`.
    int round(const std::vector<size_t> &which, double wait, double resend = 0.3) {
        ++seq;
        answered.assign(fd.size(), 0);
        int64_t end = now_ns() + secs_ns(wait), next = 0;
        int n = 0;
        while (now_ns() < end) {
            if (now_ns() >= next) {
                for (size_t i : which)
                    if (!answered[i]) send_echo(i);
                next = now_ns() + secs_ns(resend);
            }
            usleep(2000);
            take();
            n = 0;
            for (size_t i : which) n += answered[i];
            if (n == int(which.size())) break;
        }
        return n;
    }
};

int run_overload(options &o) {
    uint32_t srv = server_addr(o);
    if (o.hosts < 0) o.hosts = 65;
    int ctl = open_udp(0, 0, srv, o.control_port);
    if (!wait_ready(ctl, 10)) {
        printf("vxsoak mode=overload error=no_version_reply result=FAIL\n");
        return 1;
    }
    echo_hosts h;
    for (int i = 0; i <= o.hosts; ++i) h.fd.push_back(open_udp(host_addr(o, i), o.src_port, srv, o.client_port));
    std::vector<size_t> holders, extra{size_t(o.hosts)};
    for (int i = 0; i < o.hosts; ++i) holders.push_back(size_t(i));

    // The table fills with the holders.
    int held = h.round(holders, 3);
    // One more host is refused: no answer within a second, while the
    // holders (echoing along) are still served.
    ++h.seq;
    h.answered.assign(h.fd.size(), 0);
    h.send_echo(extra[0]);
    for (size_t i : holders) h.send_echo(i);
    int64_t until = now_ns() + s_ns;
    while (now_ns() < until) {
        usleep(5000);
        h.take();
    }
    bool refused = !h.answered[extra[0]];
    int served_meanwhile = 0;
    for (size_t i : holders) served_meanwhile += h.answered[i];

    // The holders' last datagrams, then silence.
    int last = h.round(holders, 1);
    int64_t t_stop = now_ns();
    // The extra host asks once a second, from one second after the stop.
    double served_after = -1, retry_at = -1;
    int retries = 0;
    ++h.seq;
    h.answered.assign(h.fd.size(), 0);
    int64_t give_up = t_stop + 30 * s_ns, next = t_stop + s_ns, last_send = 0;
    while (now_ns() < give_up) {
        int64_t t = now_ns();
        if (t >= next) {
            h.send_echo(extra[0]);
            last_send = t;
            ++retries;
            next += s_ns;
        }
        usleep(2000);
        h.take();
        if (h.answered[extra[0]]) {
            served_after = double(now_ns() - t_stop) / 1e9;
            retry_at = double(last_send - t_stop) / 1e9;
            break;
        }
    }
    // Goodbye from the extra host; the holders are gone already.
    uint8_t bye[2] = {0, 7};
    if (send(h.fd[extra[0]], bye, 2, 0) != 2) {}
    // A connection lives 10 s after its last datagram and the sweep runs every
    // 10 s: the slot is free at most 21 s after the stop, and the retry sent
    // then is the first one let in (a little slack for this tool's timing).
    bool pass = held == o.hosts && refused && served_meanwhile == o.hosts && last == o.hosts && retry_at >= 0 &&
                retry_at <= 21.1;
    printf("vxsoak mode=overload hosts=%d held=%d refused=%s holders_served_meanwhile=%d retries=%d "
           "answered_retry_s=%.3f served_after_s=%.3f result=%s\n",
           o.hosts, held, refused ? "yes" : "no", served_meanwhile, retries, retry_at, served_after,
           pass ? "PASS" : "FAIL");
    fflush(stdout);
    for (int f : h.fd) close(f);
    close(ctl);
    return pass ? 0 : 3;
}

// ---------------------------------------------------------------- console

// The server's console lines as they come, each with the time it was read.
struct console_tail {
    int fd = -1;
    FILE *copy = nullptr;
    bool box_tail = false;
    std::string part;
    long overloaded = 0, timed_out = 0, lines = 0, boxes = 0;
    long last_count = -1;
    std::vector<int64_t> sweeps; // times of the first "USER Timed out." of each sweep
    int64_t last_timeout = 0;

    bool open_path(const std::string &p) {
        struct stat st{};
        if (stat(p.c_str(), &st) != 0) return false;
        // A FIFO is opened for reading and writing, so it never reads as ended
        // while the server is not (yet) writing to it.
        fd = open(p.c_str(), (S_ISFIFO(st.st_mode) ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0 && S_ISFIFO(st.st_mode)) fcntl(fd, F_SETPIPE_SZ, 1 << 20);
        return fd >= 0;
    }
    void line(std::string_view l, int64_t t) {
        ++lines;
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        bool own = false;
        if (box_tail) {
            // The line after an overload box's first line is its contact line.
            box_tail = false;
            own = !l.starts_with("QEL WINDOW: ") && l != "USERS Overloaded! Too many users!";
        }
        if (own) {
        } else if (l == "USERS Overloaded! Too many users!") {
            ++overloaded;
            own = true;
        } else if (l == "USER Timed out.") {
            ++timed_out;
            // The lines of one sweep come together; a new burst is a new sweep.
            if (sweeps.empty() || t - last_timeout > 500 * ms_ns) sweeps.push_back(t);
            last_timeout = t;
        } else if (l.starts_with("QEL WINDOW: USERS Overloaded!")) {
            // The one-in-thirty box (on stderr in plain mode).
            ++boxes;
            own = true;
            box_tail = true;
        } else {
            constexpr std::string_view tail = " Connections established.";
            if (l.size() > tail.size() && l.ends_with(tail))
                last_count = strtol(std::string(l.substr(0, l.size() - tail.size())).c_str(), nullptr, 10);
        }
        if (copy && !own) fprintf(copy, "%.3f %.*s\n", double(t) / 1e9, int(l.size()), l.data());
    }
    void read_some() {
        if (fd < 0) return;
        char b[1 << 16];
        for (int k = 0; k < 16; ++k) {
            ssize_t r = read(fd, b, sizeof b);
            if (r <= 0) return;
            int64_t t = now_ns();
            part.append(b, size_t(r));
            size_t start = 0, nl;
            while ((nl = part.find('\n', start)) != std::string::npos) {
                line(std::string_view(part).substr(start, nl - start), t);
                start = nl + 1;
            }
            part.erase(0, start);
        }
    }
};

// ---------------------------------------------------------------- flood

// The flood's hosts send echo requests and junk as fast as one thread can;
// the version query is timed every few milliseconds; sweeps are timed from
// the console. To make every sweep visible, 65 probe hosts (127.0.1.x) hold
// the connection table before the flood and then fall silent one after the
// other, about one and a half per second: each sweep finds some of them
// expired and writes "USER Timed out." (their slots then go to flood hosts).
// The first probe falls silent at once; its removal, before the flood, gives
// the phase of the ten-second timer, and each later sweep's lateness is its
// time minus that phase plus a whole number of periods.
int run_flood(options &o) {
    uint32_t srv = server_addr(o);
    if (o.hosts < 0) o.hosts = 200;
    if (o.seconds < 0) o.seconds = 30;
    if (o.version_every_ms <= 0) o.version_every_ms = 10;
    if (o.warmup < 21.5) o.warmup = 21.5;
    console_tail con;
    if (o.console.empty() || !con.open_path(o.console)) {
        fprintf(stderr, "vxsoak: flood needs --console with the server's console output (%s)\n", o.console.c_str());
        return 2;
    }
    if (!o.console_copy.empty() && !(con.copy = fopen(o.console_copy.c_str(), "w"))) {
        perror("vxsoak: --console-copy");
        return 2;
    }
    std::mt19937_64 rng(o.seed);
    version_probe ver;
    ver.fd = open_udp(0, 0, srv, o.control_port);
    if (!wait_ready(ver.fd, 10)) {
        printf("vxsoak mode=flood error=no_version_reply result=FAIL\n");
        return 1;
    }
    // Zones, so that the flood's list requests cost the server a full file.
    std::vector<int> posters;
    for (int k = 0; k < 4; ++k) posters.push_back(open_udp(loop_addr(2, 1 + k), 0, srv, o.zone_port));
    auto zones = make_zones(o, rng, int(posters.size()), 1);
    for (auto &z : zones) z.addr = loop_addr(2, 1 + z.poster);
    bool filled = fill_zones(zones, posters);

    constexpr int nprobes = 65;
    std::vector<int> probe(nprobes);
    std::vector<int64_t> probe_stop(nprobes), probe_next(nprobes);
    poller pl;
    constexpr uint64_t tag_ver = 1u << 20, tag_con = 2u << 20;
    for (int i = 0; i < nprobes; ++i) {
        probe[size_t(i)] = open_udp(loop_addr(1, 1 + i), 0, srv, o.client_port);
        pl.add(probe[size_t(i)], uint64_t(i));
    }
    pl.add(ver.fd, tag_ver);
    pl.add(con.fd, tag_con);
    std::vector<int> flood(size_t(o.hosts));
    for (int i = 0; i < o.hosts; ++i) flood[size_t(i)] = open_udp(host_addr(o, i), 0, srv, o.client_port, 1 << 16);

    rx_batch rx;
    const int64_t t0 = now_ns();
    const int64_t f_start = t0 + secs_ns(o.warmup), f_end = f_start + secs_ns(o.seconds),
                  t_end = f_end + secs_ns(o.tail);
    // Probe 0 falls silent after its first echo, the others from 1 s to 43 s.
    for (int i = 0; i < nprobes; ++i) {
        probe_stop[size_t(i)] = i == 0 ? t0 + 100 * ms_ns : t0 + s_ns + secs_ns(42.0 * (i - 1) / (nprobes - 2));
        probe_next[size_t(i)] = t0;
    }
    latencies v_before, v_flood, v_after;
    ver.every = int64_t(o.version_every_ms) * ms_ns;
    ver.next = t0;
    ver.phase = &v_before;
    long probe_sent = 0, probe_answers = 0, flood_sent = 0, flood_replies = 0, send_fail = 0;
    size_t next_host = 0;
    uint16_t fseq = 0;
    double tokens = 0;
    int64_t last_refill = f_start;
    constexpr int burst = 16;
    static uint8_t fb[burst][80];
    int flen[burst];
    epoll_event ev[128];

    auto take_events = [&](int wait_ms) {
        int nr = pl.wait(ev, 128, wait_ms);
        for (int e = 0; e < nr; ++e) {
            uint64_t tag = ev[e].data.u64;
            if (tag == tag_ver) ver.take(rx);
            else if (tag == tag_con) con.read_some();
            else {
                int got;
                while ((got = rx.recv(probe[tag])) > 0) probe_answers += got;
            }
        }
    };
    for (;;) {
        int64_t t = now_ns();
        if (t >= t_end) break;
        bool flooding = t >= f_start && t < f_end;
        ver.phase = t < f_start ? &v_before : flooding ? &v_flood : &v_after;
        ver.tick(t);
        for (int i = 0; i < nprobes; ++i) {
            if (t < probe_stop[size_t(i)] && t >= probe_next[size_t(i)]) {
                uint8_t e[6] = {'P', 1, uint8_t(i), 0, 0, 0};
                if (send(probe[size_t(i)], e, 6, 0) == 6) ++probe_sent;
                probe_next[size_t(i)] = t + 2 * s_ns;
            }
        }
        if (!flooding) {
            take_events(std::min(ms_until(ver.next, 5), 5));
            continue;
        }
        // One burst from the next flood host.
        int k = burst;
        if (o.rate > 0) {
            tokens = std::min(tokens + double(t - last_refill) / 1e9 * o.rate, double(burst) * 4);
            last_refill = t;
            k = std::min(burst, int(tokens));
            if (k <= 0) {
                take_events(1);
                continue;
            }
            tokens -= k;
        }
        mmsghdr m[burst];
        iovec iov[burst];
        for (int i = 0; i < k; ++i) {
            uint64_t r = rng();
            uint8_t *p = fb[i];
            int kind = int(r & 63);
            if (kind < 40) { // echo request
                p[0] = 'F';
                p[1] = 1;
                put16(p + 2, ++fseq);
                put16(p + 4, uint16_t(next_host));
                flen[i] = 6;
            } else if (kind < 62) { // junk of any length, of a type the server ignores
                flen[i] = 1 + int((r >> 8) % 64);
                for (int b = 0; b < flen[i]; ++b) p[b] = uint8_t(rng());
                if (flen[i] > 1 && (p[1] == 1 || p[1] == 3 || p[1] == 4 || p[1] == 7)) p[1] = 0x55;
            } else if (kind == 62) { // acknowledgement of some chunk
                p[0] = 'F';
                p[1] = 4;
                put16(p + 2, uint16_t((r >> 8) % 300));
                flen[i] = 4;
            } else { // list request: a transfer that is never acknowledged
                memset(p, 0, 11);
                p[0] = 'F';
                p[1] = 3;
                flen[i] = 11;
            }
            iov[i] = {p, size_t(flen[i])};
            m[i] = {};
            m[i].msg_hdr.msg_iov = &iov[i];
            m[i].msg_hdr.msg_iovlen = 1;
        }
        int fd = flood[next_host];
        int r = sendmmsg(fd, m, unsigned(k), MSG_DONTWAIT);
        if (r > 0) flood_sent += r;
        if (r < k) send_fail += k - std::max(r, 0);
        int got;
        while ((got = rx.recv(fd)) > 0) flood_replies += got;
        next_host = (next_host + 1) % flood.size();
        take_events(0);
    }
    // Last console lines.
    for (int i = 0; i < 20; ++i) take_events(10);
    // Goodbye from every host; then the table must empty (the probes still
    // listed go with the next sweeps).
    const int64_t t_bye = now_ns();
    uint8_t bye[2] = {'F', 7};
    for (int f : flood)
        if (send(f, bye, 2, 0) != 2) {}
    for (int f : probe)
        if (send(f, bye, 2, 0) != 2) {}
    double empty_after = -1;
    while (now_ns() < t_bye + secs_ns(o.linger)) {
        take_events(20);
        if (con.last_count == 0 && now_ns() - t_bye > 200 * ms_ns) {
            empty_after = double(now_ns() - t_bye) / 1e9;
            break;
        }
    }

    // Sweeps: the first one (probe 0 removed, before the flood) gives the phase.
    std::string sweeps_txt;
    double worst_late = 0;
    int during = 0, expected_during = 0;
    bool phase_ok = !con.sweeps.empty() && con.sweeps[0] < f_start;
    if (phase_ok) {
        int64_t ph = con.sweeps[0];
        std::vector<uint8_t> found;
        for (int64_t s : con.sweeps) {
            double k = std::round(double(s - ph) / 1e10);
            double late = double(s - ph) / 1e9 - 10 * k;
            char b[48];
            snprintf(b, sizeof b, "%s%.1f%+.3f", sweeps_txt.empty() ? "" : ",", double(s - t0) / 1e9, late);
            sweeps_txt += b;
            if (s >= f_start && s < f_end + s_ns) {
                worst_late = std::max(worst_late, late);
                ++during;
            }
            if (k >= 0) {
                if (found.size() <= size_t(k)) found.resize(size_t(k) + 1, 0);
                found[size_t(k)] = 1;
            }
        }
        // Every sweep due from the flood's start to its end must be seen.
        for (int k = 1; ph + int64_t(k) * 10 * s_ns < f_end; ++k) {
            if (ph + int64_t(k) * 10 * s_ns < f_start) continue;
            ++expected_during;
            if (size_t(k) >= found.size() || !found[size_t(k)]) {
                worst_late = std::max(worst_late, 10.0); // missed: at least a period late
                char b[48];
                snprintf(b, sizeof b, " missed_sweep_at=%.1f", double(ph + int64_t(k) * 10 * s_ns - t0) / 1e9);
                sweeps_txt += b;
            }
        }
    }
    double fp99 = v_flood.pct_ms(0.99);
    bool pass = filled && phase_ok && during >= expected_during && expected_during >= 2 && worst_late <= 1.0 &&
                fp99 < 100 && ver.bad == 0 && flood_sent > 0 && empty_after >= 0;
    printf("vxsoak mode=flood hosts=%d seconds=%.0f sent=%ld rate=%.0f send_fail=%ld replies=%ld probe_sent=%ld "
           "probe_answers=%ld console_lines=%ld overloaded_lines=%ld timed_out_lines=%ld boxes_on_stderr=%ld "
           "zones_filled=%s table_empty_after_s=%.1f\n",
           o.hosts, o.seconds, flood_sent, double(flood_sent) / o.seconds, send_fail, flood_replies, probe_sent,
           probe_answers, con.lines, con.overloaded, con.timed_out, con.boxes, filled ? "yes" : "no", empty_after);
    printf("vxsoak mode=flood %s %s %s version_lost=%ld\n", v_before.text("before").c_str(),
           v_flood.text("flood").c_str(), v_after.text("after").c_str(), ver.lost);
    printf("vxsoak mode=flood sweeps_s=%s sweeps_in_flood=%d expected_in_flood=%d worst_lateness_s=%.3f result=%s\n",
           sweeps_txt.empty() ? "none" : sweeps_txt.c_str(), during, expected_during, worst_late,
           pass ? "PASS" : "FAIL");
    fflush(stdout);
    for (int f : flood) close(f);
    for (int f : probe) close(f);
    for (int f : posters) close(f);
    close(ver.fd);
    if (con.copy) fclose(con.copy);
    close(con.fd);
    return pass ? 0 : 3;
}

// ---------------------------------------------------------------- names

// Zone posts whose name runs past 120 characters (no zero byte until the
// datagram ends): each one is an attack the server must report and survive.
int run_names(options &o) {
    uint32_t srv = server_addr(o);
    if (o.rate <= 0) o.rate = 1000;
    if (o.version_every_ms <= 0) o.version_every_ms = 20;
    if (o.name_len < 121) o.name_len = 121;
    if (o.name_len > 400) o.name_len = 400;
    version_probe ver;
    ver.fd = open_udp(0, 0, srv, o.control_port);
    if (!wait_ready(ver.fd, 10)) {
        printf("vxsoak mode=names error=no_version_reply result=FAIL\n");
        return 1;
    }
    int zfd = open_udp(host_addr(o, 0), 0, srv, o.zone_port);
    poller pl;
    pl.add(ver.fd, 1);
    pl.add(zfd, 2);
    rx_batch rx;
    uint8_t p[600];
    const int len = 14 + o.name_len;
    long sent = 0, other = 0;
    const int64_t t0 = now_ns();
    ver.every = int64_t(o.version_every_ms) * ms_ns;
    ver.next = t0;
    epoll_event ev[8];
    int64_t next_post = t0;
    while (sent < o.count) {
        int64_t t = now_ns();
        while (sent < o.count && t >= next_post) {
            memset(p, 'N', size_t(len));
            p[0] = 'L';
            p[1] = 'N';
            char num[16];
            int k = snprintf(num, sizeof num, "%ld", sent);
            memcpy(p + 14, num, size_t(k));
            if (send(zfd, p, size_t(len), 0) == len) ++sent;
            next_post += secs_ns(1.0 / o.rate);
        }
        ver.tick(t);
        int nr = pl.wait(ev, 8, std::min(ms_until(next_post, 5), ms_until(ver.next, 5)));
        for (int e = 0; e < nr; ++e) {
            if (ev[e].data.u64 == 1) ver.take(rx);
            else {
                int got;
                while ((got = rx.recv(zfd)) > 0) other += got;
            }
        }
    }
    double secs = double(now_ns() - t0) / 1e9;
    // A second more of queries, then the last must be answered, and so must a
    // handshake on the zone port.
    int64_t until = now_ns() + s_ns;
    while (now_ns() < until) {
        ver.tick(now_ns());
        int nr = pl.wait(ev, 8, 5);
        for (int e = 0; e < nr; ++e)
            if (ev[e].data.u64 == 1) ver.take(rx);
    }
    while (!ver.out.empty() && now_ns() - ver.out.front() <= s_ns) {
        int nr = pl.wait(ev, 8, 20);
        for (int e = 0; e < nr; ++e)
            if (ev[e].data.u64 == 1) ver.take(rx);
    }
    ver.expire_all();
    bool final_version = wait_ready(ver.fd, 2);
    uint8_t h[4] = {'N', 'H', 0x12, 0x34}, r[64];
    bool handshake = false;
    for (int k = 0; k < 20 && !handshake; ++k) {
        if (send(zfd, h, 4, 0) != 4) {}
        usleep(50000);
        ssize_t n;
        while ((n = recv(zfd, r, sizeof r, 0)) > 0)
            if (n == 6 && r[0] == 1 && r[1] == 0 && r[2] == 'N' && r[3] == 'H' && r[4] == 0x12 && r[5] == 0x34)
                handshake = true;
    }
    bool pass = final_version && handshake && ver.bad == 0 && other == 0;
    printf("vxsoak mode=names sent=%ld seconds=%.2f rate=%.0f name_len=%d %s version_lost=%ld final_version=%s "
           "handshake=%s unexpected=%ld result=%s\n",
           sent, secs, double(sent) / secs, o.name_len, ver.all.text("version").c_str(), ver.lost,
           final_version ? "yes" : "no", handshake ? "yes" : "no", other, pass ? "PASS" : "FAIL");
    fflush(stdout);
    close(zfd);
    close(ver.fd);
    return pass ? 0 : 3;
}

} // namespace

int main(int argc, char **argv) {
    options o = command_line(argc, argv, parse_args, usage);
    if (o.loss < 0 || o.loss >= 100 || o.zones < 1 || o.zones > 257 || o.desc_len < 0 || o.desc_len > 400 ||
        o.post_every <= 0 || o.post_every > 170 || o.max_transfer <= 0) {
        fprintf(stderr, "vxsoak: --loss in [0, 100), --zones 1..257, --desc-len 0..400, --post-every up to 170\n");
        return 2;
    }
    if (o.mode == "soak") {
        soak_run s(o);
        return s.run();
    }
    if (o.mode == "ready") {
        // For scripts: exit 0 once the control port answers, 1 after --seconds (10).
        int fd = open_udp(0, 0, server_addr(o), o.control_port);
        return wait_ready(fd, o.seconds < 0 ? 10 : o.seconds) ? 0 : 1;
    }
    if (o.mode == "overload") return run_overload(o);
    if (o.mode == "flood") return run_flood(o);
    if (o.mode == "names") return run_names(o);
    fprintf(stderr, "vxsoak: unknown mode %s\n", o.mode.c_str());
    usage(stderr);
    return 2;
}
