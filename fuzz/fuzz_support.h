// In-process support for the fuzz targets: a screen that acknowledges every
// box at once, a datagram layer that hands over one datagram and checks every
// send, a settable clock, a scratch directory, and the tables' invariants.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <span>
#include <vector>

#include "server/public.h"
#include "server/server.h"
#include "shell/net.h"
#include "shell/screen.h"

namespace fz {

// A broken invariant is a finding: stop right here, with the stack.
inline void require(bool ok) {
    if (!ok) __builtin_trap();
}

// Boxes count as acknowledged at once, so no handler ever waits in a
// nested loop; lines and boxes are only counted.
// VXFUZZ_VERBOSE=1 in the environment prints them to stderr, to see what an
// input does.
struct fuzz_screen final : screen {
    size_t lines = 0, boxes = 0;
    bool verbose = false;
    void line(const char *s) override;
    bool box_open(const char *s) override;
};

// One datagram at a time: offer() queues it for the next receive on its
// socket, like the real layer (NET_MSGSIZE with the first n bytes when it is
// longer than the receive asks). Every send is checked as it happens.
struct fuzz_net final : netio {
    bool waiting = false;
    bool fail = false; // the receive fails with NET_ERROR
    int sock = -1;
    std::vector<uint8_t> data;
    size_t taken = 0;   // bytes the receive handed over
    bool handed = false; // a datagram was handed over in this handling
    ip_ peer;
    size_t sends = 0;

    void offer(int s, std::span<const uint8_t> d, const ip_ &from, bool fails = false);
    void clear() { waiting = handed = false; }
    int recv(int s, uint8_t *buf, int n, ip_ &from, net_err &err) override;
    void send(int s, const uint8_t *buf, int n, const ip_ &to) override;
};

extern fuzz_net net;
extern fuzz_screen scrn;
extern time_t fuzz_now;

// Socket numbers the handlers see.
constexpr int client_fd = 10, zone_fd = 11, control_fd = 12;

// Source hosts: 127.0.0.1-10 (the first is the server's own loopback) and
// 10.0.0.1 to 10.0.2.20. More hosts than the connection table takes.
constexpr int nhosts = 70;
ip_ host(int i, uint16_t port);

// Call first in every LLVMFuzzerTestOneInput: makes the scratch directory
// once per process, enters it, and gives the server empty tables, console,
// trace log and loop, the fake layers and the clock at 1,000,000,000.
void begin();
// Call last: closes running transfers (their files are deleted), empties the
// scratch directory and goes back to the directory the fuzzer started in,
// so corpus and artifact paths keep working.
void end();

// One key for the input line. Enter on a "crash" line only empties the
// line: that command ends the process on purpose.
void key(uint16_t c);

// Zone-list files ("ds*.$$$") in the scratch directory.
int zonefiles();
// Counts within the tables, one zone-list file per transfer in progress,
// no open file behind the used connections, connections unique by address,
// zone texts within their bounds. Without files, the directory is not read.
void check_tables(bool files = true);
// locks.dat, when present, holds exactly the lock table (each string cut to
// its 32-byte field); without it the table is empty.
void check_lockfile();
// Write a locks.dat from pairs of name and password.
void write_locks(std::span<const char *const> pairs);

// Bytes of a fuzz input taken in order; past the end everything reads zero.
struct reader {
    const uint8_t *p;
    size_t n;
    bool done() const { return n == 0; }
    uint8_t byte() {
        if (!n) return 0;
        --n;
        return *p++;
    }
    uint16_t u16() {
        uint16_t lo = byte();
        return uint16_t(lo | byte() << 8);
    }
    std::span<const uint8_t> take(size_t k) {
        if (k > n) k = n;
        std::span<const uint8_t> s(p, k);
        p += k;
        n -= k;
        return s;
    }
};

} // namespace fz
