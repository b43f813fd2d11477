// The zone table in a file, for a warm restart.
//
// File (little-endian):
//   version u32 (1), count u32, then per zone in table order:
//   live i64 (seconds since 1970), ver i32, qels i32, ip 4 bytes (network
//   order), port 2 bytes (as posted), then name, password and description,
//   each a u16 length and its bytes; last a CRC-32 of everything before it.
// Written to "<path>.new", flushed, renamed over the old file: a kill at
// any moment leaves the old file or the new one. Owner-only: it holds the
// zone passwords.
#include "server/zonesave.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "server/index.h"
#include "server/server.h"
#include "server/stats.h"
#include "shell/clock.h"
#include "shell/console.h"
#include "shell/savefile.h"
#include "shell/win.h"

namespace {

constexpr uint32_t file_version = 1;

std::string path;
// The table as last saved: the value of zones_changed then.
uint64_t saved_change = 0;
bool failing = false;
int64_t last_save_ms = 0;

uint32_t crc32(const uint8_t *p, size_t n) {
    uint32_t c = 0xffffffffu;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1)));
    }
    return ~c;
}

void put_text(std::vector<uint8_t> &b, const std::string &s) {
    size_t at = b.size();
    b.resize(at + 2);
    put16(b, at, uint16_t(s.size()));
    b.insert(b.end(), s.begin(), s.end());
}

std::vector<uint8_t> image() {
    std::vector<uint8_t> b(8);
    put32(b, 0, file_version);
    put32(b, 4, uint32_t(nzone));
    for (int i = 0; i < nzone; ++i) {
        const zone_ &z = zone[size_t(i)];
        size_t at = b.size();
        b.resize(at + 22);
        uint64_t live = uint64_t(int64_t(z.live));
        put32(b, at, uint32_t(live));
        put32(b, at + 4, uint32_t(live >> 32));
        put32(b, at + 8, uint32_t(z.ver));
        put32(b, at + 12, uint32_t(z.qels));
        memcpy(&b[at + 16], &z.ip, 4);
        memcpy(&b[at + 20], &z.port, 2);
        put_text(b, z.name);
        put_text(b, z.password);
        put_text(b, z.desc);
    }
    size_t at = b.size();
    b.resize(at + 4);
    put32(b, at, crc32(b.data(), at));
    return b;
}

bool save() { return replace_file(path, image(), 0600); }

// Reads of the file, each within its bounds.
struct reader {
    const std::vector<uint8_t> &b;
    size_t at;
    size_t end;
    bool ok = true;
    uint32_t u32() {
        if (at + 4 > end) return ok = false, 0;
        uint32_t v = get32(b, at);
        at += 4;
        return v;
    }
    std::string text(size_t most) {
        if (at + 2 > end) return ok = false, std::string();
        size_t n = get16(b, at);
        at += 2;
        // A text the wire could not carry (too long, a zero byte inside) is damage.
        if (n > most || at + n > end || memchr(&b[at], 0, n)) return ok = false, std::string();
        std::string s(reinterpret_cast<const char *>(&b[at]), n);
        at += n;
        return s;
    }
};

// The zones of a whole, undamaged file; false for anything else.
bool parse(const std::vector<uint8_t> &b, std::vector<zone_> &out) {
    if (b.size() < 12) return false;
    size_t body = b.size() - 4;
    if (get32(b, body) != crc32(b.data(), body)) return false;
    reader r{b, 0, body};
    if (r.u32() != file_version) return false;
    uint32_t n = r.u32();
    if (n > zone.size()) return false;
    for (uint32_t i = 0; i < n; ++i) {
        zone_ z;
        uint32_t lo = r.u32(), hi = r.u32();
        z.live = time_t(int64_t(uint64_t(lo) | uint64_t(hi) << 32));
        z.ver = int32_t(r.u32());
        z.qels = int32_t(r.u32());
        if (r.at + 6 > r.end) return false;
        memcpy(&z.ip, &b[r.at], 4);
        memcpy(&z.port, &b[r.at + 4], 2);
        r.at += 6;
        z.name = r.text(120);
        z.password = r.text(400);
        z.desc = r.text(400);
        if (!r.ok) return false;
        out.push_back(std::move(z));
    }
    return r.ok && r.at == r.end;
}

// Far more than a full table: not a zones file.
constexpr size_t most_bytes = 1u << 22;

// The whole file into b; false with errno set when it was not read (none
// there, not a regular file, a read that failed). A file too large to be a
// zones file is read as far as that, for the damage test.
bool read_file(std::vector<uint8_t> &b) {
    std::string t;
    if (!read_regular(path.c_str(), t, most_bytes)) {
        if (errno != EFBIG) return false;
        t.assign(most_bytes + 1, '\0');
    }
    b.assign(t.begin(), t.end());
    return true;
}

// One zone of the file, tested as a post that would create it: a free
// slot, a name not listed, the locks and private mode.
bool admit(const zone_ &z) {
    if (nzone > maxzone || find_zone(z.name.c_str())) return false;
    // The lock test reads the post's password where a post carries it.
    size_t n = z.password.size() < 400 ? z.password.size() : 400;
    memcpy(&pack[46], z.password.data(), n);
    pack[46 + n] = 0;
    bool locked = islocked(z.name.c_str()) != 0;
    memset(&pack[46], 0, n + 1);
    return !locked;
}

void tick() { zones_save_due(false); }

} // namespace

bool zones_kept() { return !path.empty(); }

const std::string &zones_path() { return path; }

void zones_file_set(const std::string &p) {
    path = p;
    saved_change = zones_changed;
    failing = false;
    last_save_ms = 0;
}

void zones_file_from_env() {
    const char *e = getenv("VXDIRSRV_ZONES_FILE");
    zones_file_set(e && *e ? e : "");
    if (zones_kept()) add_tick(tick);
}

void zones_load() {
    if (!zones_kept()) return;
    std::vector<uint8_t> b;
    if (!read_file(b)) {
        if (errno != ENOENT) {
            // Nothing is known of its content: it is not damage, and stays where it is.
            snprintf(buff, sizeof buff, "Zones file not read: %.80s", read_error(errno));
            addtext(buff);
        } else {
            addtext("Zones file: none yet, starting empty.");
        }
        return;
    }
    std::vector<zone_> got;
    if (!parse(b, got)) {
        // Kept for the operator to look at; the next save starts afresh.
        std::string aside = path + ".damaged";
        if (rename(path.c_str(), aside.c_str()) == 0) {
            addtext("Zones file damaged: no zones loaded. Kept as:");
            addtext(aside.c_str());
        } else {
            snprintf(buff, sizeof buff, "Zones file damaged: no zones loaded. Not set aside: %.60s", strerror(errno));
            addtext(buff);
        }
        return;
    }
    time_t t = now();
    int loaded = 0, refused = 0, expired = 0;
    for (auto &z : got) {
        if (z.live < t) {
            ++expired;
            continue;
        }
        if (!admit(z)) {
            ++refused;
            continue;
        }
        zone_by_name.add(z.name, nzone);
        zone[size_t(nzone)] = std::move(z);
        ++nzone;
        ++loaded;
    }
    char m[128];
    snprintf(m, sizeof m, "Zones file: %d zones loaded, %d refused, %d expired.", loaded, refused, expired);
    addtext(m);
    // The list changed for whoever shows it; the file matches the table
    // unless something was not loaded, which leaves it at the next save.
    if (loaded) ++zones_changed;
    if (loaded == int(got.size())) saved_change = zones_changed;
}

void zones_save_due(bool now_anyway) {
    if (!zones_kept() || zones_changed == saved_change) return;
    int64_t t = mono_ms();
    if (!now_anyway && last_save_ms && t - last_save_ms < 5000) return;
    last_save_ms = t;
    uint64_t change = zones_changed;
    if (save()) {
        saved_change = change;
        if (failing) addtext("Zones file saved again.");
        failing = false;
        return;
    }
    // Said once; tried again every five seconds.
    if (!failing) {
        snprintf(buff, sizeof buff, "Zones file not saved: %.80s", strerror(errno));
        addtext(buff);
    }
    failing = true;
}
