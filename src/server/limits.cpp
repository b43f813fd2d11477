// Table sizes, the open-file limit and the rate-limited console lines of a
// large table.
#include "server/limits.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>

#include "server/tables.h"
#include "shell/clock.h"
#include "shell/console.h"

namespace {

// Set by limits_from_env when VXDIRSRV_MAX_LOCKS holds a valid number; locks_limit_set reports it
// and limits_reset clears it.
bool locks_given = false;
// Host counts added up by hosts_note until hosts_summary prints them and sets them back to zero.
int32_t fresh = 0, gone = 0, refused = 0;
// When each kind of line was last printed; zero means never, so the first line of each kind is
// never held back.
time_t last_summary = 0, last_trouble = 0, last_drops = 0;
// The drop total already reported, so drops_say prints only the growth since then.
uint64_t drops_said = 0;

// One setting: unset or empty keeps def; a number from lo to hi, nothing
// else, is taken.
bool setting(const char *name, int32_t lo, int32_t hi, int32_t def, int32_t &out, bool &given) {
    out = def;
    given = false;
    const char *e = getenv(name);
    if (!e || !*e) return true;
    char *end = nullptr;
    long v = strtol(e, &end, 10);
    // The first character must be a digit, so "-5" and " 7" are refused; a nonzero *end refuses
    // "12x". "70000" for connections fails because it is above 65536.
    if (*e < '0' || *e > '9' || *end || v < lo || v > hi) {
        fprintf(stderr, "vxdirsrv: %s must be a number from %d to %d (got \"%.40s\")\n", name, int(lo), int(hi), e);
        return false;
    }
    out = int32_t(v);
    given = true;
    return true;
}

} // namespace

bool limits_from_env() {
    int32_t conns, locks;
    bool cg;
    // The lock file's count is a signed 16-bit number.
    if (!setting("VXDIRSRV_MAX_CONNECTIONS", 1, 65536, 65, conns, cg) ||
        !setting("VXDIRSRV_MAX_LOCKS", 1, 32767, 65, locks, locks_given))
        return false;
    // Reached only when both settings passed, so the tables are never sized from one bad and one
    // good value.
    tables_size(conns, locks);
    return true;
}

bool locks_limit_set() { return locks_given; }

void raise_nofile() {
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == r.rlim_max) return;
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
}

bool hosts_quiet() { return maxcon > 64; }

void hosts_note(int32_t f, int32_t g, int32_t r) {
    fresh += f;
    gone += g;
    refused += r;
}

void hosts_summary() {
    // With nothing counted, nothing is printed and last_summary stays as it is.
    if (!fresh && !gone && !refused) return;
    time_t t = now();
    // If the last line was at 100 and it is now 105, nothing is printed; the counts keep growing
    // until 110.
    if (last_summary && t - last_summary < 10) return;
    char b[128];
    snprintf(b, sizeof b, "HOSTS: %d new, %d timed out, %d refused. %d Connections established.", int(fresh),
             int(gone), int(refused), int(ncon));
    addtext(b);
    fresh = gone = refused = 0;
    last_summary = t;
}

void file_trouble(int err) {
    // At the default size the console stays as it always was.
    if (!hosts_quiet()) return;
    time_t t = now();
    if (last_trouble && t - last_trouble < 10) return;
    last_trouble = t;
    char b[128];
    snprintf(b, sizeof b, "Zone-list file not made: %.60s (open-file limit, TMP space)", strerror(err));
    addtext(b);
}

void drops_say(uint64_t total) {
    time_t t = now();
    // If 40 drops were reported and the total is now 55 a minute later, the line says "15 (55 in
    // all)"; a total that did not grow prints nothing.
    if (total <= drops_said || (last_drops && t - last_drops < 60)) return;
    char b[128];
    snprintf(b, sizeof b, "Kernel dropped %llu datagrams (%llu in all): receive buffers full.",
             (unsigned long long)(total - drops_said), (unsigned long long)total);
    addtext(b);
    drops_said = total;
    last_drops = t;
}

// Clears every counter, timestamp and flag in this file, so the next summary and drop line print
// at once.
void limits_reset() {
    fresh = gone = refused = 0;
    last_summary = last_trouble = last_drops = 0;
    drops_said = 0;
    locks_given = false;
}
