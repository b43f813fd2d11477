// The fault proxy's own loop, shared by the tests' proxy (proxy.h, a forked
// child steered over a socket pair) and bench/vxproxy (a program steered
// over a Unix socket). It listens on a loopback port and forwards every
// connection to 127.0.0.1:upstream; one command a line, each answered once
// it has taken effect:
//
//   pass             no delay, nothing cut or refused, everything held released
//   delay N          every byte, both ways, is delivered N ms after it came
//   delay up|down N  the same for one way only (up: towards Redis)
//   ... conn K       (after any delay) for the K-th connection accepted only,
//                    counted from 1; one not accepted yet gets it when it comes
//   hold all         a partition: the bytes of every connection, open now or
//                    made later, are kept and none delivered, both ways
//   hold existing    the same for the connections open now only; new ones pass
//   release          what was held is delivered (late), then everything flows;
//                    answered once the held bytes are written
//   cut              every connection is closed at once
//   cut up|down      bytes towards Redis (up) or towards the client (down) are
//                    dropped, on every connection, until "pass"
//   refuse           new connections are closed as soon as they are accepted
//   stat             answers "ok OPEN HELD": connections open, and held
//   conns            answers "ok" and the numbers of the open connections
//
// A client that closes a held connection does not close the upstream side:
// what it sent is still delivered on release, and only then is the upstream
// side shut (after Redis has read it all). The same holds while a delay
// keeps bytes on the way.
#pragma once
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <fcntl.h>
#include <list>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace proxy_detail {

inline int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct piece {
    std::string data;
    int64_t due = 0;
};

// One way of one connection: the bytes on their way and whether its
// reading side has ended.
struct way {
    std::deque<piece> q;
    bool eof = false; // the sender closed (or the sender's side is gone)
};

struct conn {
    int id = 0;            // accept order, from 1
    int cl = -1, up = -1;  // client side, upstream side
    way toup, tocl;        // client -> Redis, Redis -> client
    bool held = false;
    bool up_shut = false;  // FIN sent upstream: reading on until Redis closes
};

// A delay each way, in ms.
struct delays {
    int64_t up = 0, down = 0;
};

struct state {
    int lfd = -1, ctl = -1;
    int ctl_listen = -1;      // a Unix listener for control connections; -1: ctl only, and its end ends the proxy
    uint16_t upstream = 0;
    std::string target_file;  // when set: a file naming the upstream port, read at each new connection
    std::list<conn> conns;
    int accepted = 0;
    delays delay;                     // every connection's
    std::map<int, delays> delay_conn; // one connection's, by its number
    bool hold_new = false, cut_up = false, cut_down = false, refuse = false;
    bool ack_release = false;
    int64_t release_by = 0;
    std::string ctl_in;
};

inline void set_nonblock(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

inline void close_conn(conn &c) {
    if (c.cl >= 0) close(c.cl);
    if (c.up >= 0) close(c.up);
    c.cl = c.up = -1;
}

inline void answer(state &s, const std::string &a) {
    if (s.ctl < 0) return;
    std::string l = a + "\n";
    (void)!write(s.ctl, l.data(), l.size());
}

// Whether a held or delayed byte of a released connection is still to be written.
inline bool pending(const state &s) {
    for (auto &c : s.conns)
        if (!c.held && ((c.up >= 0 && !c.toup.q.empty()) || (c.cl >= 0 && !c.tocl.q.empty()))) return true;
    return false;
}

inline const delays &delay_of(const state &s, const conn &c) {
    auto it = s.delay_conn.find(c.id);
    return it == s.delay_conn.end() ? s.delay : it->second;
}

// "delay [up|down] N [conn K]"; false when the line is not one.
inline bool set_delay(state &s, const std::string &line) {
    std::vector<std::string> w;
    for (size_t i = 0; i < line.size();) {
        size_t j = line.find(' ', i);
        if (j == std::string::npos) j = line.size();
        if (j > i) w.push_back(line.substr(i, j - i));
        i = j + 1;
    }
    auto number = [](const std::string &t, int64_t &v) {
        if (t.empty() || t.size() > 9 || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        v = std::stoll(t);
        return true;
    };
    size_t i = 1;
    bool up = true, down = true;
    if (i < w.size() && (w[i] == "up" || w[i] == "down")) {
        up = w[i] == "up";
        down = !up;
        ++i;
    }
    int64_t n = 0, k = 0;
    if (i >= w.size() || !number(w[i++], n)) return false;
    bool one = i + 2 == w.size() && w[i] == "conn" && number(w[i + 1], k) && k > 0;
    if (!one && i != w.size()) return false;
    delays &d = one ? s.delay_conn.try_emplace(int(k), s.delay).first->second : s.delay;
    if (up) d.up = n;
    if (down) d.down = n;
    return true;
}

inline void command(state &s, const std::string &line) {
    if (line == "pass" || line == "release") {
        for (auto &c : s.conns) c.held = false;
        s.hold_new = false;
        if (line == "pass") {
            s.delay = {};
            s.delay_conn.clear();
            s.cut_up = s.cut_down = s.refuse = false;
        }
        // Answered once the held bytes are out (or after two seconds).
        s.ack_release = true;
        s.release_by = now_ms() + 2000;
        return;
    }
    if (line.rfind("delay ", 0) == 0) return answer(s, set_delay(s, line) ? "ok" : "unknown command: " + line);
    if (line == "hold all" || line == "hold existing") {
        for (auto &c : s.conns) c.held = true;
        s.hold_new = line == "hold all";
        return answer(s, "ok");
    }
    if (line == "cut") {
        for (auto &c : s.conns) close_conn(c);
        s.conns.clear();
        return answer(s, "ok");
    }
    if (line == "cut up" || line == "cut down") {
        (line == "cut up" ? s.cut_up : s.cut_down) = true;
        return answer(s, "ok");
    }
    if (line == "refuse") {
        s.refuse = true;
        return answer(s, "ok");
    }
    if (line == "stat" || line == "conns") {
        int open = 0, held = 0;
        std::string ids;
        for (auto &c : s.conns) {
            if (c.cl < 0) continue;
            ++open;
            held += c.held;
            ids += " " + std::to_string(c.id);
        }
        if (line == "conns") return answer(s, "ok" + ids);
        return answer(s, "ok " + std::to_string(open) + " " + std::to_string(held));
    }
    answer(s, "unknown command: " + line);
}

// The port a new connection goes to: the one the target file names (a
// primary that moved), else the one the proxy was started with.
inline uint16_t upstream_port(const state &s) {
    if (s.target_file.empty()) return s.upstream;
    int fd = open(s.target_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return s.upstream;
    char b[16];
    ssize_t n = read(fd, b, sizeof b - 1);
    close(fd);
    long v = 0;
    ssize_t i = 0;
    for (; i < n && b[i] >= '0' && b[i] <= '9' && v <= 65535; ++i) v = v * 10 + (b[i] - '0');
    bool whole = i > 0 && (i == n || b[i] == '\n');
    return whole && v > 0 && v <= 65535 ? uint16_t(v) : s.upstream;
}

inline void accept_one(state &s) {
    int fd = accept4(s.lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    if (s.refuse) {
        close(fd);
        return;
    }
    int up = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(upstream_port(s));
    // A loopback connect is answered at once: refused, or taken into the backlog.
    if (up < 0 || connect(up, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        if (up >= 0) close(up);
        close(fd);
        return;
    }
    set_nonblock(fd);
    set_nonblock(up);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(up, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    conn c;
    c.id = ++s.accepted;
    c.cl = fd;
    c.up = up;
    c.held = s.hold_new;
    s.conns.push_back(std::move(c));
}

// Read what fd has into w (or drop it when cut), due after delay ms; false
// at end of stream.
inline bool take(int fd, way &w, bool cut, int64_t delay) {
    char b[16384];
    for (;;) {
        ssize_t r = read(fd, b, sizeof b);
        if (r > 0) {
            if (!cut) w.q.push_back({std::string(b, size_t(r)), now_ms() + delay});
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        w.eof = true;
        return false;
    }
}

// Write the due bytes of w to fd; false when fd is broken.
inline bool give(int fd, way &w, int64_t t) {
    while (!w.q.empty() && w.q.front().due <= t) {
        auto &p = w.q.front();
        ssize_t r = ::send(fd, p.data.data(), p.data.size(), MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (r < 0) return false;
        p.data.erase(0, size_t(r));
        if (p.data.empty()) w.q.pop_front();
    }
    return true;
}

// The loop; it returns only when the control socket ends and there is no
// control listener (the test has gone).
inline void run(state &s) {
    for (;;) {
        int64_t t = now_ms();
        // Deliver and close what is due.
        for (auto it = s.conns.begin(); it != s.conns.end();) {
            conn &c = *it;
            bool dead = false;
            if (!c.held) {
                if (c.up >= 0 && !give(c.up, c.toup, t)) dead = true;
                if (c.cl >= 0 && !give(c.cl, c.tocl, t)) {
                    close(c.cl);
                    c.cl = -1;
                    c.tocl.q.clear();
                }
                // The client has gone and all it sent is written: shut the
                // upstream side and read on until Redis closes it.
                if (c.cl < 0 && c.toup.q.empty() && c.up >= 0 && !c.up_shut) {
                    shutdown(c.up, SHUT_WR);
                    c.up_shut = true;
                }
                // Redis has closed and all it sent is written: close the client.
                if (c.tocl.eof && c.tocl.q.empty() && c.cl >= 0) {
                    close(c.cl);
                    c.cl = -1;
                }
            }
            if (c.up < 0 && c.cl < 0) dead = true;
            if (c.tocl.eof && c.cl < 0) dead = true;
            if (dead) {
                close_conn(c);
                it = s.conns.erase(it);
            } else {
                ++it;
            }
        }
        if (s.ack_release && (!pending(s) || t >= s.release_by)) {
            s.ack_release = false;
            answer(s, "ok");
        }

        std::vector<pollfd> p{{s.ctl, POLLIN, 0}, {s.lfd, POLLIN, 0}, {s.ctl_listen, POLLIN, 0}};
        constexpr size_t first = 3;
        std::vector<std::pair<conn *, int>> who; // per pollfd from first on: conn, 0 client / 1 upstream
        int64_t wake = -1;
        auto sooner = [&](int64_t at) {
            if (wake < 0 || at < wake) wake = at;
        };
        for (auto &c : s.conns) {
            if (c.cl >= 0) {
                short ev = c.toup.eof ? 0 : POLLIN;
                if (!c.held && !c.tocl.q.empty() && c.tocl.q.front().due <= t) ev |= POLLOUT;
                p.push_back({c.cl, ev, 0});
                who.push_back({&c, 0});
            }
            if (c.up >= 0) {
                short ev = c.tocl.eof ? 0 : POLLIN;
                if (!c.held && !c.toup.q.empty() && c.toup.q.front().due <= t) ev |= POLLOUT;
                p.push_back({c.up, ev, 0});
                who.push_back({&c, 1});
            }
            if (!c.held) {
                if (!c.toup.q.empty() && c.toup.q.front().due > t) sooner(c.toup.q.front().due);
                if (!c.tocl.q.empty() && c.tocl.q.front().due > t) sooner(c.tocl.q.front().due);
            }
        }
        if (s.ack_release) sooner(s.release_by);
        int timeout = wake < 0 ? -1 : int(std::max<int64_t>(0, wake - t));
        int r = poll(p.data(), p.size(), timeout);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return;
        if (p[2].revents & POLLIN) {
            // A new control connection takes over from the last one.
            int fd = accept4(s.ctl_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                if (s.ctl >= 0) close(s.ctl);
                s.ctl = fd;
                s.ctl_in.clear();
            }
            continue;
        }
        if (p[0].revents) {
            char b[512];
            ssize_t k = read(s.ctl, b, sizeof b);
            if (k <= 0) {
                if (s.ctl_listen < 0) return; // the test has gone
                close(s.ctl);
                s.ctl = -1;
                s.ctl_in.clear();
                continue;
            }
            s.ctl_in.append(b, size_t(k));
            for (size_t nl; (nl = s.ctl_in.find('\n')) != std::string::npos;) {
                std::string line = s.ctl_in.substr(0, nl);
                s.ctl_in.erase(0, nl + 1);
                command(s, line);
            }
            continue; // a "cut" may have closed what the rest of p names
        }
        if (p[1].revents & POLLIN) accept_one(s);
        for (size_t i = first; i < p.size(); ++i) {
            if (!p[i].revents) continue;
            conn &c = *who[i - first].first;
            if (who[i - first].second == 0) {
                if (c.cl < 0) continue;
                if (p[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                    if (!take(c.cl, c.toup, s.cut_up, delay_of(s, c).up)) {
                        // The client has gone: keep what it sent for later.
                        close(c.cl);
                        c.cl = -1;
                        c.tocl.q.clear();
                    }
                }
            } else {
                if (c.up < 0) continue;
                if (p[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                    if (!take(c.up, c.tocl, s.cut_down, delay_of(s, c).down)) {
                        close(c.up);
                        c.up = -1;
                        c.toup.q.clear();
                        c.tocl.eof = true;
                    }
                }
            }
        }
    }
}

} // namespace proxy_detail
