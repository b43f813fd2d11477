// Scratch directory, fake layers and invariants shared by the fuzz targets.
#include "fuzz_support.h"

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "server/index.h"
#include "server/limits.h"
#include "server/trace.h"
#include "shell/clock.h"
#include "shell/console.h"
#include "shell/win.h"

namespace fz {

fuzz_net net;
fuzz_screen scrn;
time_t fuzz_now = 1'000'000'000;

namespace {

std::string scratch;
int home_fd = -1;

time_t fuzz_clock() { return fuzz_now; }

void remove_dir(const std::string &path) {
    if (DIR *d = opendir(path.c_str())) {
        while (dirent *e = readdir(d)) {
            if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
            unlinkat(dirfd(d), e->d_name, 0);
        }
        closedir(d);
    }
    rmdir(path.c_str());
}

void remove_scratch() {
    if (!scratch.empty()) remove_dir(scratch);
}

// A process that found a crash ends without its exit handlers; the scratch
// directories of such ended processes ("vxfuzz.<pid>.*") go at the next start.
void remove_stale(const std::string &base) {
    DIR *d = opendir(base.c_str());
    if (!d) return;
    std::vector<std::string> stale;
    while (dirent *e = readdir(d)) {
        unsigned long pid = 0;
        int used = 0;
        if (sscanf(e->d_name, "vxfuzz.%lu.%n", &pid, &used) != 1 || used == 0) continue;
        if (pid == 0 || kill(pid_t(pid), 0) == 0 || errno != ESRCH) continue;
        stale.push_back(base + "/" + e->d_name);
    }
    closedir(d);
    for (const auto &p : stale) remove_dir(p);
}

// A tmpfs when there is one: save_locks syncs every write to disk.
void make_scratch() {
    std::string base = "/dev/shm";
    if (access(base.c_str(), W_OK) != 0) {
        const char *t = getenv("TMPDIR");
        base = t && *t ? t : "/tmp";
    }
    remove_stale(base);
    std::string tmpl = base + "/vxfuzz." + std::to_string(getpid()) + ".XXXXXX";
    std::vector<char> b(tmpl.begin(), tmpl.end());
    b.push_back(0);
    if (!mkdtemp(b.data())) {
        perror("vxfuzz: no scratch directory");
        abort();
    }
    scratch = b.data();
    setenv("TMP", scratch.c_str(), 1);
    home_fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    atexit(remove_scratch);
}

void empty_scratch() {
    DIR *d = opendir(".");
    if (!d) return;
    while (dirent *e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        unlinkat(dirfd(d), e->d_name, 0);
    }
    closedir(d);
}

bool is_zonefile(const char *n) {
    size_t l = strlen(n);
    return l >= 6 && !strncmp(n, "ds", 2) && !strcmp(n + l - 4, ".$$$");
}

// The string a 32-byte field of locks.dat keeps.
std::string field_of(const std::string &s) { return s.substr(0, 32); }
std::string field_read(const uint8_t *f) {
    size_t n = 0;
    while (n < 32 && f[n]) ++n;
    return std::string(reinterpret_cast<const char *>(f), n);
}

} // namespace

void fuzz_screen::line(const char *s) {
    ++lines;
    if (verbose) fprintf(stderr, "  | %s\n", s);
}

bool fuzz_screen::box_open(const char *s) {
    ++boxes;
    if (verbose) fprintf(stderr, "  [box] %s\n", s);
    return false;
}

void fuzz_net::offer(int s, std::span<const uint8_t> d, const ip_ &from, bool fails) {
    waiting = true;
    handed = false;
    fail = fails;
    sock = s;
    data.assign(d.begin(), d.end());
    peer = from;
}

int fuzz_net::recv(int s, uint8_t *buf, int n, ip_ &from, net_err &err) {
    require(n > 0 && n <= 800);
    if (!waiting || s != sock) {
        err = NET_WOULDBLOCK;
        return -1;
    }
    waiting = false;
    if (fail) {
        err = NET_ERROR;
        return -1;
    }
    from = peer;
    size_t k = data.size() < size_t(n) ? data.size() : size_t(n);
    if (k) memcpy(buf, data.data(), k);
    handed = true;
    taken = k;
    if (data.size() > size_t(n)) {
        err = NET_MSGSIZE;
        return -1;
    }
    err = NET_OK;
    return int(k);
}

// What may leave each port: 6-byte handshake replies from the zone port,
// the 10-byte version reply from the control port, and from the client port
// 6-byte echo replies, 10-byte list replies and data chunks of at most 492
// bytes, each numbered within its connection's zone-list file. Nothing is
// sent but in answer to a datagram, and a reply built over the request
// carries the request's bytes where it does not set them; bytes the request
// did not supply go out as zeros, never as an earlier sender's.
void fuzz_net::send(int s, const uint8_t *buf, int n, const ip_ &to) {
    ++sends;
    require(handed);
    auto req = [this](size_t i) -> uint8_t { return i < taken ? data[i] : 0; };
    if (scrn.verbose)
        fprintf(stderr, "  -> fd %d, %d bytes to %s, type %d\n", s, n, dotted(to.sin.sin_addr.s_addr), n > 1 ? buf[1] : -1);
    require(n >= 0 && n <= 492);
    if (s == zone_fd) {
        require(n == 6 && buf[0] == 1 && buf[1] == 0);
        for (size_t i = 0; i < 4; ++i) require(buf[2 + i] == req(i));
        return;
    }
    if (s == control_fd) {
        require(n == 10 && memcmp(buf, "VORK 1.08", 10) == 0);
        return;
    }
    require(s == client_fd);
    require(n >= 2);
    require(buf[0] == req(0));
    if (buf[1] != 3) {
        require((n == 6 && buf[1] == 2 && req(1) == 1) || (n == 10 && buf[1] == 4 && req(1) == 3));
        for (int i = 2; i < n; ++i) require(buf[i] == req(size_t(i)));
        return;
    }
    // A data chunk: xx 03 n(4) 00 0A len(4) data.
    require(n >= 12);
    int k = -1;
    for (int i = 0; i < ncon; ++i)
        if (con[size_t(i)].ip.sin.sin_addr.s_addr == to.sin.sin_addr.s_addr) k = i;
    require(k >= 0);
    const con_ &c = con[size_t(k)];
    require(c.f.get() >= 0);
    require(memcmp(&c.ip.sin, &to.sin, sizeof to.sin) == 0);
    std::span<const uint8_t> b(buf, size_t(n));
    int32_t num = int32_t(get32(b, 2));
    require(num >= 0 && num <= c.len / 480);
    require(b[6] == 0 && b[7] == 0x0a);
    require(int32_t(get32(b, 8)) == c.len);
    int32_t rest = c.len - num * 480;
    require(n - 12 == (rest < 480 ? rest : 480));
}

ip_ host(int i, uint16_t port) {
    ip_ a;
    a.sin.sin_family = AF_INET;
    a.sin.sin_port = htons(port);
    uint32_t h;
    if (i < 10) {
        h = 0x7f000001u + uint32_t(i);
    } else {
        int j = i - 10;
        h = 0x0a000000u | uint32_t(j / 20) << 8 | uint32_t(j % 20 + 1);
    }
    a.sin.sin_addr.s_addr = htonl(h);
    return a;
}

void begin() {
    if (scratch.empty()) make_scratch();
    if (chdir(scratch.c_str()) != 0) abort();
    empty_scratch();
    tables_reset();
    zonefile_names_reset();
    limits_reset();
    public_reset();
    console_reset();
    trace_reset();
    loop_reset();
    net = fuzz_net{};
    scrn = fuzz_screen{};
    scrn.verbose = getenv("VXFUZZ_VERBOSE") != nullptr;
    io = &net;
    scr = &scrn;
    fuzz_now = 1'000'000'000;
    clock_source = fuzz_clock;
    command = "";
    sock.s = client_fd;
    serv.s = zone_fd;
    vork.s = control_fd;
    evilip = myip = htonl(INADDR_LOOPBACK);
    // The overload box is drawn from rand(): the same draws for the same input.
    srand(1);
}

void end() {
    server_quit();
    tables_reset();
    console_reset();
    trace_reset();
    loop_reset();
    empty_scratch();
    if (home_fd >= 0 && fchdir(home_fd) != 0) abort();
}

void key(uint16_t c) {
    if (c == 13) {
        size_t w = strcspn(edt, " ");
        if (w == 5 && strncasecmp(edt, "crash", 5) == 0) {
            edt[0] = 0;
            return;
        }
    }
    key_char(c);
}

int zonefiles() {
    DIR *d = opendir(".");
    require(d != nullptr);
    int k = 0;
    while (dirent *e = readdir(d))
        if (is_zonefile(e->d_name)) ++k;
    closedir(d);
    return k;
}

void check_tables(bool files) {
    require(nzone >= 0 && nzone <= int16_t(zone.size()));
    require(ncon >= 0 && ncon <= maxcon + 1);
    require(nnamelock >= 0 && nnamelock <= int16_t(namelock.size()));
    // Each index answers what a plain scan of its table answers.
    require(index_agrees());
    // A public server's transfers stay within their bound.
    if (pub.max_transfers) require(ntransfers <= pub.max_transfers);
    int open = 0;
    for (int i = 0; i < ncon; ++i) {
        const con_ &c = con[size_t(i)];
        if (c.f.get() >= 0) {
            ++open;
            require(!c.file.empty());
            require(c.len >= 1);
            require(c.pos >= -1);
        }
        // One slot per host: with the index holding exactly the table, the
        // host's look-up lands on this slot only if no earlier slot has it.
        require(con_by_ip.find(c.ip.sin.sin_addr.s_addr) == i);
    }
    for (size_t i = size_t(ncon); i < con.size(); ++i) require(con[i].f.get() < 0);
    require(ntransfers == open);
    if (files) require(zonefiles() == open);
    for (int i = 0; i < nzone; ++i) {
        const zone_ &z = zone[size_t(i)];
        require(z.name.size() <= 120);
        require(z.desc.size() <= 400);
        require(z.password.size() <= 400);
    }
}

void check_lockfile() {
    int f = open("locks.dat", O_RDONLY | O_CLOEXEC);
    if (f < 0) {
        require(nnamelock == 0);
        return;
    }
    // One record more than the table holds, so a longer file shows; kept
    // between calls, since this runs after every operator line.
    static std::array<uint8_t, 2 + 64 * 67> b;
    ssize_t r = read(f, b.data(), b.size());
    close(f);
    require(r == 2 + 64 * ssize_t(nnamelock));
    require(int16_t(get16(b, 0)) == nnamelock);
    for (int i = 0; i < nnamelock; ++i) {
        const uint8_t *rec = b.data() + 2 + 64 * i;
        require(field_read(rec) == field_of(namelock[size_t(i)].name));
        require(field_read(rec + 32) == field_of(namelock[size_t(i)].password));
    }
}

void write_locks(std::span<const char *const> pairs) {
    std::vector<uint8_t> b(2 + 32 * pairs.size(), 0);
    put16(b, 0, uint16_t(pairs.size() / 2));
    for (size_t i = 0; i < pairs.size(); ++i) memcpy(&b[2 + 32 * i], pairs[i], strnlen(pairs[i], 32));
    int f = open("locks.dat", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    require(f >= 0);
    require(write(f, b.data(), b.size()) == ssize_t(b.size()));
    close(f);
}

} // namespace fz
