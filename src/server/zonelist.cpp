// The zone-list file and its transfer in 480-byte chunks driven by the
// client's acknowledgements.
//
// File: 01, then per listed zone: ip(4, network order) port(2, as posted)
//       qels(2) 01 00 ver(4) name(64, zero-filled) desc(n) 00
// Chunk: xx 03 n(4) 00 0A len(4) data(0..480)
#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "server/limits.h"
#include "server/public.h"
#include "server/server.h"
#include "server/stats.h"
#include "server/trace.h"
#include "shell/console.h"
#include "shell/net.h"

namespace {

constexpr int chunk = 480;

// The directory of zone-list files: TMP when it names a directory, else here.
std::string temp_dir() {
    const char *t = getenv("TMP");
    struct stat st{};
    if (!t || !*t || stat(t, &st) != 0 || !S_ISDIR(st.st_mode)) return "";
    std::string d = t;
    if (d.back() != '/') d += '/';
    return d;
}

// Numbers of zone-list files: those at or above `top` and those in `freed`
// are not held by a transfer of ours; `foreign` were found taken by someone
// else's file and are tried again at the next sweep. So a transfer takes
// the smallest free number without looking at the directory once per
// transfer in progress.
int32_t top = 0;
std::set<int32_t> freed, foreign;

int32_t take_number() {
    if (!freed.empty()) {
        int32_t n = *freed.begin();
        freed.erase(freed.begin());
        return n;
    }
    return top++;
}

void give_number(int32_t n) {
    if (n < 0) return;
    freed.insert(n);
    while (top > 0 && !freed.empty() && *freed.rbegin() == top - 1) {
        freed.erase(top - 1);
        --top;
    }
}

// Create "ds<n>.$$$" with the smallest free n. The file is created
// exclusively, never opened when it exists nor through a link, and is for
// the owner only: TMP may be shared with other users.
int make_zonefile(std::string &name, int32_t &num) {
    std::string dir = temp_dir();
    for (int tries = 0; tries < 100000; ++tries) {
        int32_t n = take_number();
        name = dir + "ds" + std::to_string(n) + ".$$$";
        int f = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (f >= 0) {
            num = n;
            return f;
        }
        int e = errno;
        if (e == EEXIST) {
            foreign.insert(n);
            continue;
        }
        give_number(n);
        file_trouble(e);
        break;
    }
    name.clear();
    return -1;
}

// One entry at the end of b.
void put_entry(std::vector<uint8_t> &b, const zone_ &z) {
    uint8_t e[78];
    memcpy(e, &z.ip, 4);
    const uint16_t port = z.port, qels = uint16_t(z.qels), one = 1;
    const uint32_t ver = uint32_t(z.ver);
    // Little-endian fields, as the host's order is.
    static_assert(std::endian::native == std::endian::little);
    memcpy(e + 4, &port, 2);
    memcpy(e + 6, &qels, 2);
    memcpy(e + 8, &one, 2);
    memcpy(e + 10, &ver, 4);
    // A name of 64 characters or more fills the field without a terminator.
    size_t n = z.name.size() < 64 ? z.name.size() : 64;
    memcpy(e + 14, z.name.data(), n);
    memset(e + 14 + n, 0, 64 - n);
    b.insert(b.end(), e, e + 78);
    const auto *d = reinterpret_cast<const uint8_t *>(z.desc.data());
    b.insert(b.end(), d, d + z.desc.size());
    b.push_back(0);
}

// A list in memory, as its file holds it. Its bytes are counted while it
// lives.
using image = std::shared_ptr<const std::vector<uint8_t>>;

image make_image(std::vector<uint8_t> &&b) {
    list_image_bytes += b.size();
    return image(new std::vector<uint8_t>(std::move(b)), [](const std::vector<uint8_t> *p) {
        list_image_bytes -= p->size();
        delete p;
    });
}

// The images of the table as it is now (zones_changed at images_gen), by
// the request's minimum player count. Held weakly: an image goes with the
// last transfer sending from it, and a change to the table leaves the old
// images to the transfers that hold them. So there is at most one image per
// table and player count, and none that no transfer holds.
uint64_t images_gen = 0;
std::unordered_map<int32_t, std::weak_ptr<const std::vector<uint8_t>>> images;

image list_image(int32_t min) {
    if (images_gen != zones_changed) {
        images.clear();
        images_gen = zones_changed;
    }
    auto it = images.find(min);
    if (it != images.end()) {
        if (image i = it->second.lock()) return i;
        images.erase(it);
    }
    // Built at its length from the start, without filling it first.
    size_t len = 1;
    for (int i = 0; i < nzone; ++i)
        if (zone[i].qels >= min) len += 79 + zone[i].desc.size();
    std::vector<uint8_t> b;
    b.reserve(len);
    b.push_back(1);
    for (int i = 0; i < nzone; ++i)
        if (zone[i].qels >= min) put_entry(b, zone[i]);
    image i = make_image(std::move(b));
    // Counts nobody asks for again leave entries that no longer hold anything.
    if (images.size() >= 64) std::erase_if(images, [](const auto &e) { return e.second.expired(); });
    images[min] = i;
    return i;
}

// A transfer that cannot have its file ends as if the file never opened.
void cannot_open(con_ &c) {
    addtext("ERROR: Cannot open file!! PLEASE REPORT (dstemp)");
    c.img.reset();
    if (c.f.get() >= 0) {
        c.f.reset();
        --ntransfers;
        unlink(c.file.c_str());
    }
    c.file.clear();
    zonefile_free(c);
}

} // namespace

void zonefile_free(con_ &c) {
    give_number(c.num);
    c.num = -1;
}

void zonefile_names_retry() {
    for (int32_t n : foreign) give_number(n);
    foreign.clear();
}

void zonefile_names_reset() {
    top = 0;
    freed.clear();
    foreign.clear();
}

void zonefile_images_reset() {
    images.clear();
    images_gen = 0;
}

void send_zones(int thecur) {
    prolog2("send_zones(int thecur)");
    con_ &c = con[thecur];
    if (c.f.get() >= 0) {
        prolog2("END send_zones(int thecur) (exit duplicate zone request)");
        return;
    }
    // A public server bounds the transfers in progress, and so the files.
    if (!transfer_room(thecur)) {
        prolog2("END send_zones(int thecur) (exit no room for a transfer)");
        return;
    }
    prolog2("evil tempnam() ENTER");
    int f = make_zonefile(c.file, c.num);
    prolog2("evil tempnam() EXIT");
    if (f < 0) {
        cannot_open(c);
        return;
    }
    c.f.reset(f);
    ++ntransfers;
    gen_zonefile(c);
    // A write that failed (disk full) would send a cut list as if whole.
    if (c.len < 0) {
        cannot_open(c);
        return;
    }
    c.packs.reset();
    c.miss = 0;
    c.pos = 0;
    c.sent = 0;
    transfer_started(thecur);
    send_5(thecur);
    prolog2("END send_zones(int thecur) (exit normal)");
}

// Write the zones with at least `players` players, in table order, from the
// list's image, which the transfer keeps. Sets len to the file's length, or
// -1 when the file could not be written whole.
void gen_zonefile(con_ &cur) {
    prolog2("gen_zonefile(con_ &cur)");
    cur.img = list_image(players);
    const std::vector<uint8_t> &b = *cur.img;
    ssize_t r = write(cur.f.get(), b.data(), b.size());
    cur.len = r == ssize_t(b.size()) ? int32_t(r) : -1;
    prolog2("END gen_zonefile(con_ &cur)");
}

void send_5(int cur) {
    prolog2("send_5(int cur)");
    for (int i = 0; i < 5; ++i) send_1(cur);
    prolog2("END send_5(int cur)");
}

// One more chunk: the next in order, then the lowest unacknowledged one.
void send_1(int thecur) {
    prolog2("send_1(int thecur)");
    con_ &c = con[thecur];
    if (c.f.get() < 0) {
        prolog2("END send_1(int thecur) (exit no file to send)");
        return;
    }
    // A public server ends a transfer once it has sent its bound: the first
    // window and a multiple of its chunk count. A peer that never completes
    // it (a forged source's acknowledgements) gets no more.
    if (pub.send_bound && c.sent >= pub.send_bound * (c.len / chunk + 1) + 5) {
        ++stats.transfers_abandoned;
        ++stats.transfers_spent;
        free_con(thecur);
        prolog2("END send_1(int thecur) (exit sent its bound)");
        return;
    }
    if (c.pos >= 0) {
        // A list of a multiple of 480 bytes ends with an empty chunk.
        if (int32_t(c.pos) * chunk <= c.len) {
            send_dump(thecur, c.pos);
            ++c.pos;
        } else {
            c.pos = -1;
            send_1(thecur);
        }
        prolog2("END send_1(int thecur) (exit normal packet sent)");
        return;
    }
    int n = find_miss(c);
    if (n == -1) {
        prolog2("END send_1(int thecur) (exit all packets sent)");
        return;
    }
    send_dump(thecur, n);
    prolog2("END send_1(int thecur) (exit normal packet sent)");
}

// Send chunk n of the list, from its image, over the datagram in pack.
void send_dump(int thecur, int n) {
    prolog2("send_dump(int thecur,int n)");
    con_ &c = con[thecur];
    if (c.img) {
        const std::vector<uint8_t> &b = *c.img;
        const size_t at = size_t(n) * chunk;
        const size_t r = at < b.size() ? std::min<size_t>(chunk, b.size() - at) : 0;
        memcpy(&pack[12], b.data() + at, r);
        pack[1] = 3;
        put32(pack, 2, uint32_t(n));
        pack[6] = 0x00;
        pack[7] = 0x0A;
        put32(pack, 8, uint32_t(c.len));
        io->send(sock.s, pack.data(), 12 + int(r), c.ip);
        stat_sent(SP_CLIENT, 12 + int(r));
        ++c.sent;
    }
    prolog2("END send_dump(int thecur,int n)");
}

// The lowest unacknowledged chunk. Flags only ever go from 0 to 1 during a
// transfer, so the search goes on from where the last one stopped.
int find_miss(con_ &cur) {
    prolog2("find_miss(con_ &cur)");
    if (cur.f.get() < 0) {
        prolog2("END find_miss(con_ &cur) (exit file not open)");
        return -1;
    }
    while (cur.miss <= cur.len / chunk && cur.packs[size_t(cur.miss)]) ++cur.miss;
    if (cur.miss <= cur.len / chunk) {
        prolog2("END find_miss(con_ &cur) (exit missing packet)");
        return cur.miss;
    }
    prolog2("END find_miss(con_ &cur) (exit all packets sent)");
    return -1;
}
