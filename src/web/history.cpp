// The page's history: a ring of one sample a minute for 24 hours.
//
// Slot k holds the minute whose number (seconds / 60) is k modulo 1,440, so
// the ring needs no head: the newest sample's slot is its minute's, and the
// walk from the slot after it to it is oldest first. A minute the server did
// not see (stopped, clock stepped forward) leaves its slot as it was; a
// slot older than a day before the newest sample is a gap and never shown.
//
// The file, "<zones file>.history", is text, oldest first:
//   vxdirsrv history 1
//   1704067200 3 44
// one line per sample (time, zones, players), written whole through the
// same replace as the zones file after every sample. It is a file of its
// own, not a section of the zones file: a zones file of today's format
// stays loadable by older releases, a damaged history never costs the
// zones, and the zones file stays owner-only while this one holds nothing
// secret.
#include "web/history.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <span>
#include <string_view>
#include <vector>

#include "server/server.h"
#include "server/zonesave.h"
#include "shell/clock.h"
#include "shell/console.h"
#include "shell/savefile.h"
#include "shell/win.h"

namespace {

constexpr int64_t day = int64_t(maxsample) * history_interval;
constexpr char header[] = "vxdirsrv history 1";

std::array<sample_, maxsample> ring;
int64_t newest = 0;       // time of the newest sample; 0: none
int64_t last_minute = -1; // the minute last sampled by the tick
uint64_t gen = 0;
bool on = false;
bool ticking = false;
std::string file;
bool dirty = false;   // a sample the file does not hold
bool failing = false; // the last save failed and was said

sample_ &slot_of(int64_t time) { return ring[size_t(time / history_interval % int64_t(maxsample))]; }

bool shown(const sample_ &s) { return s.time && s.time <= newest && s.time > newest - day; }

// The samples worth keeping, oldest first.
template <class F> void each_sample(F f) {
    if (!newest) return;
    size_t first = size_t((newest / history_interval + 1) % int64_t(maxsample));
    for (size_t k = 0; k < maxsample; ++k) {
        const sample_ &s = ring[(first + k) % maxsample];
        if (shown(s)) f(s);
    }
}

std::string image() {
    std::string b = header;
    b += "\r\n";
    each_sample([&](const sample_ &s) {
        char l[64];
        snprintf(l, sizeof l, "%lld %u %llu\r\n", (long long)s.time, unsigned(s.zones), (unsigned long long)s.players);
        b += l;
    });
    return b;
}

void save() {
    std::string b = image();
    auto *p = reinterpret_cast<const uint8_t *>(b.data());
    if (replace_file(file, std::span<const uint8_t>(p, b.size()), 0644)) {
        if (failing) addtext("History file saved again.");
        failing = dirty = false;
        return;
    }
    // Said once; tried again with the next sample and at a clean quit.
    if (!failing) {
        snprintf(buff, sizeof buff, "History file not saved: %.80s", strerror(errno));
        addtext(buff);
    }
    failing = dirty = true;
}

// A decimal number of at most 19 digits, the whole of [p, end).
bool number(const char *p, const char *end, uint64_t &v) {
    if (p == end || end - p > 19) return false;
    v = 0;
    for (; p < end; ++p) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + uint64_t(*p - '0');
    }
    return true;
}

// The samples of a whole, well-formed file; false for anything else.
bool parse(const std::string &b, std::vector<sample_> &out) {
    size_t at = 0;
    bool first = true;
    while (at < b.size()) {
        size_t nl = b.find('\n', at);
        if (nl == std::string::npos) return false; // cut short
        size_t end = nl > at && b[nl - 1] == '\r' ? nl - 1 : nl;
        std::string_view l(b.data() + at, end - at);
        at = nl + 1;
        if (first) {
            if (l != header) return false;
            first = false;
            continue;
        }
        size_t a = l.find(' '), c = a == l.npos ? a : l.find(' ', a + 1);
        if (c == l.npos) return false;
        uint64_t t, z, p;
        const char *s = l.data();
        if (!number(s, s + a, t) || !number(s + a + 1, s + c, z) || !number(s + c + 1, s + l.size(), p)) return false;
        if (t == 0 || t % history_interval || t > uint64_t(INT64_MAX) || z > UINT32_MAX) return false;
        out.push_back({int64_t(t), uint32_t(z), p});
    }
    return !first;
}

void load() {
    std::ifstream f(file, std::ios::binary);
    if (!f) {
        if (errno != ENOENT) {
            snprintf(buff, sizeof buff, "History file not read: %.80s", strerror(errno));
            addtext(buff);
        } else {
            addtext("History file: none yet.");
        }
        return;
    }
    std::string b;
    char chunk[65536];
    // Far more than a day of samples: not a history file.
    while (b.size() <= (1u << 20) && f.read(chunk, sizeof chunk).gcount() > 0) b.append(chunk, size_t(f.gcount()));
    std::vector<sample_> got;
    if (b.size() > (1u << 20) || !parse(b, got)) {
        // Kept for the operator to look at; the next save starts afresh.
        std::string aside = file + ".damaged";
        rename(file.c_str(), aside.c_str());
        addtext("History file damaged: no samples loaded. Kept as:");
        addtext(aside.c_str());
        return;
    }
    // Only the last day before now; a sample from the future (the clock went
    // back while the server was down) is dropped.
    int64_t t = now();
    int loaded = 0;
    for (const auto &s : got) {
        if (s.time > t || s.time <= t - day) continue;
        sample_ &k = slot_of(s.time);
        if (!k.time) ++loaded;
        k = s;
        if (s.time > newest) newest = s.time;
    }
    if (loaded) ++gen;
    snprintf(buff, sizeof buff, "History file: %d samples loaded.", loaded);
    addtext(buff);
}

} // namespace

void history_from_env(bool wanted) {
    const char *e = getenv("VXDIRSRV_HISTORY");
    if (e && *e && strcmp(e, "0") != 0 && strcmp(e, "1") != 0) {
        fprintf(stderr, "vxdirsrv: VXDIRSRV_HISTORY must be 0 or 1 (got \"%s\")\n", e);
        exit(2);
    }
    on = wanted && !(e && strcmp(e, "0") == 0);
}

bool history_on() { return on; }

std::string history_path() { return on && zones_kept() ? zones_path() + ".history" : std::string(); }

void history_start() {
    if (!on) return;
    file = history_path();
    if (!file.empty()) load();
    if (!ticking) add_tick(history_tick);
    ticking = true;
}

void history_tick() {
    if (!on) return;
    time_t t = now();
    int64_t m = int64_t(t) / history_interval;
    if (m == last_minute) return;
    last_minute = m;
    uint64_t players = 0;
    // A count below zero is no players.
    for (int i = 0; i < nzone; ++i)
        if (zone[size_t(i)].qels > 0) players += uint64_t(zone[size_t(i)].qels);
    history_add(t, uint32_t(nzone), players);
    if (!file.empty()) save();
}

void history_add(time_t t, uint32_t zones, uint64_t players) {
    if (t <= 0) return;
    int64_t at = int64_t(t) - int64_t(t) % history_interval;
    // The clock went back: what lies past it did not happen yet.
    if (at < newest)
        for (auto &s : ring)
            if (s.time > at) s = sample_{};
    slot_of(at) = {at, zones, players};
    newest = at;
    dirty = true;
    ++gen;
}

void history_json(std::string &out) {
    out.clear();
    out += "{\"interval\":60,\"samples\":[";
    bool any = false;
    each_sample([&](const sample_ &s) {
        char b[96];
        snprintf(b, sizeof b, "%s{\"time\":%lld,\"zones\":%u,\"players\":%llu}", any ? "," : "", (long long)s.time,
                 unsigned(s.zones), (unsigned long long)s.players);
        out += b;
        any = true;
    });
    out += "]}\n";
}

uint64_t history_gen() { return gen; }

void history_stop() {
    if (on && dirty && !file.empty()) save();
}

void history_reset() {
    ring = {};
    newest = 0;
    last_minute = -1;
    gen = 0;
    on = ticking = false;
    file.clear();
    dirty = failing = false;
}
