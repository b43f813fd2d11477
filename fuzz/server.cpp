// The whole server in process: datagrams on the three ports from many hosts,
// the clock, operator typing and the sweep, in any order, with the tables'
// invariants checked after every step and every send checked as it is made.
//
// Input: one byte of flags, then steps. Each step is an operation byte
// (taken modulo 10) and its operands:
//   0 1 2  datagram on the client, zone or control port:
//          host (index modulo 70, port 40000 + index / 70), length (u16 LE:
//          modulo 601; 0xff00 and above: the receive fails), the bytes
//   3      clock: forward by (byte modulo 31) seconds
//   4      operator line: length (modulo 64), the bytes typed, then Enter
//   5      sweep timer (status snapshot and kill_timeouts)
//   6      notification without a datagram: port (modulo 3), event (/ 3, modulo 4)
//   7      acknowledgement burst: host, first chunk (i16 LE), count (1-256)
//   8      zone posts in bulk: host, count (1-256), name tag, password tag,
//          description length (x2, modulo 418), player count (i8)
//   9      one key typed into the input line, without Enter
// Flags: 1 private mode, 2 start with locks.dat, 4+8+32 process logging,
//        16 an ip.txt with an advertised address, 64 small tables (4
//        connections, 3 locks), else 128 a large connection table (200:
//        summary lines instead of per-host lines); 32 without 4: a public
//        server (short datagrams ignored, a transfer ends after 8 times its
//        chunks, or once, with 8 too; hosts heard once give their slots; at
//        most 3 transfers; answers at the latest port).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "server/trace.h"
#include "shell/console.h"
#include "shell/win.h"

namespace {

constexpr int maxsteps = 400;
// Datagrams per input, bursts included: enough to fill the zone table and
// move a zone list of 258 chunks, few enough to keep inputs quick.
constexpr int maxdatagrams = 1200;
int left = 0;
constexpr int port_fd[3] = {fz::client_fd, fz::zone_fd, fz::control_fd};

void deliver(int port, std::span<const uint8_t> d, const ip_ &from, bool fails = false) {
    --left;
    fz::net.offer(port_fd[port], d, from, fails);
    beav(WM_SOCK(unsigned(port)), uint16_t(port_fd[port]), FD_READ);
    // A datagram that the handler did not take is gone.
    fz::net.clear();
}

ip_ host_of(uint8_t h) { return fz::host(h % fz::nhosts, uint16_t(40000 + h / fz::nhosts)); }

void datagram(fz::reader &r, int port) {
    ip_ from = host_of(r.byte());
    uint16_t v = r.u16();
    auto d = r.take(v % 601);
    deliver(port, d, from, v >= 0xff00);
}

void operator_line(fz::reader &r) {
    auto s = r.take(r.byte() % 64);
    for (uint8_t c : s) fz::key(c);
    fz::key(13);
    fz::check_lockfile();
}

void ack_burst(fz::reader &r) {
    ip_ from = host_of(r.byte());
    int16_t first = int16_t(r.u16());
    int count = 1 + r.byte();
    for (int i = 0; i < count && left > 0; ++i) {
        uint8_t d[4] = {0x5a, 4, 0, 0};
        put16(d, 2, uint16_t(first + i));
        deliver(0, d, from);
        // The directory is read once, after the burst.
        fz::check_tables(false);
    }
}

// Posts "B<tag>-<i>" with password "P<tag>": enough of them fill the zone
// table and make zone-list files of hundreds of chunks.
void bulk_posts(fz::reader &r) {
    ip_ from = host_of(r.byte());
    int count = 1 + r.byte();
    uint8_t tag = r.byte(), pw = r.byte();
    size_t desc = size_t(r.byte()) * 2 % 418;
    int8_t qels = int8_t(r.byte());
    for (int i = 0; i < count && left > 0; ++i) {
        std::vector<uint8_t> d(94 + desc + 1, 0);
        put16(d, 4, 0x3412);
        put16(d, 6, uint16_t(int16_t(qels)));
        put32(d, 10, 7);
        snprintf(reinterpret_cast<char *>(&d[14]), 32, "B%u-%d", unsigned(tag), i);
        snprintf(reinterpret_cast<char *>(&d[46]), 32, "P%u", unsigned(pw));
        memset(&d[94], 'a' + i % 26, desc);
        deliver(1, d, from);
        fz::check_tables(false);
    }
}

void setup_flags(uint8_t flags) {
    if (flags & 1) privatemode = 1;
    if ((flags & 0x24) == 0x20) {
        pub.on = pub.drop_short = pub.evict_once = pub.latest_port = true;
        pub.send_bound = (flags & 8) ? 1 : 8;
        pub.max_transfers = 3;
    }
    if (flags & 64)
        tables_size(4, 3);
    else if (flags & 128)
        tables_size(200, 65);
    // Tracing writes a file line per operation: on for one input in eight,
    // and those inputs get fewer datagrams.
    if ((flags & 0x2c) == 0x2c) {
        startlog();
        left = maxdatagrams / 8;
    }
    if (flags & 2) {
        static constexpr const char *locks[] = {"Alpha ", "secret", "Beta ", "", "B1", "P1", "Gamma ", "g"};
        fz::write_locks(locks);
        load_locks();
    }
    if (flags & 16) {
        FILE *f = fopen("ip.txt", "wb");
        fz::require(f != nullptr);
        fputs("10.0.0.7\r\n", f);
        fclose(f);
        find_myip();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fz::begin();
    fz::reader r{data, size};
    left = maxdatagrams;
    setup_flags(r.byte());
    fz::check_tables();
    for (int step = 0; step < maxsteps && !r.done() && left > 0; ++step) {
        int op = r.byte() % 10;
        switch (op) {
        case 0:
        case 1:
        case 2:
            datagram(r, op);
            break;
        case 3:
            fz::fuzz_now += r.byte() % 31;
            break;
        case 4:
            operator_line(r);
            break;
        case 5:
            beav(WM_TIMER, 0, 0);
            break;
        case 6: {
            uint8_t b = r.byte();
            int port = b % 3;
            beav(WM_SOCK(unsigned(port)), uint16_t(port_fd[port]), uint32_t(b / 3 % 4));
            break;
        }
        case 7:
            ack_burst(r);
            break;
        case 8:
            bulk_posts(r);
            break;
        case 9:
            fz::key(r.byte());
            fz::check_lockfile();
            break;
        }
        fz::check_tables();
    }
    fz::end();
    return 0;
}
