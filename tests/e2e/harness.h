// End-to-end harness: the real vxdirsrv in plain mode as a child process on
// spare loopback ports, and UDP peers (zone servers, game clients) bound to
// chosen 127.0.0.x source addresses.
//
// Every wait is bounded; every child is stopped and reaped by its owner's
// destructor, also when a test fails half-way.
#pragma once
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <poll.h>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#ifndef VXDIRSRV_BIN
#error "VXDIRSRV_BIN must name the binary under test"
#endif

extern char **environ;

// Tests name only the fields they set (`{.letters = "v"}`); the others keep
// their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace e2e {

using bytes = std::vector<uint8_t>;
using ms = std::chrono::milliseconds;
using clk = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace fs = std::filesystem;

inline bytes to_bytes(std::string_view s) { return bytes(s.begin(), s.end()); }
inline std::string to_string(const bytes &b) { return std::string(b.begin(), b.end()); }

inline uint16_t get16(const bytes &b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }
inline uint32_t get32(const bytes &b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
inline void put16(bytes &b, size_t at, uint16_t v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}
inline void put32(bytes &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// Whole file as bytes; empty when it cannot be read.
inline std::string slurp(const fs::path &p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// A CR LF text as its lines; a last line without CR LF is marked.
inline std::vector<std::string> crlf_split(const std::string &all) {
    std::vector<std::string> v;
    size_t at = 0;
    for (size_t p; (p = all.find("\r\n", at)) != std::string::npos; at = p + 2) v.push_back(all.substr(at, p - at));
    if (at < all.size()) v.push_back(all.substr(at) + "<no CR LF>");
    return v;
}

inline in_addr_t addr_of(const char *dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

// A client host not used before in this test program (127.0.2.1 to
// 127.0.2.254, then round again). A known host is answered at the port it
// first spoke from, so every fresh socket that asks for a list needs a
// fresh address.
inline std::string fresh_host() {
    static int n = 0;
    n = n % 254 + 1;
    return "127.0.2." + std::to_string(n);
}

// Poll until pred holds or the bound passes; true when it held.
template <class F> bool eventually(F pred, ms bound = 3000ms, ms step = 10ms) {
    auto end = clk::now() + bound;
    for (;;) {
        if (pred()) return true;
        if (clk::now() >= end) return false;
        usleep(useconds_t(step.count() * 1000));
    }
}

// ---------------------------------------------------------------------------
// A UDP peer on a chosen loopback source address and an ephemeral port.
class udp {
  public:
    explicit udp(const std::string &src = "127.0.0.1") : src_(src) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("socket: " + std::string(strerror(errno)));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = addr_of(src.c_str());
        if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            int e = errno;
            close(fd_);
            throw std::runtime_error("bind " + src + ": " + strerror(e));
        }
        // Full zone lists arrive as bursts of chunks: room for all of them.
        int big = 1 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    }
    udp(const udp &) = delete;
    udp &operator=(const udp &) = delete;
    ~udp() {
        if (fd_ >= 0) close(fd_);
    }

    const std::string &source() const { return src_; }
    uint16_t local_port() const {
        sockaddr_in a{};
        socklen_t n = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &n);
        return ntohs(a.sin_port);
    }

    // One datagram to 127.0.0.1:port.
    void send(uint16_t port, const bytes &d) const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0)
            ADD_FAILURE() << "sendto " << port << ": " << strerror(errno);
        if (std::find(peers_.begin(), peers_.end(), port) == peers_.end()) peers_.push_back(port);
    }

    // The next datagram within the bound from a port this socket has sent
    // to, with its sender. Tests run side by side: a local port closed by one
    // test and handed to another may still get datagrams that some other
    // server addresses to its first owner; those are not answers and are
    // passed over.
    std::optional<bytes> recv(ms bound = 2000ms, sockaddr_in *from = nullptr) const {
        pollfd p{fd_, POLLIN, 0};
        auto end = clk::now() + bound;
        for (;;) {
            auto left = std::chrono::duration_cast<ms>(end - clk::now()).count();
            if (left < 0) left = 0;
            int r = poll(&p, 1, int(left));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return std::nullopt;
            bytes b(2048);
            sockaddr_in a{};
            socklen_t n = sizeof a;
            ssize_t k = recvfrom(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr *>(&a), &n);
            if (k < 0) return std::nullopt;
            if (a.sin_addr.s_addr != htonl(INADDR_LOOPBACK) ||
                std::find(peers_.begin(), peers_.end(), ntohs(a.sin_port)) == peers_.end())
                continue;
            b.resize(size_t(k));
            if (from) *from = a;
            return b;
        }
    }

    // Whether nothing arrives within the bound.
    bool quiet(ms bound = 300ms) const { return !recv(bound).has_value(); }

  private:
    std::string src_;
    int fd_ = -1;
    mutable std::vector<uint16_t> peers_; // ports sent to
};

// ---------------------------------------------------------------------------
// Datagrams of the zone port and the client port.

// A zone post: port at 4, players at 6, version at 10, name at 14, password
// at 46, description at 94. The texts are laid down description first and
// name last, so a name longer than its 32-byte field runs on over the others
// as a real oversized post does.
struct zone_post {
    std::string name;
    std::string password;
    std::string desc;
    uint16_t port = 0x4d2e; // two raw bytes, echoed as they are in the list
    int16_t players = 0;
    int32_t ver = 100;

    bytes build() const {
        size_t n = 94;
        if (!desc.empty()) n = std::max(n, 94 + desc.size() + 1);
        n = std::max(n, 46 + password.size() + 1);
        n = std::max(n, 14 + name.size() + 1);
        bytes b(n, 0);
        put16(b, 4, port);
        put16(b, 6, uint16_t(players));
        put32(b, 10, uint32_t(ver));
        memcpy(&b[94], desc.data(), desc.size());
        memcpy(&b[46], password.data(), password.size());
        b[46 + password.size()] = 0;
        memcpy(&b[14], name.data(), name.size());
        b[14 + name.size()] = 0;
        return b;
    }
};

// Client datagrams; byte 0 is a tag the server copies into its answers.
constexpr uint8_t tag = 0x5a;
// echo: xx 01 a b c d
inline bytes echo_request() { return {tag, 1, 0xde, 0xad, 0xbe, 0xef}; }
// list: xx 03 . . . . . p p p p
inline bytes list_request(int32_t players) {
    bytes b{tag, 3, 0x11, 0x12, 0x13, 0x14, 0x15, 0, 0, 0, 0};
    put32(b, 7, uint32_t(players));
    return b;
}
// ack: xx 04 n n
inline bytes ack(int n) {
    bytes b{tag, 4, 0, 0};
    put16(b, 2, uint16_t(n));
    return b;
}
// disconnect: xx 07
inline bytes disconnect() { return {tag, 7}; }

// One data chunk: xx 03 n(4) 00 0A len(4) data.
struct chunk {
    uint32_t n = 0;
    uint32_t len = 0;
    bytes data;
};
inline std::optional<chunk> as_chunk(const bytes &d) {
    if (d.size() < 12 || d[1] != 3 || d[6] != 0 || d[7] != 0x0a) return std::nullopt;
    return chunk{get32(d, 2), get32(d, 8), bytes(d.begin() + 12, d.end())};
}

// One entry of the zone-list file.
struct list_entry {
    uint32_t ip = 0; // network order
    uint16_t port = 0;
    uint16_t qels = 0;
    uint16_t one = 0;
    int32_t ver = 0;
    bytes name_field; // all 64 bytes
    std::string name; // up to the first zero
    std::string desc;
};

// The zone-list file: 01, then ip(4) port(2) qels(2) 01 00 ver(4) name(64) desc 00 ...
// Returns nullopt when the bytes do not parse whole.
inline std::optional<std::vector<list_entry>> parse_list(const bytes &f) {
    if (f.empty() || f[0] != 1) return std::nullopt;
    std::vector<list_entry> v;
    size_t at = 1;
    while (at < f.size()) {
        if (f.size() - at < 79) return std::nullopt;
        list_entry e;
        memcpy(&e.ip, &f[at], 4);
        e.port = get16(f, at + 4);
        e.qels = get16(f, at + 6);
        e.one = get16(f, at + 8);
        e.ver = int32_t(get32(f, at + 10));
        e.name_field.assign(f.begin() + long(at + 14), f.begin() + long(at + 78));
        e.name = std::string(reinterpret_cast<const char *>(e.name_field.data()), strnlen(reinterpret_cast<const char *>(e.name_field.data()), 64));
        size_t d = at + 78, z = d;
        while (z < f.size() && f[z] != 0) ++z;
        if (z == f.size()) return std::nullopt;
        e.desc.assign(f.begin() + long(d), f.begin() + long(z));
        v.push_back(std::move(e));
        at = z + 1;
    }
    return v;
}

// How a test client acknowledges chunks.
struct fetch_opts {
    std::set<uint32_t> drop_first_ack; // chunks whose first arrival is not acknowledged
    bool list_again_at_chunk = false;  // send a second list request once this chunk arrived
    uint32_t list_again_chunk = 0;
    int32_t list_again_players = 0;
    ms bound = 20000ms; // the whole transfer
};

// The outcome of one list transfer as the client saw it.
struct fetched {
    bytes reply;                    // the 10-byte list reply
    std::vector<bytes> extra_replies; // further list replies (a second request)
    bytes file;                     // the reassembled zone-list file
    uint32_t chunks = 0;            // chunk count len/480 + 1
    int datagrams = 0;              // data chunks received, repeats included
    bool complete = false;
    std::string error; // the first protocol fault seen, if any
};

// Ask for the zone list with the given minimum player count and take it
// whole, acknowledging as opts says. When the server falls silent with
// chunks still unacknowledged, acknowledge chunk 0 again: any
// acknowledgement releases the lowest missing chunk.
inline fetched fetch_list(const udp &c, uint16_t port, int32_t players, const fetch_opts &o = {}) {
    fetched r;
    c.send(port, list_request(players));
    auto end = clk::now() + o.bound;
    std::map<uint32_t, bytes> got;
    std::set<uint32_t> acked, dropped;
    bool len_known = false, asked_again = false;
    uint32_t len = 0;
    int idle = 0;
    auto fail = [&](const std::string &why) {
        if (r.error.empty()) r.error = why;
    };
    while (clk::now() < end && r.error.empty()) {
        auto d = c.recv(400ms);
        if (!d) {
            // Nothing on the way: every chunk and acknowledgement in flight is lost.
            if (++idle > 10) {
                fail("the server stopped sending");
                break;
            }
            // Repeat an acknowledgement already given (or one that names no
            // chunk), never the first one of a chunk held back on purpose.
            c.send(port, ack(acked.empty() ? -1 : int(*acked.begin())));
            continue;
        }
        idle = 0;
        if (d->size() >= 2 && (*d)[1] == 4) {
            if (d->size() != 10) fail("list reply of " + std::to_string(d->size()) + " bytes");
            (r.reply.empty() ? r.reply : r.extra_replies.emplace_back()) = *d;
            continue;
        }
        auto k = as_chunk(*d);
        if (!k) {
            fail("not a data chunk");
            break;
        }
        ++r.datagrams;
        if ((*d)[0] != tag) fail("chunk without the tag of the datagram it answers");
        if (!len_known) {
            len = k->len;
            len_known = true;
            r.chunks = len / 480 + 1;
        } else if (k->len != len) {
            fail("chunk with another file length");
        }
        if (k->n >= r.chunks) {
            fail("chunk number " + std::to_string(k->n) + " outside 0.." + std::to_string(r.chunks - 1));
            break;
        }
        size_t want = std::min<size_t>(480, len - size_t(k->n) * 480);
        if (k->data.size() != want)
            fail("chunk " + std::to_string(k->n) + " of " + std::to_string(k->data.size()) + " bytes, not " + std::to_string(want));
        auto [it, fresh] = got.emplace(k->n, k->data);
        if (!fresh && it->second != k->data) fail("chunk " + std::to_string(k->n) + " changed on repeat");
        if (o.list_again_at_chunk && !asked_again && k->n == o.list_again_chunk) {
            asked_again = true;
            c.send(port, list_request(o.list_again_players));
        }
        if (o.drop_first_ack.count(k->n) && !dropped.count(k->n)) {
            dropped.insert(k->n);
            continue;
        }
        c.send(port, ack(int(k->n)));
        acked.insert(k->n);
        if (acked.size() == r.chunks) {
            r.complete = true;
            break;
        }
    }
    if (r.complete) {
        for (auto &[n, data] : got) r.file.insert(r.file.end(), data.begin(), data.end());
        if (r.file.size() != len) fail("file of " + std::to_string(r.file.size()) + " bytes, chunks said " + std::to_string(len));
    } else {
        fail("transfer not complete");
    }
    return r;
}

// ---------------------------------------------------------------------------
// The binary under test.

struct ports {
    uint16_t client = 0, zone = 0, control = 0;
};

// Whether a UDP port is free on every local address.
inline bool udp_port_free(uint16_t port) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    bool ok = bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// Three free ports in a row from a random base, below the kernel's range
// of ephemeral ports (32768 up), from which the sockets of tests running
// beside this one take theirs.
inline ports spare_ports() {
    static std::mt19937 rng{std::random_device{}()};
    std::uniform_int_distribution<int> base(20000, 32000);
    for (int tries = 0; tries < 200; ++tries) {
        uint16_t b = uint16_t(base(rng));
        if (udp_port_free(b) && udp_port_free(uint16_t(b + 1)) && udp_port_free(uint16_t(b + 2)))
            return {b, uint16_t(b + 1), uint16_t(b + 2)};
    }
    throw std::runtime_error("no three spare UDP ports");
}

struct options {
    std::string letters;                          // the command line, as one word
    std::vector<std::string> words;               // or as these words
    std::map<std::string, std::string> files;     // written into the scratch directory first
    std::map<std::string, std::string> env;       // extra environment
    std::optional<ports> fixed;                   // otherwise spare ones
    bool wait_ready = true;                       // wait for the version reply before returning
};

// The process's CPU time, user and system, in clock ticks; -1 when unknown.
inline long cpu_ticks(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto p = s.rfind(')');
    if (p == std::string::npos) return -1;
    // After the name: state (field 3) ... utime (14), stime (15).
    std::istringstream in(s.substr(p + 1));
    std::string w;
    long total = 0;
    for (int field = 3; in >> w; ++field) {
        if (field == 14) total = std::stol(w);
        if (field == 15) return total + std::stol(w);
    }
    return -1;
}

class server {
  public:
    explicit server(options o = {}) : opt_(std::move(o)) {
        // Typing into a server that has ended must fail the test, not kill it.
        signal(SIGPIPE, SIG_IGN);
        char t[] = "/tmp/vx-e2e.XXXXXX";
        if (!mkdtemp(t)) throw std::runtime_error("mkdtemp");
        dir_ = t;
        for (int tries = 0;; ++tries) {
            fill_dir();
            port = opt_.fixed ? *opt_.fixed : spare_ports();
            spawn();
            if (!opt_.wait_ready) break;
            bool up = ready();
            // Another process can take a spare port between the look and
            // the server's bind: it starts again, afresh, on others.
            if (up && !opt_.fixed && tries < 5 && port_taken()) {
                start_over();
                continue;
            }
            if (!up) ADD_FAILURE() << "the server did not answer on its control port " << port.control;
            break;
        }
    }
    server(const server &) = delete;
    server &operator=(const server &) = delete;
    ~server() {
        if (pid_ > 0) stop();
        for (int f : {in_, out_, err_})
            if (f >= 0) close(f);
        if (::testing::Test::HasFailure())
            fprintf(stderr, "[e2e] scratch kept: %s\nstdout:\n%s\nstderr:\n%s\n", dir_.c_str(), out_raw_.c_str(), err_raw_.c_str());
        else
            fs::remove_all(dir_);
    }

    ports port;
    const fs::path &dir() const { return dir_; }
    fs::path tmp() const { return dir_ / "tmp"; }
    pid_t pid() const { return pid_; }

    // --- console output (stdout) and boxes (stderr) ---

    // Read whatever the child has written, waiting up to the bound for the first bytes.
    void pump(ms bound = 0ms) {
        std::vector<pollfd> p;
        if (out_ >= 0) p.push_back({out_, POLLIN, 0});
        if (err_ >= 0) p.push_back({err_, POLLIN, 0});
        if (p.empty()) return;
        int r = poll(p.data(), p.size(), int(bound.count()));
        if (r <= 0) return;
        drain(out_, out_raw_, true);
        drain(err_, err_raw_, false);
    }

    // Complete stdout lines so far.
    const std::vector<std::string> &lines() {
        pump();
        return lines_;
    }
    const std::string &out_raw() {
        pump();
        return out_raw_;
    }
    const std::string &err_raw() {
        pump();
        return err_raw_;
    }

    // The read position: waits look at lines from here on.
    size_t mark() {
        pump();
        cursor_ = lines_.size();
        return cursor_;
    }
    size_t cursor() const { return cursor_; }

    // The first line at or after the read position that begins with text;
    // the read position moves past it.
    std::optional<std::string> wait_line(std::string_view text, ms bound = 3000ms) {
        auto end = clk::now() + bound;
        for (;;) {
            pump();
            for (size_t i = cursor_; i < lines_.size(); ++i) {
                if (lines_[i].compare(0, text.size(), text) == 0) {
                    cursor_ = i + 1;
                    return lines_[i];
                }
            }
            auto left = std::chrono::duration_cast<ms>(end - clk::now());
            if (left <= 0ms) return std::nullopt;
            pump(std::min(left, 100ms));
        }
    }

    // The line at the read position; the read position moves on.
    std::optional<std::string> next_line(ms bound = 3000ms) {
        auto end = clk::now() + bound;
        for (;;) {
            pump();
            if (cursor_ < lines_.size()) return lines_[cursor_++];
            auto left = std::chrono::duration_cast<ms>(end - clk::now());
            if (left <= 0ms) return std::nullopt;
            pump(std::min(left, 100ms));
        }
    }

    // A label line followed by the lines given, e.g. {"ZONE POSTED:", "Alpha"}.
    ::testing::AssertionResult expect_lines(const std::vector<std::string> &seq, ms bound = 3000ms) {
        if (seq.empty()) return ::testing::AssertionSuccess();
        if (!wait_line(seq[0], bound)) return ::testing::AssertionFailure() << "no console line \"" << seq[0] << "\"";
        for (size_t i = 1; i < seq.size(); ++i) {
            auto l = next_line(bound);
            if (!l) return ::testing::AssertionFailure() << "nothing after \"" << seq[i - 1] << "\"";
            if (*l != seq[i])
                return ::testing::AssertionFailure() << "after \"" << seq[i - 1] << "\": \"" << *l << "\", not \"" << seq[i] << "\"";
        }
        return ::testing::AssertionSuccess();
    }

    // Whether a line beginning with text has appeared since the mark m.
    bool has_line_since(size_t m, std::string_view text) {
        pump();
        for (size_t i = m; i < lines_.size(); ++i)
            if (lines_[i].compare(0, text.size(), text) == 0) return true;
        return false;
    }

    bool wait_err(std::string_view text, ms bound = 3000ms) {
        return eventually([&] { return err_raw().find(text) != std::string::npos; }, bound);
    }

    // --- input ---

    // Type a line into the input line and press Enter.
    void type(const std::string &line) {
        std::string s = line + "\n";
        size_t done = 0;
        while (done < s.size()) {
            ssize_t r = write(in_, s.data() + done, s.size() - done);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                ADD_FAILURE() << "cannot type: " << strerror(errno);
                return;
            }
            done += size_t(r);
        }
    }

    // A control-port datagram from a fresh peer; the answer, if one comes.
    std::optional<bytes> control(const bytes &d, ms bound = 1000ms, const std::string &src = "127.0.0.1") {
        udp c(src);
        c.send(port.control, d);
        return c.recv(bound);
    }

    // Wait until the server answers the version query (start-up is over).
    bool ready(ms bound = 5000ms) {
        udp c;
        auto end = clk::now() + bound;
        while (clk::now() < end) {
            if (!running()) return false;
            c.send(port.control, to_bytes(","));
            if (auto r = c.recv(100ms)) return to_string(*r) == std::string("VORK 1.08\0", 10);
        }
        return false;
    }

    // A round trip through the loop: once the version reply is here, every
    // typed line and every control datagram sent before has been handled,
    // and their console lines are on the pipe.
    bool sync() {
        auto r = control(to_bytes(","), 2000ms);
        pump(20ms);
        return r && r->size() == 10;
    }

    // Zone-list files in TMP.
    std::vector<std::string> temp_files() const {
        std::vector<std::string> v;
        std::error_code ec;
        for (auto &e : fs::directory_iterator(tmp(), ec)) {
            std::string n = e.path().filename().string();
            if (n.rfind("ds", 0) == 0 && n.size() > 6 && n.compare(n.size() - 4, 4, ".$$$") == 0) v.push_back(n);
        }
        std::sort(v.begin(), v.end());
        return v;
    }

    std::string file(const std::string &name) const { return slurp(dir_ / name); }
    bool has_file(const std::string &name) const { return fs::exists(dir_ / name); }

    // --- process ---

    bool running() {
        if (pid_ <= 0) return false;
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            reaped(st);
            return false;
        }
        return true;
    }

    // Stop with SIGTERM, reap, and give the exit code (128 + signal when
    // killed). After the bound the child is killed.
    int stop(ms bound = 5000ms) {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            auto end = clk::now() + bound;
            while (running() && clk::now() < end) pump(20ms);
            if (pid_ > 0) {
                ADD_FAILURE() << "the server did not stop on SIGTERM; killed";
                kill(pid_, SIGKILL);
                int st = 0;
                waitpid(pid_, &st, 0);
                reaped(st);
            }
        }
        // Everything it wrote before ending.
        for (int i = 0; i < 50 && (out_ >= 0 || err_ >= 0); ++i) pump(20ms);
        return status_;
    }

  private:
    options opt_;
    fs::path dir_;
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    int status_ = -1;
    std::string out_raw_, err_raw_, partial_;
    std::vector<std::string> lines_;
    size_t cursor_ = 0;

    // The scratch directory as the options make it: tmp/ and their files.
    void fill_dir() {
        fs::create_directory(tmp());
        for (auto &[name, content] : opt_.files) {
            std::ofstream f(dir_ / name, std::ios::binary);
            f << content;
        }
    }

    // Whether the server said at start that it could not bind one of its ports.
    bool port_taken() {
        pump();
        for (auto &l : lines_)
            if (l.rfind("UDP port ", 0) == 0 && l.find(" not open: ") != std::string::npos) return true;
        return false;
    }

    // Stop the server and forget it: its output, its exit, its directory's contents.
    void start_over() {
        stop();
        for (int *f : {&in_, &out_, &err_})
            if (*f >= 0) {
                close(*f);
                *f = -1;
            }
        out_raw_.clear();
        err_raw_.clear();
        partial_.clear();
        lines_.clear();
        cursor_ = 0;
        status_ = -1;
        std::error_code ec;
        for (auto &e : fs::directory_iterator(dir_, ec)) fs::remove_all(e.path(), ec);
    }

    void reaped(int st) {
        pid_ = -1;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
    }

    void drain(int &fd, std::string &raw, bool split) {
        if (fd < 0) return;
        char b[8192];
        for (;;) {
            ssize_t r = read(fd, b, sizeof b);
            if (r > 0) {
                raw.append(b, size_t(r));
                if (split) {
                    partial_.append(b, size_t(r));
                    for (size_t p; (p = partial_.find('\n')) != std::string::npos;) {
                        lines_.push_back(partial_.substr(0, p));
                        partial_.erase(0, p + 1);
                    }
                }
                continue;
            }
            if (r < 0 && errno == EINTR) continue;
            if (r == 0) {
                close(fd);
                fd = -1;
            }
            return;
        }
    }

    void spawn() {
        int pin[2], pout[2], perr[2];
        if (pipe2(pin, O_CLOEXEC) || pipe2(pout, O_CLOEXEC) || pipe2(perr, O_CLOEXEC)) throw std::runtime_error("pipe");

        // The environment: the caller's, without anything that would steer
        // the binary or the clock, plus the run's own.
        std::map<std::string, std::string> env;
        for (char **e = environ; *e; ++e) {
            std::string s = *e;
            size_t eq = s.find('=');
            if (eq == std::string::npos) continue;
            std::string k = s.substr(0, eq);
            if (k.rfind("VXDIRSRV", 0) == 0 || k.rfind("FAKETIME", 0) == 0 || k == "LD_PRELOAD" || k == "TMP") continue;
            // A test run under a service manager must not talk to it.
            if (k == "NOTIFY_SOCKET" || k.rfind("WATCHDOG_", 0) == 0) continue;
            env[k] = s.substr(eq + 1);
        }
        env["VXDIRSRV_UI"] = "plain";
        env["VXDIRSRV_PORTS"] = std::to_string(port.client) + "," + std::to_string(port.zone) + "," + std::to_string(port.control);
        env["TMP"] = tmp().string();
        for (auto &[k, v] : opt_.env) env[k] = v;
        std::vector<std::string> envs;
        for (auto &[k, v] : env) envs.push_back(k + "=" + v);
        std::vector<char *> envp;
        for (auto &s : envs) envp.push_back(s.data());
        envp.push_back(nullptr);

        std::string bin = VXDIRSRV_BIN;
        std::vector<std::string> args{bin};
        if (!opt_.letters.empty()) args.push_back(opt_.letters);
        args.insert(args.end(), opt_.words.begin(), opt_.words.end());
        std::vector<char *> argv;
        for (auto &s : args) argv.push_back(s.data());
        argv.push_back(nullptr);
        std::string cwd = dir_.string();

        pid_t p = fork();
        if (p < 0) throw std::runtime_error("fork");
        if (p == 0) {
            // Only async-signal-safe calls from here to exec.
            dup2(pin[0], 0);
            dup2(pout[1], 1);
            dup2(perr[1], 2);
            if (chdir(cwd.c_str()) != 0) _exit(126);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        pid_ = p;
        close(pin[0]);
        close(pout[1]);
        close(perr[1]);
        in_ = pin[1];
        out_ = pout[0];
        err_ = perr[0];
        fcntl(out_, F_SETFL, O_NONBLOCK);
        fcntl(err_, F_SETFL, O_NONBLOCK);
    }
};

// Post a zone from a peer and wait for the console to say it was accepted.
inline ::testing::AssertionResult post_ok(server &s, const udp &from, const zone_post &z, ms bound = 3000ms) {
    from.send(s.port.zone, z.build());
    return s.expect_lines({"ZONE POSTED:", z.name}, bound);
}

} // namespace e2e
