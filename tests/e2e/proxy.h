// A TCP proxy of the tests' own, put between a server and its Redis to make
// the network fail on cue: it listens on a spare loopback port and forwards
// every connection to 127.0.0.1:upstream. It runs as a forked child with a
// poll loop of its own; the test steers it over a socket pair, one command
// a line, each answered once it has taken effect:
//
//   pass             no delay, nothing cut or refused, everything held released
//   delay N          every byte, both ways, is delivered N ms after it came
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
//
// A client that closes a held connection does not close the upstream side:
// what it sent is still delivered on release, and only then is the upstream
// side shut (after Redis has read it all). The same holds while a delay
// keeps bytes on the way.
#pragma once
#include <deque>
#include <list>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "harness.h"

namespace e2e {

namespace proxy_detail {

inline int64_t now_ms() {
    return std::chrono::duration_cast<ms>(clk::now().time_since_epoch()).count();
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
    int cl = -1, up = -1;  // client side, upstream side
    way toup, tocl;        // client -> Redis, Redis -> client
    bool held = false;
    bool up_shut = false;  // FIN sent upstream: reading on until Redis closes
};

struct state {
    int lfd = -1, ctl = -1;
    uint16_t upstream = 0;
    std::list<conn> conns;
    int64_t delay = 0;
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
    std::string l = a + "\n";
    (void)!write(s.ctl, l.data(), l.size());
}

// Whether a held or delayed byte of a released connection is still to be written.
inline bool pending(const state &s) {
    for (auto &c : s.conns)
        if (!c.held && ((c.up >= 0 && !c.toup.q.empty()) || (c.cl >= 0 && !c.tocl.q.empty()))) return true;
    return false;
}

inline void command(state &s, const std::string &line) {
    if (line == "pass" || line == "release") {
        for (auto &c : s.conns) c.held = false;
        s.hold_new = false;
        if (line == "pass") {
            s.delay = 0;
            s.cut_up = s.cut_down = s.refuse = false;
        }
        // Answered once the held bytes are out (or after two seconds).
        s.ack_release = true;
        s.release_by = now_ms() + 2000;
        return;
    }
    if (line.rfind("delay ", 0) == 0) {
        s.delay = std::stoll(line.substr(6));
        return answer(s, "ok");
    }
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
    if (line == "stat") {
        int open = 0, held = 0;
        for (auto &c : s.conns) {
            if (c.cl < 0) continue;
            ++open;
            held += c.held;
        }
        return answer(s, "ok " + std::to_string(open) + " " + std::to_string(held));
    }
    answer(s, "unknown command: " + line);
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
    a.sin_port = htons(s.upstream);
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
    c.cl = fd;
    c.up = up;
    c.held = s.hold_new;
    s.conns.push_back(std::move(c));
}

// Read what fd has into w (or drop it when cut); false at end of stream.
inline bool take(state &s, int fd, way &w, bool cut) {
    char b[16384];
    for (;;) {
        ssize_t r = read(fd, b, sizeof b);
        if (r > 0) {
            if (!cut) w.q.push_back({std::string(b, size_t(r)), now_ms() + s.delay});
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

[[noreturn]] inline void run(state &s) {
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

        std::vector<pollfd> p{{s.ctl, POLLIN, 0}, {s.lfd, POLLIN, 0}};
        std::vector<std::pair<conn *, int>> who; // per pollfd after the first two: conn, 0 client / 1 upstream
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
        if (r < 0) _exit(1);
        if (p[0].revents) {
            char b[512];
            ssize_t k = read(s.ctl, b, sizeof b);
            if (k <= 0) _exit(0); // the test has gone
            s.ctl_in.append(b, size_t(k));
            for (size_t nl; (nl = s.ctl_in.find('\n')) != std::string::npos;) {
                std::string line = s.ctl_in.substr(0, nl);
                s.ctl_in.erase(0, nl + 1);
                command(s, line);
            }
            continue; // a "cut" may have closed what the rest of p names
        }
        if (p[1].revents & POLLIN) accept_one(s);
        for (size_t i = 2; i < p.size(); ++i) {
            if (!p[i].revents) continue;
            conn &c = *who[i - 2].first;
            if (who[i - 2].second == 0) {
                if (c.cl < 0) continue;
                if (p[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                    if (!take(s, c.cl, c.toup, s.cut_up)) {
                        // The client has gone: keep what it sent for later.
                        close(c.cl);
                        c.cl = -1;
                        c.tocl.q.clear();
                    }
                }
            } else {
                if (c.up < 0) continue;
                if (p[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                    if (!take(s, c.up, c.tocl, s.cut_down)) {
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

class proxy {
  public:
    // Start forwarding a spare loopback port to 127.0.0.1:upstream.
    explicit proxy(uint16_t upstream) {
        signal(SIGPIPE, SIG_IGN);
        int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(lfd, 64) != 0 ||
            getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &n) != 0)
            throw std::runtime_error("proxy listen: " + std::string(strerror(errno)));
        port = ntohs(a.sin_port);
        int sp[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) != 0) throw std::runtime_error("socketpair");
        pid_t c = fork();
        if (c < 0) throw std::runtime_error("fork");
        if (c == 0) {
            // Keep only the listener, the control socket and stderr: the
            // test's other pipes must see their ends when the test closes them.
            for (int fd = 3; fd < 4096; ++fd)
                if (fd != lfd && fd != sp[1]) close(fd);
            signal(SIGPIPE, SIG_IGN);
            proxy_detail::state s;
            s.lfd = lfd;
            s.ctl = sp[1];
            s.upstream = upstream;
            proxy_detail::set_nonblock(lfd);
            proxy_detail::run(s);
        }
        pid_ = c;
        close(lfd);
        close(sp[1]);
        ctl_ = sp[0];
    }
    proxy(const proxy &) = delete;
    proxy &operator=(const proxy &) = delete;
    ~proxy() {
        if (ctl_ >= 0) close(ctl_);
        if (pid_ > 0) {
            // It ends when its control socket closes; killed if it does not.
            bool gone = eventually([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, 2000ms);
            if (!gone) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
        }
    }

    uint16_t port = 0;
    // How the servers name it: VXDIRSRV_REDIS and the console's WHERE.
    std::string where() const { return "127.0.0.1:" + std::to_string(port); }

    bool pass() { return ask("pass") == "ok"; }
    bool delay(int millis) { return ask("delay " + std::to_string(millis)) == "ok"; }
    bool hold_all() { return ask("hold all") == "ok"; }
    bool hold_existing() { return ask("hold existing") == "ok"; }
    bool release() { return ask("release") == "ok"; }
    bool cut() { return ask("cut") == "ok"; }
    bool cut_up() { return ask("cut up") == "ok"; }
    bool cut_down() { return ask("cut down") == "ok"; }
    bool refuse() { return ask("refuse") == "ok"; }

    // Connections open and connections held; {-1, -1} when it did not answer.
    std::pair<int, int> stat() {
        std::string a = ask("stat");
        int open = -1, held = -1;
        if (sscanf(a.c_str(), "ok %d %d", &open, &held) != 2) return {-1, -1};
        return {open, held};
    }

    // One command and its answer line; empty when none came in time.
    std::string ask(const std::string &line, ms bound = 5000ms) {
        std::string l = line + "\n";
        if (write(ctl_, l.data(), l.size()) != ssize_t(l.size())) return "";
        std::string got;
        auto end = clk::now() + bound;
        while (got.find('\n') == std::string::npos) {
            auto left = std::chrono::duration_cast<ms>(end - clk::now()).count();
            if (left <= 0) return "";
            pollfd p{ctl_, POLLIN, 0};
            int r = poll(&p, 1, int(left));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return "";
            char b[256];
            ssize_t k = read(ctl_, b, sizeof b);
            if (k <= 0) return "";
            got.append(b, size_t(k));
        }
        return got.substr(0, got.find('\n'));
    }

  private:
    pid_t pid_ = -1;
    int ctl_ = -1;
};

} // namespace e2e
