// In-process test support: a screen that records, a datagram layer that
// captures, a settable clock and a fresh scratch directory per test.
#pragma once
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "server/index.h"
#include "server/limits.h"
#include "server/public.h"
#include "server/server.h"
#include "server/trace.h"
#include "shell/clock.h"
#include "shell/console.h"
#include "shell/net.h"
#include "shell/screen.h"
#include "shell/win.h"

using bytes = std::vector<uint8_t>;

// An IPv4 socket address from dotted text and a port.
inline ip_ host(const char *addr, uint16_t port = 40000) {
    ip_ a;
    a.sin.sin_family = AF_INET;
    a.sin.sin_port = htons(port);
    inet_pton(AF_INET, addr, &a.sin.sin_addr);
    return a;
}

inline std::string dotted_of(const ip_ &a) { return dotted(a.sin.sin_addr.s_addr); }

// Records console lines and boxes; boxes count as acknowledged at once
// unless hold_boxes is set, in which case they wait for ack_box().
struct test_screen final : screen {
    std::vector<std::string> lines, boxes;
    bool visible = false;
    std::string title_text;
    int hold_boxes = 0; // boxes still to keep open
    std::vector<bool> waiting;

    void line(const char *s) override { lines.emplace_back(s); }
    void title(const char *s) override { title_text = s; }
    void show(bool v) override { visible = v; }
    bool box_open(const char *text) override {
        boxes.emplace_back(text);
        if (hold_boxes > 0) {
            --hold_boxes;
            waiting.push_back(true);
            return true;
        }
        return false;
    }
    bool box_waiting() const override { return !waiting.empty() && waiting.back(); }
    void box_close() override { waiting.pop_back(); }
    void ack_box() {
        if (!waiting.empty()) waiting.back() = false;
    }
};

// Datagrams to be received are queued per socket; sends are captured.
struct fake_net final : netio {
    struct dgram {
        int s;
        bytes data;
        ip_ peer;
    };
    std::deque<dgram> in;
    std::vector<dgram> out;

    int recv(int s, uint8_t *buf, int n, ip_ &from, net_err &err) override {
        for (auto it = in.begin(); it != in.end(); ++it) {
            if (it->s != s) continue;
            dgram d = std::move(*it);
            in.erase(it);
            from = d.peer;
            size_t k = std::min(d.data.size(), size_t(n));
            if (k) memcpy(buf, d.data.data(), k); // an empty vector has no data pointer
            if (d.data.size() > size_t(n)) {
                err = NET_MSGSIZE;
                return -1;
            }
            err = NET_OK;
            return int(k);
        }
        err = NET_WOULDBLOCK;
        return -1;
    }
    void send(int s, const uint8_t *buf, int n, const ip_ &to) override { out.push_back({s, bytes(buf, buf + n), to}); }
    bool peek(int s, ip_ &from) override {
        for (auto &d : in)
            if (d.s == s) {
                from = d.peer;
                return true;
            }
        return false;
    }
    void skip(int s) override {
        for (auto it = in.begin(); it != in.end(); ++it)
            if (it->s == s) {
                in.erase(it);
                return;
            }
    }
};

inline time_t test_now = 1'000'000'000;
inline time_t test_clock() { return test_now; }

// Fresh tables, console, trace log, loop and a scratch directory as the
// current directory and TMP.
class server_test : public ::testing::Test {
  protected:
    test_screen screen_;
    fake_net net;
    std::filesystem::path dir, olddir;

    void SetUp() override {
        olddir = std::filesystem::current_path();
        char t[] = "/tmp/vxtest.XXXXXX";
        dir = mkdtemp(t);
        std::filesystem::current_path(dir);
        setenv("TMP", dir.c_str(), 1);
        tables_reset();
        zonefile_names_reset();
        limits_reset();
        public_reset();
        console_reset();
        trace_reset();
        loop_reset();
        io = &net;
        scr = &screen_;
        clock_source = test_clock;
        test_now = 1'000'000'000;
        command = "";
        sock.s = 10;
        serv.s = 11;
        vork.s = 12;
        evilip = myip = htonl(INADDR_LOOPBACK);
    }
    void TearDown() override {
        server_quit();
        public_reset();
        tables_reset();
        console_reset();
        trace_reset();
        loop_reset();
        scr = nullptr;
        io = real_io();
        std::filesystem::current_path(olddir);
        std::filesystem::remove_all(dir);
    }

    // Deliver one datagram on a port through the dispatch.
    void on_client(const bytes &d, const ip_ &from) {
        net.in.push_back({sock.s, d, from});
        beav(WM_SOCK(0), uint16_t(sock.s), FD_READ);
    }
    void on_zone(const bytes &d, const ip_ &from) {
        net.in.push_back({serv.s, d, from});
        beav(WM_SOCK(1), uint16_t(serv.s), FD_READ);
    }
    void on_control(const bytes &d, const ip_ &from) {
        net.in.push_back({vork.s, d, from});
        beav(WM_SOCK(2), uint16_t(vork.s), FD_READ);
    }

    // A zone post: port at 4, players at 6, version at 10, name at 14,
    // password at 46, description at 94.
    static bytes post(const std::string &name, const std::string &pw, int16_t qels = 0, const std::string &desc = "",
                      uint16_t port = 0x1234, int32_t ver = 7) {
        bytes b(94 + desc.size() + 1, 0);
        put16(b, 4, port);
        put16(b, 6, uint16_t(qels));
        put32(b, 10, uint32_t(ver));
        memcpy(&b[14], name.data(), std::min<size_t>(name.size(), 32));
        memcpy(&b[46], pw.data(), std::min<size_t>(pw.size(), 32));
        memcpy(&b[94], desc.data(), desc.size());
        return b;
    }
    void post_zone(const std::string &name, const std::string &pw, int16_t qels = 0, const std::string &desc = "",
                   const ip_ &from = host("10.0.0.1")) {
        on_zone(post(name, pw, qels, desc), from);
    }

    // Type a line into the input line and press Enter.
    void type(const std::string &line) {
        for (unsigned char c : line) key_char(c);
        key_char(13);
    }

    // Console lines added since the mark.
    size_t mark() const { return screen_.lines.size(); }
    std::vector<std::string> lines_since(size_t m) const {
        return {screen_.lines.begin() + long(m), screen_.lines.end()};
    }

    // Trace log lines (after starting it with startlog()).
    static std::vector<std::string> trace_lines();
};

// The whole file as text; "<missing>" when it does not exist.
inline std::string slurp(const char *path) {
    FILE *f = fopen(path, "rb");
    if (!f) return "<missing>";
    std::string all;
    char b[4096];
    size_t n;
    while ((n = fread(b, 1, sizeof b, f)) > 0) all.append(b, n);
    fclose(f);
    return all;
}

// Lines of a CR LF text file.
inline std::vector<std::string> crlf_lines(const std::string &path) {
    std::vector<std::string> v;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return v;
    std::string all;
    char b[4096];
    size_t n;
    while ((n = fread(b, 1, sizeof b, f)) > 0) all.append(b, n);
    fclose(f);
    size_t at = 0;
    for (size_t p; (p = all.find("\r\n", at)) != std::string::npos; at = p + 2) v.push_back(all.substr(at, p - at));
    if (at < all.size()) v.push_back(all.substr(at) + "<no CR LF>");
    return v;
}

inline std::vector<std::string> server_test::trace_lines() { return crlf_lines("prolog.txt"); }

// A zone post whose name may run past its 32-byte area, as a zone server
// can send it: the name then covers the password area (so the password read
// at 46 is the name's tail) and, past 80 characters, the description too.
inline bytes long_post(const std::string &name, const std::string &pw, int16_t qels = 0,
                       const std::string &desc = "", uint16_t port = 0x1234, int32_t ver = 7) {
    bytes b(std::max(94 + desc.size() + 1, 14 + name.size() + 1), 0);
    put16(b, 4, port);
    put16(b, 6, uint16_t(qels));
    put32(b, 10, uint32_t(ver));
    memcpy(&b[94], desc.data(), desc.size());
    memcpy(&b[46], pw.data(), std::min<size_t>(pw.size(), 32));
    memcpy(&b[14], name.data(), name.size());
    b[14 + name.size()] = 0;
    return b;
}

// Client datagrams; byte 0 is a tag the server carries back.
namespace client {
// xx 01 a b c d
inline bytes echo(uint8_t tag = 0x5A, uint32_t payload = 0x0D0C0B0A) {
    bytes b{tag, 1, 0, 0, 0, 0};
    put32(b, 2, payload);
    return b;
}
// xx 03 21 22 23 24 25 p p p p: bytes 2-6 are echoed, 7-10 the fewest players.
inline bytes list(int32_t players = 0, uint8_t tag = 0x5A) {
    bytes b{tag, 3, 0x21, 0x22, 0x23, 0x24, 0x25, 0, 0, 0, 0};
    put32(b, 7, uint32_t(players));
    return b;
}
// xx 04 n n
inline bytes ack(int n, uint8_t tag = 0x5A) {
    bytes b{tag, 4, 0, 0};
    put16(b, 2, uint16_t(int16_t(n)));
    return b;
}
// xx 07
inline bytes bye(uint8_t tag = 0x5A) { return {tag, 7}; }
} // namespace client

// A whole file's bytes (empty when it cannot be read), and a file made of bytes.
inline bytes file_bytes(const std::filesystem::path &p) {
    bytes v;
    FILE *f = fopen(p.c_str(), "rb");
    if (!f) return v;
    uint8_t b[4096];
    size_t n;
    while ((n = fread(b, 1, sizeof b, f)) > 0) v.insert(v.end(), b, b + n);
    fclose(f);
    return v;
}
inline void put_file(const std::filesystem::path &p, const bytes &b) {
    FILE *f = fopen(p.c_str(), "wb");
    ASSERT_NE(f, nullptr) << p;
    if (!b.empty()) fwrite(b.data(), 1, b.size(), f);
    fclose(f);
}

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>

// Lowers one resource limit for its lifetime, so that making or writing a
// file fails even for root, whom permissions do not stop: RLIMIT_NOFILE at
// the lowest free descriptor refuses every open, RLIMIT_FSIZE 0 every write
// to a regular file (its signal is ignored meanwhile).
class limit_guard {
  public:
    using resource = decltype(RLIMIT_NOFILE);
    explicit limit_guard(resource what) : what_(what) {
        getrlimit(what_, &old_);
        rlimit r = old_;
        if (what_ == RLIMIT_NOFILE) {
            int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            ::close(probe);
            r.rlim_cur = rlim_t(probe);
        } else {
            oldsig_ = signal(SIGXFSZ, SIG_IGN);
            r.rlim_cur = 0;
        }
        setrlimit(what_, &r);
    }
    ~limit_guard() {
        setrlimit(what_, &old_);
        if (what_ != RLIMIT_NOFILE) signal(SIGXFSZ, oldsig_);
    }
    limit_guard(const limit_guard &) = delete;
    limit_guard &operator=(const limit_guard &) = delete;

  private:
    resource what_;
    rlimit old_{};
    void (*oldsig_)(int) = SIG_DFL;
};
