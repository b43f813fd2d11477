// The server's records, its three fixed tables and the shared globals.
#pragma once
#include <array>
#include <bitset>
#include <cstdint>
#include <ctime>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "shell/net.h"

// A new entry is refused once a table's count exceeds its limit, so each
// table takes its limit + 1. The zone table is fixed: game clients expect a
// list of at most 258 zones. The other two are sized once at start-up
// (VXDIRSRV_MAX_CONNECTIONS, VXDIRSRV_MAX_LOCKS) and never grow after.
constexpr int16_t maxzone = 256;
extern int32_t maxcon; // 64 unless set
extern int16_t maxlock; // 64 unless set

// One socket handle.
struct sock_ {
    int s = -1;
};

// An owned descriptor; moving hands it over, dropping it closes it.
class fd_ {
  public:
    fd_() = default;
    explicit fd_(int fd) : fd(fd) {}
    fd_(fd_ &&o) noexcept : fd(o.fd) { o.fd = -1; }
    fd_ &operator=(fd_ &&o) noexcept {
        if (this != &o) {
            reset();
            fd = o.fd;
            o.fd = -1;
        }
        return *this;
    }
    fd_(const fd_ &) = delete;
    fd_ &operator=(const fd_ &) = delete;
    ~fd_() { reset(); }
    int get() const { return fd; }
    void reset(int nfd = -1);

  private:
    int fd = -1;
};

// One posted zone.
struct zone_ {
    int32_t ver = 0;
    std::string name;
    std::string desc; // "NO DESCRIPTION!" when the post carried none
    std::string password;
    int32_t qels = 0;
    uint16_t port = 0; // the two bytes as posted
    uint32_t ip = 0;   // network order
    time_t live = 0;
    // Shared registry only: the registry's version of this entry (0: not
    // known to it), and whether it changed here since the registry last
    // confirmed it.
    int64_t rev = 0;
    bool unsent = false;
    // Shared registry only: a fingerprint of the last post this server sent
    // the registry for it (0: none since the registry last set it).
    uint64_t sent = 0;
};

// Most chunks a zone-list file can have: 258 zones of 479 bytes plus one.
constexpr int maxchunks = (1 + 258 * 479) / 480 + 1;

// One client host.
struct con_ {
    ip_ ip;
    fd_ f; // the zone-list file; none: no transfer in progress
    // The file's bytes in memory, shared with every transfer of the same
    // list; chunks are sent from here.
    std::shared_ptr<const std::vector<uint8_t>> img;
    std::bitset<maxchunks> packs; // one flag per chunk, set when acknowledged
    std::string file;
    int16_t pos = 0;
    int32_t len = 0;
    time_t live = 0;
    int32_t num = -1; // n of the file's name "ds<n>.$$$"
    int32_t miss = 0; // no chunk below this one is unacknowledged
    uint32_t heard = 0; // datagrams from the host, counted up to 2
    uint64_t since = 0; // serial of the connection's making
    int32_t sent = 0;   // chunks this transfer has sent
    time_t xfer_at = 0; // when the transfer started
};

// One name lock.
struct namelock_ {
    std::string name;
    std::string password;
    int64_t rev = 0; // as a zone's
    bool unsent = false;
};

extern std::array<zone_, maxzone + 2> zone;
extern int16_t nzone;
extern std::vector<con_> con; // maxcon + 2 slots
extern int32_t ncon;
extern int32_t ntransfers; // connections with a transfer in progress
extern std::vector<namelock_> namelock; // maxlock + 2 slots
extern int16_t nnamelock;

// Size the connection and lock tables for `conns` and `locks` entries, all
// empty. Called once before the loop runs (and by tests).
void tables_size(int32_t conns, int32_t locks);

// The shared datagram buffer and its neighbours.
extern std::array<uint8_t, 800> pack;
extern ip_ ipx;
extern ip_ vorkip;
extern sock_ sock, serv, vork;
extern int32_t players;
extern uint32_t myip, evilip;
extern int16_t privatemode;
extern char buff[128];

extern const char version[]; // spoken on the wire and shown on the console
extern const char release[]; // the program's own release, e.g. "1.08.1"
extern const char nodesc[];

// A copy of at most 400 characters; the source is cut there in place.
std::string makenew(char *sourcestring);
// The end of the road for a missing pointer.
void nonull(const void *s);

// Little-endian fields of datagrams and files.
inline uint16_t get16(std::span<const uint8_t> b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }
inline uint32_t get32(std::span<const uint8_t> b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
inline void put16(std::span<uint8_t> b, size_t at, uint16_t v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}
inline void put32(std::span<uint8_t> b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

// Tests: empty tables of the default sizes and zeroed globals.
void tables_reset();
