// A TCP proxy of the tests' own, put between a server and its Redis to make
// the network fail on cue: it listens on a spare loopback port and forwards
// every connection to 127.0.0.1:upstream. It runs as a forked child with a
// poll loop of its own (proxy_core.h, which lists its commands); the test
// steers it over a socket pair, one command a line, each answered once it
// has taken effect.
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>

#include "harness.h"
#include "proxy_core.h"

namespace e2e {

class proxy {
  public:
    // Start forwarding a spare loopback port to 127.0.0.1:upstream, or to
    // the port target_file names when a connection comes.
    explicit proxy(uint16_t upstream, const std::string &target_file = "") {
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
            s.target_file = target_file;
            proxy_detail::set_nonblock(lfd);
            proxy_detail::run(s);
            _exit(0);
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
    // A delay of one way ("up" towards Redis, "down" back) of the k-th
    // connection accepted, counted from 1 (one not accepted yet gets it when
    // it comes).
    bool delay(const std::string &way, int millis, int k) {
        return ask("delay " + way + " " + std::to_string(millis) + " conn " + std::to_string(k)) == "ok";
    }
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

    // The numbers of the open connections, in accept order.
    std::vector<int> conns() {
        std::string a = ask("conns");
        std::vector<int> v;
        if (a.rfind("ok", 0) != 0) return v;
        std::istringstream in(a.substr(2));
        for (int k; in >> k;) v.push_back(k);
        return v;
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
