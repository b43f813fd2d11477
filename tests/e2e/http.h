// A small HTTP/1.1 client for the end-to-end tests: one TCP connection from
// a chosen loopback source address, requests written by hand, answers read
// with a bound on time. Tools (promtool, chromium) run as child processes
// in a process group of their own, killed when their time is up.
#pragma once
#include <netinet/tcp.h>

#include "harness.h"

namespace e2e {

struct http_answer {
    int status = 0; // 0: no answer (closed or timed out)
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;
    bool closed = false; // the server closed the connection after it

    std::string header(const std::string &k) const {
        auto it = headers.find(k);
        return it == headers.end() ? "" : it->second;
    }
};

// A free TCP port on 127.0.0.1.
inline uint16_t spare_tcp_port() {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &n);
    close(s);
    return ntohs(a.sin_port);
}

class http_conn {
  public:
    // Connect from src to 127.0.0.1:port; connected() says whether it worked.
    http_conn(uint16_t port, const std::string &src = "127.0.0.1") {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = addr_of(src.c_str());
        if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        ok_ = connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }
    http_conn(const http_conn &) = delete;
    http_conn &operator=(const http_conn &) = delete;
    ~http_conn() {
        if (fd_ >= 0) close(fd_);
    }
    bool connected() const { return ok_; }

    bool send_raw(const std::string &s) {
        size_t done = 0;
        while (done < s.size()) {
            ssize_t r = ::send(fd_, s.data() + done, s.size() - done, MSG_NOSIGNAL);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            done += size_t(r);
        }
        return true;
    }

    // One request; extra holds further header lines, each ending in CR LF.
    http_answer request(const std::string &method, const std::string &path, const std::string &extra = "",
                        ms bound = 5000ms) {
        if (!send_raw(method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n")) return {};
        return read_answer(method == "HEAD", bound);
    }

    // Whether the server has closed the connection (end of stream or reset)
    // within the bound, with nothing sent first.
    bool closed_by_server(ms bound) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, int(bound.count())) <= 0) return false;
        char c;
        ssize_t r = recv(fd_, &c, 1, MSG_DONTWAIT);
        return r == 0 || (r < 0 && errno == ECONNRESET);
    }

    // Read one answer: status line, headers, then Content-Length bytes (none
    // for HEAD and 304) or up to the end of the stream.
    http_answer read_answer(bool head, ms bound = 5000ms) {
        http_answer a;
        auto end = clk::now() + bound;
        size_t hdr_end;
        while ((hdr_end = in_.find("\r\n\r\n")) == std::string::npos)
            if (!fill(end)) return a;
        std::istringstream hs(in_.substr(0, hdr_end));
        in_.erase(0, hdr_end + 4);
        std::string line;
        std::getline(hs, line);
        if (line.rfind("HTTP/1.", 0) != 0 || line.size() < 12) return a;
        a.status = std::stoi(line.substr(9, 3));
        while (std::getline(hs, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            size_t c = line.find(':');
            if (c == std::string::npos) continue;
            std::string k = line.substr(0, c), v = line.substr(c + 1);
            std::transform(k.begin(), k.end(), k.begin(), ::tolower);
            v.erase(0, v.find_first_not_of(' '));
            a.headers[k] = v;
        }
        bool no_body = head || a.status == 304 || a.status == 204;
        if (!no_body && a.headers.count("content-length")) {
            size_t n = std::stoul(a.headers["content-length"]);
            while (in_.size() < n)
                if (!fill(end)) break;
            a.body = in_.substr(0, n);
            in_.erase(0, std::min(n, in_.size()));
        } else if (!no_body) {
            while (fill(end)) {}
            a.body.swap(in_);
        }
        a.closed = a.header("connection") == "close";
        return a;
    }

  private:
    int fd_ = -1;
    bool ok_ = false;
    std::string in_;

    bool fill(clk::time_point end) {
        pollfd p{fd_, POLLIN, 0};
        auto left = std::chrono::duration_cast<ms>(end - clk::now()).count();
        if (left <= 0 || poll(&p, 1, int(left)) <= 0) return false;
        char b[65536];
        ssize_t r = recv(fd_, b, sizeof b, 0);
        if (r <= 0) return false;
        in_.append(b, size_t(r));
        return true;
    }
};

// One request on a fresh connection.
inline http_answer http_get(uint16_t port, const std::string &path, const std::string &extra = "",
                            const std::string &method = "GET") {
    http_conn c(port);
    if (!c.connected()) return {};
    return c.request(method, path, extra);
}

struct tool_result {
    int code = -1; // exit code; -1 when it could not run or was killed
    std::string out;
};

// Whether a program is on the PATH.
inline bool have_tool(const std::string &name) {
    const char *path = getenv("PATH");
    std::istringstream ps(path ? path : "/usr/bin:/bin");
    for (std::string d; std::getline(ps, d, ':');)
        if (!d.empty() && access((d + "/" + name).c_str(), X_OK) == 0) return true;
    return false;
}

// Run a tool with input on its stdin; its stdout back. The tool and
// everything it starts are killed once the bound passes.
inline tool_result run_tool(const std::vector<std::string> &args, const std::string &input = "", ms bound = 60000ms) {
    tool_result r;
    int pin[2], pout[2];
    if (pipe2(pin, O_CLOEXEC) || pipe2(pout, O_CLOEXEC)) return r;
    std::vector<char *> argv;
    std::vector<std::string> copy = args;
    for (auto &s : copy) argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_t p = fork();
    if (p == 0) {
        setpgid(0, 0);
        dup2(pin[0], 0);
        dup2(pout[1], 1);
        int dn = open("/dev/null", O_WRONLY);
        dup2(dn, 2);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(pin[0]);
    close(pout[1]);
    if (p < 0) {
        close(pin[1]);
        close(pout[0]);
        return r;
    }
    setpgid(p, p);
    signal(SIGPIPE, SIG_IGN);
    if (!input.empty() && write(pin[1], input.data(), input.size()) < 0) {}
    close(pin[1]);
    fcntl(pout[0], F_SETFL, O_NONBLOCK);
    auto end = clk::now() + bound;
    int st = 0;
    bool done = false;
    while (!done) {
        pollfd q{pout[0], POLLIN, 0};
        poll(&q, 1, 50);
        char b[65536];
        ssize_t n;
        while ((n = read(pout[0], b, sizeof b)) > 0) r.out.append(b, size_t(n));
        if (waitpid(p, &st, WNOHANG) == p) {
            done = true;
            while ((n = read(pout[0], b, sizeof b)) > 0) r.out.append(b, size_t(n));
            r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        } else if (clk::now() > end) {
            kill(-p, SIGKILL);
            waitpid(p, &st, 0);
            done = true;
        }
    }
    // Helpers the tool left behind in its group go too.
    kill(-p, SIGKILL);
    close(pout[0]);
    return r;
}

} // namespace e2e
