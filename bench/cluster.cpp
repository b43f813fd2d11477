// vxcluster: load and checks for several directory servers that share one
// zone registry (through Redis).
//
// One thread, every run bounded in time, loopback only. Zone servers and
// clients are UDP sockets bound to their own loopback addresses (127.0.0.2,
// 127.0.0.3, ...).
//
// Modes (see usage() and bench/README.md):
//   soak     zone servers come and go and post their zones every 20 s to
//            the instances (most to their home instance, some to another,
//            as a DNS name in front of several would send them); clients
//            fetch and check the list from every instance; at the end a
//            state file records every zone and every post (sent, and
//            confirmed by a handshake answered after it)
//   check    fetches the list from every instance until all agree, then
//            holds it against the state file and the times at which the
//            soak script killed instances and Redis: every zone that should
//            live is listed, none that must have expired is
//   latency  posts on one instance and asks another for the list until the
//            post shows there, again and again: the time a change takes to
//            reach the other instances
//   same     waits until every instance lists the same zones (for scripts);
//            given the soak's journal, zones within one sweep window of
//            their expiry may differ for that long, no longer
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
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "udp.h"

namespace {

using namespace bench;

constexpr int64_t ms_ns = 1000000, s_ns = 1000000000;
constexpr int chunk_size = 480;
constexpr int max_instances = 8;
constexpr int poster_hosts = 16;
// Hosts of check, same and latency: far from the soak's and from vxload's
// (127.0.0.2 upward, which bind source port 47000): the server answers a
// host at the port of its first datagram while its connection lives.
constexpr int check_host = 200;

// ---------------------------------------------------------------- options

struct instance {
    int cport = 0, zport = 0;
};

double clock_skew = 0; // --skew, for the margins of check and same

struct options {
    std::string mode;
    std::vector<instance> inst;
    double seconds = 600;
    uint64_t seed = 1;
    int zones = 96;          // soak: zone servers at once
    int clients = 8;         // soak: clients per instance
    double post_every = 20;  // soak: seconds between a zone's posts
    double wander = 0.25;    // soak: share of posts sent to another instance than the home one
    std::string state;       // soak writes it, check reads it (same: the journal)
    std::string journal;     // soak: every zone and post as it goes, in the state's form
    std::string events;      // check: what the script did (kills, Redis restarts)
    int samples = 200;       // latency
    int from = 0, to = 1;    // latency: post on instance `from`, list on `to`
    std::string kind = "refresh";
    double settle = 30;      // check, same: how long the lists may take to agree
    double skew = 0;         // check, same: how far apart the instances' calendars are, in seconds
    int first_host = 2;
};

void usage(FILE *f) {
    fputs("usage: vxcluster MODE --instance CPORT,ZPORT [--instance CPORT,ZPORT ...] [options]\n"
          "modes:\n"
          "  soak      zone servers post to every instance, clients fetch and check the lists\n"
          "            for --seconds; writes --state FILE at the end\n"
          "  check     waits until every instance lists the same zones and holds the list against\n"
          "            --state FILE and --events FILE (lines \"kill I T0 T1\", \"redis T0 T1\",\n"
          "            \"flush T0 T1\", \"failover T0 T1\", \"alone I T0 T1\")\n"
          "  latency   --samples posts on instance --from, each timed until instance --to lists it\n"
          "            (--kind refresh: one zone's player count; new: a new name each time)\n"
          "  same      waits until every instance lists the same zones; with --state (the soak's\n"
          "            journal) a zone within one sweep window of its expiry may differ until then\n"
          "options:\n"
          "  --instance C,Z   an instance's client and zone ports (in order; at most 8)\n"
          "  --seconds S      soak: how long (default 600)\n"
          "  --seed N         soak: seed of the zone servers' choices (default 1)\n"
          "  --zones N        soak: zone servers at once (default 96)\n"
          "  --clients N      soak: clients per instance (default 8)\n"
          "  --post-every S   soak: seconds between a zone's posts (default 20)\n"
          "  --wander P       soak: share of posts sent to another instance (default 0.25)\n"
          "  --state FILE     soak: written at the end; check, same: read\n"
          "  --journal FILE   soak: every zone and post appended as it goes (the state's form)\n"
          "  --events FILE    check: kills and Redis restarts, realtime seconds\n"
          "  --samples N      latency: how many (default 200)\n"
          "  --from I --to I  latency: instance numbers from 0 (default 0 and 1)\n"
          "  --kind K         latency: refresh or new (default refresh)\n"
          "  --settle S       check, same: how long the lists may take to agree (default 30)\n"
          "  --first-host N   last byte of the first host address (default 2)\n"
          "  --skew S         check, same: the instances' calendars are up to S seconds apart; each\n"
          "                   sweeps an expired zone by its own, so the sweep windows widen by S\n"
          "output: one line \"vxcluster mode=... key=value ...\"; exit code 0 when every check\n"
          "passed, 1 when one failed (the reasons on stderr), 2 on a usage error.\n",
          f);
}

bool parse_args(int argc, char **argv, options &o) {
    if (argc < 2) return false;
    o.mode = argv[1];
    for (int i = 2; i < argc; ++i) {
        std::string_view a = argv[i];
        if (i + 1 >= argc) {
            fprintf(stderr, "vxcluster: %s needs a value\n", argv[i]);
            return false;
        }
        const char *v = argv[++i];
        auto num = [&](auto &dst) { return parse_number("vxcluster", argv[i - 1], v, dst); };
        bool ok = true;
        if (a == "--instance") {
            instance in;
            if (sscanf(v, "%d,%d", &in.cport, &in.zport) != 2 || in.cport <= 0 || in.zport <= 0 ||
                in.cport > 65535 || in.zport > 65535 || o.inst.size() >= max_instances) {
                fprintf(stderr, "vxcluster: --instance wants CPORT,ZPORT (at most %d): %s\n", max_instances, v);
                return false;
            }
            o.inst.push_back(in);
        } else if (a == "--seconds") ok = num(o.seconds);
        else if (a == "--seed") ok = num(o.seed);
        else if (a == "--zones") ok = num(o.zones);
        else if (a == "--clients") ok = num(o.clients);
        else if (a == "--post-every") ok = num(o.post_every);
        else if (a == "--wander") ok = num(o.wander);
        else if (a == "--state") o.state = v;
        else if (a == "--journal") o.journal = v;
        else if (a == "--events") o.events = v;
        else if (a == "--samples") ok = num(o.samples);
        else if (a == "--from") ok = num(o.from);
        else if (a == "--to") ok = num(o.to);
        else if (a == "--kind") o.kind = v;
        else if (a == "--settle") ok = num(o.settle);
        else if (a == "--first-host") ok = num(o.first_host);
        else if (a == "--skew") ok = num(o.skew), clock_skew = o.skew;
        else {
            fprintf(stderr, "vxcluster: unknown option %s\n", argv[i - 1]);
            return false;
        }
        if (!ok) return false;
    }
    if (o.inst.empty()) {
        fprintf(stderr, "vxcluster: no --instance given\n");
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- helpers

double wall_s() {
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

int ms_until(int64_t t, int cap) {
    int64_t d = (t - now_ns() + ms_ns - 1) / ms_ns;
    if (d < 0) return 0;
    return int(std::min<int64_t>(d, cap));
}

uint32_t host(const options &o, int i) {
    int last = o.first_host + i;
    if (last < 2 || last > 254) {
        fprintf(stderr, "vxcluster: host address 127.0.0.%d is out of range\n", last);
        exit(2);
    }
    return loop_addr(0, last);
}

int open_to(uint32_t from, int port) { return open_udp("vxcluster", from, 0, loop_addr(0, 1), port, 1 << 20); }

std::string addr_text(uint32_t a) {
    char b[20];
    snprintf(b, sizeof b, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
    return b;
}

// ---------------------------------------------------------------- the zone list

// One entry of a zone-list file: address (network order) at 0, port 4,
// players 6, the constant 1 at 8, version 10, the name in a 64-byte field
// at 14, then the description up to its zero byte.
struct entry {
    std::string name, desc;
    uint32_t addr = 0; // host order
    uint16_t port = 0;
    int16_t players = 0;
    uint32_t ver = 0;
    bool operator<(const entry &b) const { return name < b.name; }
    bool operator==(const entry &b) const {
        return name == b.name && desc == b.desc && addr == b.addr && port == b.port && players == b.players &&
               ver == b.ver;
    }
};

// A whole zone-list file into its entries; "" or what is wrong with it.
std::string parse_list(const std::vector<uint8_t> &f, std::vector<entry> &out) {
    char b[160];
    out.clear();
    if (f.empty() || f[0] != 1) return "byte 0 is not 1";
    size_t off = 1;
    while (off < f.size()) {
        if (f.size() - off < 79) {
            snprintf(b, sizeof b, "entry %zu at %zu cut short", out.size(), off);
            return b;
        }
        const uint8_t *e = f.data() + off;
        const uint8_t *nul = static_cast<const uint8_t *>(memchr(e + 78, 0, f.size() - off - 78));
        if (!nul) return "a description without its zero byte";
        entry x;
        size_t nlen = strnlen(reinterpret_cast<const char *>(e + 14), 64);
        x.name.assign(reinterpret_cast<const char *>(e + 14), nlen);
        x.desc.assign(reinterpret_cast<const char *>(e + 78), size_t(nul - (e + 78)));
        uint32_t ip;
        memcpy(&ip, e, 4);
        x.addr = ntohl(ip);
        x.port = uint16_t(get16(e + 4));
        x.players = int16_t(get16(e + 6));
        x.ver = get32(e + 10);
        if (get16(e + 8) != 1) return "entry " + x.name + ": the constant 1 is not 1";
        if (!std::all_of(e + 14 + nlen, e + 78, [](uint8_t c) { return c == 0; }))
            return "entry " + x.name + ": name field not padded with zero bytes";
        out.push_back(std::move(x));
        off = size_t(nul - f.data()) + 1;
    }
    return "";
}

// A client that fetches the zone list and waits for it: a list request,
// every chunk acknowledged at once, an acknowledgement of chunk -1 after
// 100 ms of silence (the server sends its first unacknowledged chunk again)
// and a new request after five of those. Byte 0 carries the transfer's
// number, which the server copies into its chunks, so chunks of an earlier
// transfer are known and skipped.
struct fetcher {
    int fd = -1;
    uint8_t gen = 0;

    // The file for minimum player count `players`; "" or why not after `secs`.
    std::string get(int32_t players, double secs, std::vector<uint8_t> &file) {
        const int64_t end = now_ns() + int64_t(secs * 1e9);
        uint8_t r[1536];
        while (now_ns() < end) {
            ++gen;
            uint8_t q[11] = {gen, 3, 'C', 'L', 0, 0, 0, 0, 0, 0, 0};
            put32(q + 7, uint32_t(players));
            if (send(fd, q, sizeof q, 0) != sizeof q) {}
            long len = -1;
            int have = 0, quiet = 0;
            std::vector<uint8_t> got;
            while (quiet < 5 && now_ns() < end) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, std::min(100, ms_until(end, 100))) <= 0) {
                    ++quiet;
                    uint8_t a[4] = {gen, 4, 0xFF, 0xFF};
                    if (send(fd, a, 4, 0) != 4) {}
                    continue;
                }
                ssize_t n;
                while ((n = recv(fd, r, sizeof r, MSG_DONTWAIT)) > 0) {
                    if (n == 10 && r[1] == 4) continue; // the list reply
                    if (n < 12 || r[1] != 3 || r[0] != gen) continue;
                    quiet = 0;
                    long k = long(get32(r + 2)), L = long(get32(r + 8));
                    if (len < 0) {
                        len = L;
                        file.assign(size_t(L), 0);
                        got.assign(size_t(L / chunk_size + 1), 0);
                    }
                    long want = std::min<long>(chunk_size, len - k * chunk_size);
                    if (L != len || k < 0 || k >= long(got.size()) || n - 12 != want) return "a malformed chunk";
                    uint8_t a[4] = {gen, 4, 0, 0};
                    put16(a + 2, uint16_t(k));
                    if (send(fd, a, 4, 0) != 4) {}
                    if (got[size_t(k)]) continue;
                    got[size_t(k)] = 1;
                    memcpy(file.data() + k * chunk_size, r + 12, size_t(want));
                    if (++have == int(got.size())) return "";
                }
            }
        }
        return "no whole list within the time";
    }
};

// The lists of every instance; true when all were fetched.
bool fetch_all(std::vector<fetcher> &fs, std::vector<std::vector<entry>> &lists, std::string &why) {
    lists.assign(fs.size(), {});
    for (size_t i = 0; i < fs.size(); ++i) {
        std::vector<uint8_t> f;
        std::string e = fs[i].get(0, 3, f);
        if (e.empty()) e = parse_list(f, lists[i]);
        if (!e.empty()) {
            why = "instance " + std::to_string(i) + ": " + e;
            return false;
        }
        std::sort(lists[i].begin(), lists[i].end());
    }
    return true;
}

// What differs between two sorted lists, at most a few names.
std::string list_diff(const std::vector<entry> &a, const std::vector<entry> &b) {
    std::string d;
    int shown = 0;
    size_t i = 0, j = 0;
    auto note = [&](const std::string &s) {
        if (shown++ < 4) d += (d.empty() ? "" : "; ") + s;
    };
    while (i < a.size() || j < b.size()) {
        if (j == b.size() || (i < a.size() && a[i].name < b[j].name)) note("only in the first: " + a[i++].name);
        else if (i == a.size() || b[j].name < a[i].name) note("only in the second: " + b[j++].name);
        else {
            if (!(a[i] == b[j])) {
                auto text = [](const entry &e) {
                    char t[96];
                    snprintf(t, sizeof t, "%08x:%u players %d ver %u desc of %zu", e.addr, e.port, e.players, e.ver,
                             e.desc.size());
                    return std::string(t);
                };
                note("fields differ: " + a[i].name + " (" + text(a[i]) + " against " + text(b[j]) +
                     (a[i].desc != b[j].desc ? ", the descriptions differ" : "") + ")");
            }
            ++i, ++j;
        }
    }
    if (shown > 4) d += "; " + std::to_string(shown - 4) + " more";
    return d;
}

// The names on which two sorted lists differ (absent from one, or listed
// with other fields).
std::vector<std::string> differing(const std::vector<entry> &a, const std::vector<entry> &b) {
    std::vector<std::string> d;
    size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
        if (j == b.size() || (i < a.size() && a[i].name < b[j].name)) d.push_back(a[i++].name);
        else if (i == a.size() || b[j].name < a[i].name) d.push_back(b[j++].name);
        else {
            if (!(a[i] == b[j])) d.push_back(a[i].name);
            ++i, ++j;
        }
    }
    return d;
}

// Each server removes an expired zone at its own sweep, the first one
// after the zone's time (185 s after the post that set it, as the server
// counts it in whole seconds), every 10 s: two servers may differ about it
// from its expiry until then, and no longer. The margin covers the whole
// seconds and a sweep that comes late on a loaded machine.
// The instances' calendars may be apart by clock_skew seconds (--skew):
// each one's expiry comes that much sooner or later.
constexpr double sweep_window = 10;
double sweep_margin() { return 3 + clock_skew; }

// Fetch every instance's list until all agree, at most `settle` seconds;
// the agreed list and the realtime at which it was fetched. Given each
// zone's expiry (the realtime of its last post + 185 s), a zone may differ
// past `settle` while it is within one sweep window of its expiry, and the
// lists must agree by the end of that window; `expiring` then holds such
// names with how far past their expiry they first and last differed.
bool wait_same(const options &o, std::vector<fetcher> &fs, std::vector<entry> &agreed, double &at, double &took,
               std::string &why, const std::unordered_map<std::string, double> *expiry = nullptr,
               std::map<std::string, std::pair<double, double>> *expiring = nullptr) {
    const int64_t t0 = now_ns(), end = t0 + int64_t(o.settle * 1e9);
    // Whatever differs past the settling time is within a sweep window,
    // which ends at most this long after the settling time.
    const int64_t last = end + int64_t((expiry ? sweep_window + sweep_margin() + 2 : 0) * 1e9);
    std::vector<std::vector<entry>> lists;
    // A zone refreshed between the fetches of one look differs until the
    // feed brings the refresh to every server: a millisecond or two, a few
    // hundred on a machine loaded with other work. Past the settling time a
    // zone counts once it has differed in every look for `persist`.
    constexpr int64_t persist = int64_t(1.5e9);
    std::map<std::string, int64_t> before, now; // differing zone -> since when
    // Whether the last look differed only on zones in their sweep window.
    bool only_expiring = false;
    do {
        at = wall_s();
        if (fetch_all(fs, lists, why)) {
            why.clear();
            before.swap(now);
            now.clear();
            const int64_t look = now_ns();
            bool settling = look < end, same = true;
            auto differs_long = [&](const std::string &n) {
                auto b = before.find(n);
                int64_t since = b == before.end() ? look : b->second;
                now[n] = since;
                return look - since >= persist;
            };
            for (size_t i = 1; i < lists.size() && why.empty(); ++i) {
                if (lists[i] == lists[0]) continue;
                same = false;
                std::string pair = "instances 0 and " + std::to_string(i) + ": ";
                if (!expiry) {
                    why = pair + list_diff(lists[0], lists[i]);
                    continue;
                }
                for (auto &n : differing(lists[0], lists[i])) {
                    auto e = expiry->find(n);
                    double past = e == expiry->end() ? -1e9 : at - e->second;
                    // A server whose calendar runs ahead, or a zone posted through one
                    // that runs behind, sweeps it up to clock_skew seconds early.
                    if (past >= -1 - clock_skew && past <= sweep_window + sweep_margin()) {
                        if (expiring) {
                            auto [it, fresh] = expiring->try_emplace(n, past, past);
                            if (!fresh) it->second.second = past;
                        }
                    } else if (!settling && differs_long(n)) {
                        char b[96];
                        if (e == expiry->end()) snprintf(b, sizeof b, " (not in the journal)");
                        else if (past < 0) snprintf(b, sizeof b, " (%.1f s before its expiry)", -past);
                        else snprintf(b, sizeof b, " (%.1f s after its expiry, past its sweep window)", past);
                        why = pair + n + b + ": " + list_diff(lists[0], lists[i]);
                        break;
                    }
                }
            }
            if (same) {
                agreed = lists[0];
                took = double(now_ns() - t0) / 1e9;
                return true;
            }
            only_expiring = expiry && why.empty() && now.empty() && now_ns() >= end;
            if (!why.empty() && now_ns() >= end) return false;
        }
        usleep(200000);
    } while (now_ns() < (expiry ? last : end));
    // Zones keep coming to their expiry while others are retired: on a
    // busy journal two lists may never be the same at one look, yet differ
    // only where a sweep may come at another moment on each server.
    if (only_expiring) {
        agreed = lists[0];
        took = double(now_ns() - t0) / 1e9;
        return true;
    }
    if (why.empty()) why = "still differing on zones in their sweep window at its end";
    return false;
}

std::vector<fetcher> open_fetchers(const options &o, int host_index) {
    std::vector<fetcher> fs(o.inst.size());
    for (size_t i = 0; i < fs.size(); ++i) fs[i].fd = open_to(host(o, host_index), o.inst[i].cport);
    return fs;
}

void close_fetchers(std::vector<fetcher> &fs) {
    for (auto &f : fs) {
        uint8_t bye[2] = {f.gen, 7};
        if (send(f.fd, bye, 2, 0) != 2) {}
        close(f.fd);
    }
}

// ---------------------------------------------------------------- zones and posts

// A zone as its server posts it. The name, password and description hold
// no blank, so the state file is words.
struct zone_def {
    std::string name, password, desc;
    uint32_t addr = 0; // the zone server's address, host order
    uint16_t port = 0;
    uint32_t ver = 0;
};

// Port at 4, players at 6, version at 10, then name, password and
// description at 14, 46 and 94, each ending in a zero byte.
int make_post(uint8_t *p, const zone_def &z, int16_t players) {
    int len = 94 + int(z.desc.size()) + 1;
    memset(p, 0, size_t(len));
    p[0] = 'C';
    p[1] = 'L';
    put16(p + 4, z.port);
    put16(p + 6, uint16_t(players));
    put32(p + 10, z.ver);
    memcpy(p + 14, z.name.data(), z.name.size());
    memcpy(p + 46, z.password.data(), z.password.size());
    memcpy(p + 94, z.desc.data(), z.desc.size());
    return len;
}

// One post: where it went, what it said, when it was sent and when the
// handshake sent after it on the same socket was answered (-1: never).
struct post_rec {
    int inst = 0;
    int16_t players = 0;
    double sent = 0, confirmed = -1;
};

struct zone_rec {
    zone_def z;
    std::vector<post_rec> posts;
};

// The state's lines: a zone, then each of its posts.
void zone_line(FILE *f, const zone_def &z) {
    fprintf(f, "zone %s %s %s %u %u %s\n", z.name.c_str(), z.password.c_str(), addr_text(z.addr).c_str(),
            unsigned(z.port), unsigned(z.ver), z.desc.c_str());
}

void post_line(FILE *f, const std::string &name, const post_rec &p) {
    fprintf(f, "post %s %d %d %.3f %.3f\n", name.c_str(), p.inst, int(p.players), p.sent, p.confirmed);
}

// ---------------------------------------------------------------- soak

struct slot {
    int gen = -1, zone = -1, home = 0;
    int64_t next_post = 0, retire_at = 0;
};

// A socket of one zone-server host to one instance's zone port, with the
// posts waiting for its handshake.
struct poster {
    int fd = -1;
    std::vector<std::pair<int, int>> waiting; // zone, post index: sent, handshake not yet sent
    std::vector<std::pair<int, int>> flying;  // sent, handshake sent
    uint16_t seq = 0;
    int64_t hs_at = 0;
};

struct sclient {
    int fd = -1, inst = 0;
    uint8_t gen = 0;
    int32_t players = 0;
    bool busy = false;
    int64_t wake = 0, asked_at = 0, last_rx = 0;
    int quiet = 0;
    long len = -1;
    int have = 0;
    std::vector<uint8_t> got, file;
};

struct soak_run {
    options &o;
    std::mt19937_64 rng;
    std::vector<zone_rec> zones;
    std::unordered_map<std::string, int> by_name;
    std::vector<slot> slots;
    std::vector<poster> posters; // host * instances + instance
    std::vector<sclient> cl;
    rx_batch rx;
    std::vector<long> verified, entries_seen;
    long posts = 0, confirmed = 0, unconfirmed = 0, bad = 0, restarts = 0, nudges = 0, retired = 0, shown = 0;
    int ninst = 0;
    FILE *journal = nullptr; // every zone and post as it goes, each line whole when flushed

    explicit soak_run(options &opt) : o(opt), rng(opt.seed) {}
    ~soak_run() {
        if (journal) fclose(journal);
    }

    double uni(double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); }
    int pick(int a, int b) { return a + int(rng() % uint64_t(b - a + 1)); }

    void fail(const std::string &why) {
        ++bad;
        if (shown++ < 20) fprintf(stderr, "vxcluster: %s\n", why.c_str());
    }

    // A new zone server in slot s: a new name, home instance and fields.
    void new_zone(int s, int64_t t) {
        static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.:!";
        slot &sl = slots[size_t(s)];
        ++sl.gen;
        zone_rec r;
        char head[32];
        snprintf(head, sizeof head, "cz%03d.%d.", s, sl.gen);
        r.z.name = head;
        int len = pick(int(r.z.name.size()), 31);
        while (int(r.z.name.size()) < len) r.z.name += letters[rng() % (sizeof letters - 1)];
        r.z.password = "pw" + std::to_string(s) + "g" + std::to_string(sl.gen);
        int dl = pick(1, 400);
        for (int k = 0; k < dl; ++k) r.z.desc += letters[rng() % (sizeof letters - 1)];
        r.z.addr = host(o, s % poster_hosts);
        r.z.port = uint16_t(rng());
        r.z.ver = uint32_t(rng());
        sl.zone = int(zones.size());
        sl.home = int(rng() % uint64_t(ninst));
        // Lifetimes of two to eight minutes, so some retire during the run:
        // at most zones * (1 + 195 / 120) names are listed at once.
        sl.retire_at = t + int64_t(uni(120, 480) * 1e9);
        by_name[r.z.name] = sl.zone;
        if (journal) {
            zone_line(journal, r.z);
            fflush(journal);
        }
        zones.push_back(std::move(r));
    }

    void post(int s, int64_t t) {
        slot &sl = slots[size_t(s)];
        zone_rec &r = zones[size_t(sl.zone)];
        int to = sl.home;
        if (ninst > 1 && uni(0, 1) < o.wander) to = (sl.home + pick(1, ninst - 1)) % ninst;
        post_rec p;
        p.inst = to;
        p.players = int16_t(pick(0, 40));
        p.sent = wall_s();
        uint8_t b[600];
        int n = make_post(b, r.z, p.players);
        poster &ps = posters[size_t((s % poster_hosts) * ninst + to)];
        if (send(ps.fd, b, size_t(n), 0) != n) {}
        r.posts.push_back(p);
        if (journal) {
            post_line(journal, r.z.name, p);
            fflush(journal);
        }
        ps.waiting.push_back({sl.zone, int(r.posts.size()) - 1});
        ++posts;
        sl.next_post = t + int64_t(o.post_every * uni(0.9, 1.1) * 1e9);
    }

    // A handshake after the posts of each socket; one in flight per socket.
    void handshakes(int64_t t) {
        for (auto &ps : posters) {
            if (!ps.flying.empty() && t - ps.hs_at > s_ns) {
                unconfirmed += long(ps.flying.size());
                ps.flying.clear();
            }
            if (ps.flying.empty() && !ps.waiting.empty()) {
                ++ps.seq;
                uint8_t h[4] = {'C', 'H', uint8_t(ps.seq), uint8_t(ps.seq >> 8)};
                if (send(ps.fd, h, 4, 0) != 4) {}
                ps.flying.swap(ps.waiting);
                ps.hs_at = t;
            }
        }
    }

    void take_handshake(poster &ps) {
        int got;
        while ((got = rx.recv(ps.fd)) > 0) {
            for (int i = 0; i < got; ++i) {
                const uint8_t *r = rx.data(i);
                if (rx.len(i) != 6 || r[0] != 1 || r[1] != 0 || r[2] != 'C' || r[3] != 'H') {
                    fail("a zone port answered something other than the handshake reply");
                    continue;
                }
                if (get16(r + 4) != ps.seq || ps.flying.empty()) continue; // a late answer
                double w = wall_s();
                for (auto [z, k] : ps.flying) zones[size_t(z)].posts[size_t(k)].confirmed = w;
                confirmed += long(ps.flying.size());
                ps.flying.clear();
            }
            if (got < rx_batch::n) break;
        }
    }

    // again: the last list did not come whole. A server that still holds
    // that transfer passes the new request over and goes on sending the
    // list it started, so the same minimum is asked again.
    void ask(sclient &c, int64_t t, bool again = false) {
        ++c.gen;
        if (!again) c.players = pick(0, 3) == 0 ? pick(0, 40) : 0;
        uint8_t q[11] = {c.gen, 3, 'C', 'L', 0, 0, 0, 0, 0, 0, 0};
        put32(q + 7, uint32_t(c.players));
        if (send(c.fd, q, sizeof q, 0) != sizeof q) {}
        c.busy = true;
        c.asked_at = c.last_rx = t;
        c.quiet = 0;
        c.len = -1;
        c.have = 0;
    }

    // A whole list: every entry a zone we posted, with its fields, a
    // player count it posted and at least the minimum asked for.
    void verify(sclient &c) {
        std::vector<entry> es;
        std::string why = parse_list(c.file, es);
        std::set<std::string> seen;
        for (auto &e : es) {
            if (!why.empty()) break;
            auto it = by_name.find(e.name);
            if (it == by_name.end()) {
                why = "unknown zone \"" + e.name + "\"";
                break;
            }
            const zone_rec &r = zones[size_t(it->second)];
            const char *what = nullptr;
            if (!seen.insert(e.name).second) what = "listed twice";
            else if (e.addr != r.z.addr) what = "address";
            else if (e.port != r.z.port) what = "port";
            else if (e.ver != r.z.ver) what = "version";
            else if (e.desc != r.z.desc) what = "description";
            else if (e.players < c.players) what = "players below the minimum asked for";
            else if (std::none_of(r.posts.begin(), r.posts.end(), [&](const post_rec &p) { return p.players == e.players; }))
                what = "a player count it never posted";
            if (what) why = e.name + ": " + what;
        }
        if (!why.empty()) {
            fail("instance " + std::to_string(c.inst) + ": list: " + why);
            return;
        }
        ++verified[size_t(c.inst)];
        entries_seen[size_t(c.inst)] += long(es.size());
    }

    void take_chunks(sclient &c, int64_t t) {
        int got;
        while ((got = rx.recv(c.fd)) > 0) {
            for (int i = 0; i < got; ++i) {
                const uint8_t *r = rx.data(i);
                int n = rx.len(i);
                if (!c.busy || (n == 10 && r[1] == 4)) continue;
                if (n < 12 || r[1] != 3 || r[0] != c.gen) continue; // of an earlier transfer
                long k = long(get32(r + 2)), L = long(get32(r + 8));
                if (c.len < 0) {
                    c.len = L;
                    c.file.assign(size_t(L), 0);
                    c.got.assign(size_t(L / chunk_size + 1), 0);
                }
                long want = std::min<long>(chunk_size, c.len - k * chunk_size);
                if (L != c.len || k < 0 || k >= long(c.got.size()) || n - 12 != want) {
                    fail("instance " + std::to_string(c.inst) + ": a malformed chunk");
                    continue;
                }
                c.last_rx = t;
                c.quiet = 0;
                uint8_t a[4] = {c.gen, 4, 0, 0};
                put16(a + 2, uint16_t(k));
                if (send(c.fd, a, 4, 0) != 4) {}
                if (c.got[size_t(k)]) continue;
                c.got[size_t(k)] = 1;
                memcpy(c.file.data() + k * chunk_size, r + 12, size_t(want));
                if (++c.have == int(c.got.size())) {
                    verify(c);
                    c.busy = false;
                    c.wake = t + int64_t(uni(0, 1) * 1e9);
                    if (pick(0, 3) == 0) {
                        uint8_t bye[2] = {c.gen, 7};
                        if (send(c.fd, bye, 2, 0) != 2) {}
                    }
                }
            }
            if (got < rx_batch::n) break;
        }
    }

    // Clients: a nudge after 250 ms of silence, a new request after four
    // (the instance may have been killed and started again meanwhile).
    void client_timers(int64_t t, bool running) {
        for (auto &c : cl) {
            if (!c.busy) {
                if (running && t >= c.wake) ask(c, t);
                continue;
            }
            if (t - c.last_rx < 250 * ms_ns) continue;
            c.last_rx = t;
            if (++c.quiet >= 4) {
                ++restarts;
                if (running) ask(c, t, true);
                else c.busy = false;
                continue;
            }
            uint8_t a[4] = {c.gen, 4, 0xFF, 0xFF};
            if (send(c.fd, a, 4, 0) != 4) {}
            ++nudges;
        }
    }

    bool write_state() {
        FILE *f = fopen(o.state.c_str(), "w");
        if (!f) {
            perror(("vxcluster: " + o.state).c_str());
            return false;
        }
        for (auto &r : zones) {
            zone_line(f, r.z);
            for (auto &p : r.posts) post_line(f, r.z.name, p);
        }
        return fclose(f) == 0;
    }

    int run() {
        ninst = int(o.inst.size());
        if (!o.journal.empty() && !(journal = fopen(o.journal.c_str(), "w"))) {
            perror(("vxcluster: " + o.journal).c_str());
            return 1;
        }
        verified.assign(size_t(ninst), 0);
        entries_seen.assign(size_t(ninst), 0);
        poller pl;
        // Tags: below 1000 a poster, from 1000 a client.
        for (int h = 0; h < poster_hosts; ++h)
            for (int i = 0; i < ninst; ++i) {
                poster ps;
                ps.fd = open_to(host(o, h), o.inst[size_t(i)].zport);
                pl.add(ps.fd, uint64_t(posters.size()));
                posters.push_back(ps);
            }
        for (int i = 0; i < ninst; ++i)
            for (int k = 0; k < o.clients; ++k) {
                sclient c;
                c.inst = i;
                c.fd = open_to(host(o, poster_hosts + k), o.inst[size_t(i)].cport);
                pl.add(c.fd, 1000 + uint64_t(cl.size()));
                cl.push_back(c);
            }
        const int64_t t0 = now_ns(), t_end = t0 + int64_t(o.seconds * 1e9);
        slots.resize(size_t(o.zones));
        for (int s = 0; s < o.zones; ++s) {
            new_zone(s, t0);
            // The first posts spread over the first two seconds, then every 20 s.
            slots[size_t(s)].next_post = t0 + int64_t(2e9 * s / std::max(1, o.zones));
        }
        for (auto &c : cl) c.wake = t0 + int64_t(uni(0, 1) * 1e9);
        epoll_event ev[256];
        int64_t next_tick = t0;
        for (;;) {
            int64_t t = now_ns();
            bool running = t < t_end;
            if (!running) {
                bool waiting = std::any_of(posters.begin(), posters.end(), [](const poster &p) { return !p.flying.empty(); });
                bool busy = std::any_of(cl.begin(), cl.end(), [](const sclient &c) { return c.busy; });
                if ((!waiting && !busy) || t > t_end + 3 * s_ns) break;
            }
            if (t >= next_tick) {
                next_tick = t + 10 * ms_ns;
                if (running)
                    for (int s = 0; s < o.zones; ++s) {
                        slot &sl = slots[size_t(s)];
                        if (t >= sl.retire_at) {
                            ++retired;
                            new_zone(s, t);
                            sl.next_post = t + int64_t(uni(0, 10) * 1e9);
                        }
                        if (t >= sl.next_post) post(s, t);
                    }
                handshakes(t);
                client_timers(t, running);
            }
            int nr = pl.wait(ev, 256, ms_until(next_tick, 10));
            for (int e = 0; e < nr; ++e) {
                uint64_t tag = ev[e].data.u64;
                if (tag < 1000) take_handshake(posters[size_t(tag)]);
                else take_chunks(cl[size_t(tag - 1000)], now_ns());
            }
        }
        for (auto &c : cl) {
            uint8_t bye[2] = {c.gen, 7};
            if (send(c.fd, bye, 2, 0) != 2) {}
            close(c.fd);
        }
        for (auto &p : posters) {
            unconfirmed += long(p.flying.size() + p.waiting.size());
            close(p.fd);
        }
        bool wrote = o.state.empty() || write_state();
        std::string per;
        bool all_served = true;
        for (int i = 0; i < ninst; ++i) {
            per += " verified" + std::to_string(i) + "=" + std::to_string(verified[size_t(i)]);
            per += " entries" + std::to_string(i) + "=" +
                   std::to_string(verified[size_t(i)] ? entries_seen[size_t(i)] / verified[size_t(i)] : 0);
            if (verified[size_t(i)] == 0) {
                all_served = false;
                fprintf(stderr, "vxcluster: instance %d: no list verified\n", i);
            }
        }
        printf("vxcluster mode=soak instances=%d seconds=%.0f zones=%zu retired=%ld posts=%ld confirmed=%ld "
               "unconfirmed=%ld%s nudges=%ld restarts=%ld bad=%ld\n",
               ninst, o.seconds, zones.size(), retired, posts, confirmed, unconfirmed, per.c_str(), nudges, restarts, bad);
        fflush(stdout);
        return (bad == 0 && all_served && wrote) ? 0 : 1;
    }
};

// ---------------------------------------------------------------- check

// What the script did: an instance killed and started again (inst), Redis
// restarted, flushed or failed over (inst -1), an instance alone (inst, alone: its
// Redis traffic held, its posts reach the registry once it is back).
struct outage {
    int inst = -1; // -1: Redis
    double down = 0, up = 0;
    bool alone = false;
};

bool read_state(const std::string &path, std::vector<zone_rec> &zones, std::unordered_map<std::string, int> &by_name) {
    FILE *f = fopen(path.c_str(), "r");
    if (!f) {
        perror(("vxcluster: " + path).c_str());
        return false;
    }
    char line[2048];
    while (fgets(line, sizeof line, f)) {
        // A last line without its end is still being written (the journal).
        if (line[strlen(line) - 1] != '\n') break;
        char kind[8], name[64], pw[64], a[64], desc[512];
        unsigned port, ver;
        int inst, players;
        double sent, conf;
        if (sscanf(line, "zone %63s %63s %63s %u %u %511s", name, pw, a, &port, &ver, desc) == 6) {
            zone_rec r;
            r.z.name = name;
            r.z.password = pw;
            in_addr ia{};
            if (inet_pton(AF_INET, a, &ia) != 1) {
                fprintf(stderr, "vxcluster: %s: a bad address: %s", path.c_str(), line);
                fclose(f);
                return false;
            }
            r.z.addr = ntohl(ia.s_addr);
            r.z.port = uint16_t(port);
            r.z.ver = ver;
            r.z.desc = desc;
            by_name[r.z.name] = int(zones.size());
            zones.push_back(std::move(r));
        } else if (sscanf(line, "post %63s %d %d %lf %lf", name, &inst, &players, &sent, &conf) == 5) {
            auto it = by_name.find(name);
            if (it == by_name.end()) continue;
            zones[size_t(it->second)].posts.push_back({inst, int16_t(players), sent, conf});
        } else if (sscanf(line, "%7s", kind) == 1) {
            fprintf(stderr, "vxcluster: %s: a line not understood: %s", path.c_str(), line);
            fclose(f);
            return false;
        }
    }
    fclose(f);
    return true;
}

bool read_events(const std::string &path, std::vector<outage> &ev) {
    if (path.empty()) return true;
    FILE *f = fopen(path.c_str(), "r");
    if (!f) {
        perror(("vxcluster: " + path).c_str());
        return false;
    }
    char line[256];
    while (fgets(line, sizeof line, f)) {
        outage x;
        if (sscanf(line, "kill %d %lf %lf", &x.inst, &x.down, &x.up) == 3 ||
            sscanf(line, "redis %lf %lf", &x.down, &x.up) == 2 || sscanf(line, "flush %lf %lf", &x.down, &x.up) == 2 ||
            sscanf(line, "failover %lf %lf", &x.down, &x.up) == 2)
            ev.push_back(x);
        else if (sscanf(line, "alone %d %lf %lf", &x.inst, &x.down, &x.up) == 3)
            x.alone = true, ev.push_back(x);
    }
    fclose(f);
    return true;
}

// Margins of the check, in seconds. A zone is removed by the first sweep
// after its expiry, 185 s after the post that set it; sweeps come every 10 s.
constexpr double zone_life = 185;
double live_margin() { return 10 + clock_skew; }
double gone_after() { return 185 + 10 + 10 + clock_skew; }
// A post has reached the registry this long after an instance handled it
// (or after Redis was back, when it was handled while Redis was away).
constexpr double to_registry = 2, after_outage = 15;

// Whether a confirmed post must still be listed at time `at`: it was sent
// less than 185 s minus a margin before, and the instance that handled it
// was not killed before it can have passed the post on.
bool must_live(const post_rec &p, const std::vector<outage> &ev, double at) {
    if (p.confirmed < 0 || p.sent + zone_life - live_margin() <= at) return false;
    double safe = p.confirmed + to_registry;
    for (auto &x : ev)
        if ((x.inst < 0 || (x.alone && x.inst == p.inst)) && p.confirmed >= x.down - 1 && p.confirmed <= x.up + 1)
            safe = std::max(safe, x.up + after_outage);
    for (auto &x : ev)
        if (!x.alone && x.inst == p.inst && x.down >= p.sent - 1 && x.down <= safe) return false;
    return true;
}

int run_check(options &o) {
    std::vector<zone_rec> zones;
    std::unordered_map<std::string, int> by_name;
    std::vector<outage> ev;
    if (!read_state(o.state, zones, by_name) || !read_events(o.events, ev)) return 2;
    // Zones at their expiry may differ for a sweep window, as at a restart:
    // retired zones keep expiring while the check looks.
    std::unordered_map<std::string, double> expiry;
    for (auto &r : zones) {
        double last = 0;
        for (auto &p : r.posts) last = std::max(last, p.sent);
        if (!r.posts.empty()) expiry[r.z.name] = last + zone_life;
    }
    std::map<std::string, std::pair<double, double>> expiring;
    std::vector<fetcher> fs = open_fetchers(o, check_host);
    std::vector<entry> list;
    double at = 0, took = 0;
    std::string why;
    bool same = wait_same(o, fs, list, at, took, why, &expiry, &expiring);
    close_fetchers(fs);
    if (!same) {
        fprintf(stderr, "vxcluster: the instances do not agree after %.0f s: %s\n", o.settle, why.c_str());
        printf("vxcluster mode=check instances=%zu agreed=no\n", o.inst.size());
        return 1;
    }
    long bad = 0, live = 0, lost = 0, gone = 0, back = 0, either = 0, either_listed = 0;
    auto note = [&](const std::string &s) {
        if (bad++ < 20) fprintf(stderr, "vxcluster: %s\n", s.c_str());
    };
    std::set<std::string> listed;
    for (auto &e : list) {
        listed.insert(e.name);
        auto it = by_name.find(e.name);
        if (it == by_name.end()) {
            note("listed, never posted: \"" + e.name + "\"");
            continue;
        }
        const zone_rec &r = zones[size_t(it->second)];
        if (e.addr != r.z.addr || e.port != r.z.port || e.ver != r.z.ver || e.desc != r.z.desc ||
            std::none_of(r.posts.begin(), r.posts.end(), [&](const post_rec &p) { return p.players == e.players; }))
            note("listed with other fields than posted: " + e.name);
    }
    for (auto &r : zones) {
        bool is = listed.count(r.z.name) > 0;
        double last = 0;
        bool must = false;
        for (auto &p : r.posts) {
            last = std::max(last, p.sent);
            must = must || must_live(p, ev, at);
        }
        if (must) {
            ++live;
            if (!is) {
                ++lost;
                note("lost: " + r.z.name + " (" + std::to_string(r.posts.size()) + " posts, the last " +
                     std::to_string(int(at - last)) + " s before the check)");
            }
        } else if (r.posts.empty() || last + gone_after() < at) {
            ++gone;
            if (is) {
                ++back;
                note("listed although its last post was " + std::to_string(int(at - last)) + " s before: " + r.z.name);
            }
        } else {
            ++either;
            either_listed += is;
        }
    }
    long kills = std::count_if(ev.begin(), ev.end(), [](const outage &x) { return x.inst >= 0 && !x.alone; });
    printf("vxcluster mode=check instances=%zu agreed=yes agreed_after_s=%.1f listed=%zu must_live=%ld lost=%ld "
           "must_be_gone=%ld listed_anyway=%ld either=%ld either_listed=%ld kills=%ld redis_outages=%ld alone=%ld bad=%ld\n",
           o.inst.size(), took, list.size(), live, lost, gone, back, either, either_listed, kills,
           long(std::count_if(ev.begin(), ev.end(), [](const outage &x) { return x.inst < 0; })),
           long(std::count_if(ev.begin(), ev.end(), [](const outage &x) { return x.alone; })), bad);
    fflush(stdout);
    return bad ? 1 : 0;
}

int run_same(options &o) {
    // With the soak's journal: each zone's expiry, 185 s after its last post.
    std::unordered_map<std::string, double> expiry;
    if (!o.state.empty()) {
        std::vector<zone_rec> zones;
        std::unordered_map<std::string, int> by_name;
        if (!read_state(o.state, zones, by_name)) return 2;
        for (auto &r : zones) {
            double last = 0;
            for (auto &p : r.posts) last = std::max(last, p.sent);
            if (!r.posts.empty()) expiry[r.z.name] = last + zone_life;
        }
    }
    std::vector<fetcher> fs = open_fetchers(o, check_host + 1);
    std::vector<entry> list;
    double at = 0, took = 0;
    std::string why;
    std::map<std::string, std::pair<double, double>> expiring;
    bool same = wait_same(o, fs, list, at, took, why, o.state.empty() ? nullptr : &expiry, &expiring);
    close_fetchers(fs);
    if (!same) fprintf(stderr, "vxcluster: the instances do not agree after %.0f s: %s\n", o.settle, why.c_str());
    std::string late;
    for (auto &[n, past] : expiring) {
        char b[48];
        snprintf(b, sizeof b, "%+.1f..%+.1f", past.first, past.second);
        late += (late.empty() ? " " : ",") + n + ":" + b;
    }
    printf("vxcluster mode=same instances=%zu agreed=%s agreed_after_s=%.2f listed=%zu expiring=%zu%s\n",
           o.inst.size(), same ? "yes" : "no", took, list.size(), expiring.size(), late.c_str());
    return same ? 0 : 1;
}

// ---------------------------------------------------------------- latency

// Each sample: a post on one instance, then list requests to another with
// the post's player count as the minimum, back to back, until the zone
// shows with that count. The minimum keeps every other zone out of the
// list, so each request is answered by one chunk. Refresh: one zone, a new
// player count each time; new: a new name each time.
int run_latency(options &o) {
    if (o.from < 0 || o.to < 0 || o.from >= int(o.inst.size()) || o.to >= int(o.inst.size())) {
        fprintf(stderr, "vxcluster: --from and --to must name instances given with --instance\n");
        return 2;
    }
    const bool fresh = o.kind == "new";
    if (!fresh && o.kind != "refresh") {
        fprintf(stderr, "vxcluster: --kind is refresh or new\n");
        return 2;
    }
    if (o.samples < 1 || o.samples > (fresh ? 250 : 20000)) {
        fprintf(stderr, "vxcluster: --samples from 1 to %d\n", fresh ? 250 : 20000);
        return 2;
    }
    fetcher f;
    f.fd = open_to(host(o, check_host + 2), o.inst[size_t(o.to)].cport);
    int zfd = open_to(host(o, check_host + 3), o.inst[size_t(o.from)].zport);
    zone_def z;
    z.password = "latpw";
    z.desc = "latency";
    z.port = 7000;
    z.ver = 1;
    // New names take player counts above every refresh's, so that a sample
    // of either kind sees only its own zone.
    const int base = fresh ? 20000 + int(getpid() % 40) * 250 : 1;
    samples lat;
    long lost = 0, requests = 0;
    uint8_t b[600];
    std::vector<uint8_t> file;
    std::vector<entry> es;
    for (int i = 0; i < o.samples; ++i) {
        z.name = fresh ? "latnew" + std::to_string(base + i) : "latref";
        int16_t players = int16_t(base + i);
        int n = make_post(b, z, players);
        const int64_t t0 = now_ns();
        if (send(zfd, b, size_t(n), 0) != n) {}
        bool seen = false;
        while (!seen && now_ns() - t0 < 3 * s_ns) {
            ++requests;
            if (!f.get(players, 1, file).empty() || !parse_list(file, es).empty()) continue;
            seen = std::any_of(es.begin(), es.end(), [&](const entry &e) { return e.name == z.name && e.players == players; });
        }
        if (seen) lat.add(now_ns() - t0);
        else if (++lost >= 3 && lat.v.empty()) break; // nothing comes through at all
        usleep(5000);
    }
    uint8_t bye[2] = {f.gen, 7};
    if (send(f.fd, bye, 2, 0) != 2) {}
    close(f.fd);
    close(zfd);
    printf("vxcluster mode=latency kind=%s from=%d to=%d samples=%d seen=%zu lost=%ld requests=%ld p50_us=%.0f "
           "p99_us=%.0f max_us=%.0f\n",
           o.kind.c_str(), o.from, o.to, o.samples, lat.v.size(), lost, requests, lat.pct_ns(0.5) / 1000,
           lat.pct_ns(0.99) / 1000, lat.max_ns() / 1000);
    fflush(stdout);
    return lost == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    options o = command_line(argc, argv, parse_args, usage);
    if (o.mode == "soak") {
        if (o.seconds <= 0 || o.zones < 1 || o.zones > 98 || o.clients < 0 || o.clients > 64 || o.post_every <= 0) {
            fprintf(stderr, "vxcluster: soak needs --seconds > 0, --zones 1 to 98 (257 names listed at most, with\n"
                            "those retired and not yet expired), --clients 0 to 64, --post-every > 0\n");
            return 2;
        }
        auto run = std::make_unique<soak_run>(o);
        return run->run();
    }
    if (o.mode == "check") {
        if (o.state.empty()) {
            fprintf(stderr, "vxcluster: check needs --state\n");
            return 2;
        }
        return run_check(o);
    }
    if (o.mode == "same") return run_same(o);
    if (o.mode == "latency") return run_latency(o);
    fprintf(stderr, "vxcluster: unknown mode %s\n", o.mode.c_str());
    usage(stderr);
    return 2;
}
