// A redis-server of the test's own for the end-to-end tests of the shared
// registry: a temporary directory, a spare loopback TCP port (and a Unix
// socket in the directory), no persistence. It can be stopped with SIGSTOP
// and resumed, killed, and started again empty on the same port. A small
// blocking client over a plain socket reads what the servers stored.
//
// Every wait is bounded; the destructor kills and reaps what it started.
#pragma once
#include "http.h"

namespace e2e {

constexpr const char *redis_server_bin = "/usr/bin/redis-server";

inline bool redis_installed() { return access(redis_server_bin, X_OK) == 0; }

#define NEED_REDIS()                                                                                                   \
    do {                                                                                                               \
        if (!e2e::redis_installed())                                                                                   \
            GTEST_SKIP() << e2e::redis_server_bin << " is not installed (Debian package redis-server)";                \
    } while (0)

// One reply: +simple, -error, :integer, $bulk (nil when absent), *array.
struct resp {
    char type = 0; // 0: no reply (closed, timed out, garbled)
    std::string str;
    long long num = 0;
    bool nil = false;
    std::vector<resp> items;

    bool ok() const { return type != 0 && type != '-'; }
};

// A blocking connection to 127.0.0.1:port with a bound on every reply.
class redis_conn {
  public:
    explicit redis_conn(uint16_t port, ms bound = 2000ms) : bound_(bound) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    redis_conn(const redis_conn &) = delete;
    redis_conn &operator=(const redis_conn &) = delete;
    ~redis_conn() {
        if (fd_ >= 0) close(fd_);
    }
    bool connected() const { return fd_ >= 0; }

    // One command as its words; the reply, or type 0 when none came in time.
    resp cmd(const std::vector<std::string> &words) {
        if (fd_ < 0) return {};
        std::string s = "*" + std::to_string(words.size()) + "\r\n";
        for (auto &w : words) s += "$" + std::to_string(w.size()) + "\r\n" + w + "\r\n";
        size_t done = 0;
        while (done < s.size()) {
            ssize_t r = ::send(fd_, s.data() + done, s.size() - done, MSG_NOSIGNAL);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return broken();
            done += size_t(r);
        }
        end_ = clk::now() + bound_;
        resp r;
        if (!parse(r)) return broken();
        return r;
    }

    // The next reply of a connection that pushes them (MONITOR, SUBSCRIBE),
    // within bound; type 0 when none came.
    resp next(ms bound) {
        if (fd_ < 0) return {};
        end_ = clk::now() + bound;
        resp r;
        if (!parse(r)) return broken();
        return r;
    }

  private:
    int fd_ = -1;
    ms bound_;
    clk::time_point end_;
    std::string buf_;

    resp broken() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        return {};
    }

    // Read until the buffer holds n bytes, within the reply's bound.
    bool want(size_t n) {
        while (buf_.size() < n) {
            auto left = std::chrono::duration_cast<ms>(end_ - clk::now()).count();
            if (left <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            int r = poll(&p, 1, int(left));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            char b[16384];
            ssize_t k = read(fd_, b, sizeof b);
            if (k < 0 && errno == EINTR) continue;
            if (k <= 0) return false;
            buf_.append(b, size_t(k));
        }
        return true;
    }

    bool line(std::string &out) {
        size_t at;
        for (size_t n = 1;; n = buf_.size() + 1) {
            if ((at = buf_.find("\r\n")) != std::string::npos) break;
            if (!want(n)) return false;
        }
        out = buf_.substr(0, at);
        buf_.erase(0, at + 2);
        return true;
    }

    bool parse(resp &r) {
        std::string l;
        if (!line(l) || l.empty()) return false;
        r.type = l[0];
        std::string rest = l.substr(1);
        switch (r.type) {
        case '+':
        case '-':
            r.str = rest;
            return true;
        case ':':
            r.num = std::stoll(rest);
            return true;
        case '$': {
            long long n = std::stoll(rest);
            if (n < 0) {
                r.nil = true;
                return true;
            }
            if (!want(size_t(n) + 2)) return false;
            r.str = buf_.substr(0, size_t(n));
            buf_.erase(0, size_t(n) + 2);
            return true;
        }
        case '*': {
            long long n = std::stoll(rest);
            if (n < 0) {
                r.nil = true;
                return true;
            }
            r.items.resize(size_t(n));
            for (auto &i : r.items)
                if (!parse(i)) return false;
            return true;
        }
        default:
            return false;
        }
    }
};

class redis {
  public:
    // Start on a spare port; with a password, clients must AUTH with it.
    explicit redis(std::string password = "") : password_(std::move(password)) {
        char t[] = "/tmp/vx-redis.XXXXXX";
        if (!mkdtemp(t)) throw std::runtime_error("mkdtemp");
        dir_ = t;
        // The password goes into a file of its own, not on a command line.
        {
            std::ofstream f(dir_ / "redis.conf");
            if (!password_.empty()) f << "requirepass " << password_ << "\n";
        }
        // Another program may take the port between the look and the bind:
        // then try another one.
        for (int tries = 0; tries < 5; ++tries) {
            port = spare_tcp_port();
            if (start()) return;
        }
        ADD_FAILURE() << "redis-server did not start; its log:\n" << slurp(dir_ / "redis.log");
    }
    redis(const redis &) = delete;
    redis &operator=(const redis &) = delete;
    ~redis() {
        kill();
        if (::testing::Test::HasFailure())
            fprintf(stderr, "[e2e] redis scratch kept: %s\n", dir_.c_str());
        else
            fs::remove_all(dir_);
    }

    uint16_t port = 0;
    const fs::path &dir() const { return dir_; }
    fs::path socket_path() const { return dir_ / "redis.sock"; }
    pid_t pid() const { return pid_; }
    // How the servers name it: VXDIRSRV_REDIS and the console's WHERE.
    std::string where() const { return "127.0.0.1:" + std::to_string(port); }

    // Start it (again, empty) on its port and wait until it answers PING.
    bool start() {
        if (pid_ > 0) return true;
        std::string p = std::to_string(port), d = dir_.string(), conf = (dir_ / "redis.conf").string();
        std::string sock = socket_path().string(), log = (dir_ / "redis.log").string();
        std::vector<std::string> args{redis_server_bin, conf, "--port", p, "--bind", "127.0.0.1", "--save", "",
                                      "--appendonly", "no", "--dir", d, "--daemonize", "no",
                                      "--unixsocket", sock, "--unixsocketperm", "700", "--logfile", log};
        std::vector<char *> argv;
        for (auto &s : args) argv.push_back(s.data());
        argv.push_back(nullptr);
        pid_t c = fork();
        if (c < 0) return false;
        if (c == 0) {
            int nul = open("/dev/null", O_RDWR);
            dup2(nul, 0);
            dup2(nul, 1);
            execv(argv[0], argv.data());
            _exit(127);
        }
        pid_ = c;
        stopped_ = false;
        auto end = clk::now() + 10s;
        while (clk::now() < end) {
            if (!alive()) return false;
            if (ping()) return true;
            usleep(20000);
        }
        kill();
        return false;
    }

    // SIGSTOP: it holds every connection and answers nothing.
    void stop_signal() {
        if (pid_ > 0 && ::kill(pid_, SIGSTOP) == 0) stopped_ = true;
    }
    void resume() {
        if (pid_ > 0 && ::kill(pid_, SIGCONT) == 0) stopped_ = false;
    }

    // SIGKILL and reap: everything it held is gone.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int st = 0;
        waitpid(pid_, &st, 0);
        pid_ = -1;
        stopped_ = false;
    }

    bool alive() {
        if (pid_ <= 0) return false;
        int st = 0;
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        return true;
    }

    // A connection of the test's own, signed in when there is a password.
    std::unique_ptr<redis_conn> conn(ms bound = 2000ms) {
        auto c = std::make_unique<redis_conn>(port, bound);
        if (!password_.empty()) c->cmd({"AUTH", password_});
        return c;
    }

    // One command on a fresh connection.
    resp cmd(const std::vector<std::string> &words) { return conn()->cmd(words); }

    bool ping() {
        auto c = conn(500ms);
        auto r = c->cmd({"PING"});
        return r.type == '+' && r.str == "PONG";
    }

    // The size of a key of cluster name's, e.g. hlen("c1", "zones"); -1 when
    // it cannot be asked.
    long long hlen(const std::string &cluster, const std::string &key) {
        auto r = cmd({"HLEN", "vxdirsrv:{" + cluster + "}:" + key});
        return r.type == ':' ? r.num : -1;
    }
    // The field names of a hash of the cluster's, sorted.
    std::vector<std::string> hkeys(const std::string &cluster, const std::string &key) {
        auto r = cmd({"HKEYS", "vxdirsrv:{" + cluster + "}:" + key});
        std::vector<std::string> v;
        for (auto &i : r.items) v.push_back(i.str);
        std::sort(v.begin(), v.end());
        return v;
    }

  private:
    std::string password_;
    fs::path dir_;
    pid_t pid_ = -1;
    bool stopped_ = false;
};

} // namespace e2e
