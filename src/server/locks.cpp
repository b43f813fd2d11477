// Name locks, the lock test and private mode; the lock file locks.dat.
//
// locks.dat: count (int16 LE), then per lock a 32-byte name field and a
// 32-byte password field. A string under 32 bytes ends with a zero byte; a
// longer one keeps its first 32 bytes and no terminator.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "server/hooks.h"
#include "server/index.h"
#include "server/limits.h"
#include "server/server.h"
#include "server/stats.h"
#include "server/trace.h"
#include "shell/console.h"
#include "shell/savefile.h"

namespace {

constexpr size_t field = 32;
constexpr size_t record = 2 * field;

// A field's string: up to its first zero byte or all 32 bytes.
std::string read_field(const uint8_t *f) {
    size_t n = 0;
    while (n < field && f[n]) ++n;
    return std::string(reinterpret_cast<const char *>(f), n);
}

void write_field(uint8_t *f, const std::string &s) {
    size_t n = s.size() < field ? s.size() : field;
    memcpy(f, s.data(), n);
    // The filler after the terminator is zero.
    memset(f + n, 0, field - n);
}

} // namespace

void load_locks() {
    prolog2("load_locks()");
    int f = open_regular("locks.dat");
    if (f < 0) {
        // None there is the usual start; anything else is said, and the
        // file is left as it is (its content is not known).
        if (errno != ENOENT) {
            char m[120];
            snprintf(m, sizeof m, "locks.dat not read: %.60s", read_error(errno));
            addtext(m);
        }
        prolog2("END load_locks() (exit locks file cannot open)");
        return;
    }
    // No more than the table can take is ever read; one byte more tells
    // whether the file holds more.
    std::vector<uint8_t> b(2 + record * namelock.size() + 1);
    size_t got = 0;
    for (;;) {
        ssize_t r = read(f, b.data() + got, b.size() - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            // A read that failed says nothing of the file: no lock is loaded from it.
            char m[120];
            snprintf(m, sizeof m, "locks.dat not read: %.60s", strerror(errno));
            addtext(m);
            close(f);
            prolog2("END load_locks() (exit locks file cannot open)");
            return;
        }
        if (r == 0) break;
        got += size_t(r);
        if (got == b.size()) break;
    }
    struct stat st{};
    off_t size = fstat(f, &st) == 0 ? st.st_size : off_t(got);
    close(f);
    int count = got >= 2 ? int16_t(get16(b, 0)) : -1;
    int held = got >= 2 ? int((got - 2) / record) : 0;
    int take = count;
    if (take < 0) take = 0;
    if (take > held) take = held;
    if (take > int(namelock.size())) take = int(namelock.size());
    // More locks than VXDIRSRV_MAX_LOCKS allows would be lost at the next save.
    if (locks_limit_set() && take > maxlock + 1) {
        long whole = size >= 2 ? long((size - 2) / off_t(record)) : 0;
        fprintf(stderr, "vxdirsrv: locks.dat holds %ld locks, more than VXDIRSRV_MAX_LOCKS=%d\n",
                whole < count ? whole : long(count), int(maxlock) + 1);
        exit(2);
    }
    // The file replaces the table from slot 0.
    lock_by_name.clear();
    for (int i = 0; i < take; ++i) {
        const uint8_t *r = b.data() + 2 + record * size_t(i);
        namelock[i].name = read_field(r);
        namelock[i].password = read_field(r + field);
        lock_by_name.add(namelock[i].name, i);
    }
    nnamelock = int16_t(take);
    if (take != count) {
        // A damaged file loads what it really holds, and says so.
        char m[120];
        snprintf(m, sizeof m, "locks.dat damaged (count %d, %d whole records): %d locks loaded.", count, held, take);
        addtext(m);
    }
    prolog2("END load_locks() (exit locks loaded)");
}

// Rewrite locks.dat. The new content goes to a temporary file beside it,
// flushed to disk and renamed over the old one, so a crash or a full disk
// never leaves a cut file. Owner-only: the passwords are in plain text.
void save_locks() {
    prolog2("save_locks()");
    std::vector<uint8_t> b(2 + record * size_t(nnamelock));
    put16(b, 0, uint16_t(nnamelock));
    for (int i = 0; i < nnamelock; ++i) {
        write_field(&b[2 + record * size_t(i)], namelock[i].name);
        write_field(&b[2 + record * size_t(i) + field], namelock[i].password);
    }
    if (!replace_file("locks.dat", b, 0600)) {
        okbox("Could not write locks file");
        prolog2("END save_locks() (exit file did not open)");
        return;
    }
    prolog2("END save_locks() (exit locks saved)");
}

int find_namelock(const char *s) {
    prolog2("find_namelock(char *s)");
    int i = lock_by_name.find(std::string_view(s));
    if (i >= 0) {
        prolog2("END find_namelock(char *s) (exit locked name found)");
        return i;
    }
    prolog2("END find_namelock(char *s) (exit not locked yet)");
    return -1;
}

void add_namelock(int n, const char *name, const char *p) {
    prolog2("add_namelock(int n,char *name,char *p)");
    std::string a = name, b = p;
    namelock[n].name = makenew(a.data());
    namelock[n].password = makenew(b.data());
    prolog2("END add_namelock(int n,char *name,char *p)");
}

// "lock WORD PASSWORD": the lock name is WORD and one space. A lock needs a
// word (a bare "lock" would lock the name " ", which every name matches),
// and takes only a word and password that locks.dat keeps whole: a field
// holds 32 bytes, the word's space included, and a cut lock would come back
// as another lock after a restart.
void lock_zone(const char *s) {
    prolog2("lock_zone(char *s)");
    std::vector<char> name(strlen(s) + 2), pw(strlen(s) + 1);
    get_c(name.data(), s);
    get_a(pw.data(), s);
    if (!name[0]) {
        addtext("Usage: lock WORD [PASSWORD]");
        prolog2("END lock_zone(char *s) (exit no word)");
        return;
    }
    if (strlen(name.data()) > field - 1) {
        addtext("NOPE: Lock word too long (at most 31 characters)");
        prolog2("END lock_zone(char *s) (exit word too long)");
        return;
    }
    if (strlen(pw.data()) > field) {
        addtext("NOPE: Lock password too long (at most 32 characters)");
        prolog2("END lock_zone(char *s) (exit password too long)");
        return;
    }
    strcat(name.data(), " ");
    int n = find_namelock(name.data());
    if (n < 0) {
        if (nnamelock > maxlock) {
            addtext("NOPE: Too many locks");
            prolog2("END lock_zone(char *s) (exit too many locks)");
            return;
        }
        n = nnamelock++;
        add_namelock(n, name.data(), pw.data());
        lock_by_name.add(namelock[n].name, n);
    } else {
        // The same name: the index entry stands.
        add_namelock(n, name.data(), pw.data());
    }
    addtext("Name set locked!");
    save_locks();
    hooks.lock_set(n);
    prolog2("END lock_zone(char *s) (exit locked!)");
}

void del_namelock(int n) {
    prolog2("del_namelock(int n)");
    lock_by_name.drop(std::string_view(namelock[n].name), n);
    --nnamelock;
    if (n != nnamelock) {
        lock_by_name.moved(std::string_view(namelock[nnamelock].name), nnamelock, n);
        namelock[n] = std::move(namelock[nnamelock]);
    }
    namelock[nnamelock] = namelock_{};
    prolog2("END del_namelock(int n)");
}

// "unlock WORD": removes the lock named WORD and one space.
void unlock_name(const char *s) {
    prolog2("unlock_name(char *s)");
    std::string key = std::string(s) + " ";
    int n = find_namelock(key.c_str());
    if (n == -1) {
        addtext("Name is not locked!");
        prolog2("END unlock_name(char *s) (exit not locked)");
        return;
    }
    addtext("Name set unlocked!");
    hooks.lock_removed(namelock[n]);
    del_namelock(n);
    save_locks();
    prolog2("END unlock_name(char *s) (exit now unlocked)");
}

// Whether a new zone named s is refused. Every lock whose name matches (its
// first length-1 bytes as a prefix, or the whole name inside s) needs its
// password somewhere inside the post's password; in private mode at least
// one lock must match.
int islocked(const char *s) {
    prolog2("islocked(char *s)");
    const char *w = reinterpret_cast<const char *>(&pack[46]);
    size_t len = strlen(s);
    int allow = 1;
    for (int i = 0; i < nnamelock; ++i) {
        const std::string &l = namelock[i].name;
        // An empty lock name gives 65535 and never applies.
        uint16_t k = uint16_t(l.size() - 1);
        if (len < k) continue;
        bool prefix = memcmp(s, l.data(), k) == 0;
        if (!prefix && !strstr(s, l.c_str())) continue;
        allow = 0;
        if (strstr(w, namelock[i].password.c_str())) continue;
        ++stats.refused[SR_DENIED];
        prolog2(prefix ? "END islocked(char *s) (exit wrong password FOR)" : "END islocked(char *s) (exit wrong password MID)");
        return 1;
    }
    if (privatemode) {
        // A name that matched a lock with its password is admitted; any
        // other is refused for private mode.
        if (allow) ++stats.refused[SR_PRIVATE];
        prolog2("END islocked(char *s) (exit private mode active)");
        return allow;
    }
    prolog2("END islocked(char *s) (exit not locked or correct password)");
    return 0;
}
