// The ban list and its file: one address or prefix a line, "#" starts a
// comment, blank lines are fine.
//
//   # spam hosts
//   203.0.113.7
//   198.51.100.0/24     # a whole network
//
// Read at start-up and again whenever the file changes; "ban" and "unban"
// rewrite it in place of the operator, keeping every other line.
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "server/abuse.h"
#include "server/hooks.h"
#include "server/server.h"
#include "shell/console.h"
#include "shell/savefile.h"
#include "shell/net.h"

extern std::string ban_path;
extern bool bans_on;

namespace {

prefix_set bans;

// The file as last loaded or written: a change of any of these is a change.
struct ident_ {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{}, ctime{};
    bool operator==(const ident_ &o) const {
        return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
    }
};
ident_ loaded;

ident_ ident_of(const char *path) {
    ident_ i;
    struct stat st {};
    if (stat(path, &st) != 0) return i;
    i = {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    return i;
}

// A ban file larger than this is refused whole, not read in part.
constexpr size_t most_bytes = 64u << 20;
// Bad lines said on the console per load; the rest are counted.
constexpr int most_said = 10;

// The whole file; a missing file is empty. False on any other failure
// (not a regular file, a read that failed, too large).
bool read_text(const char *path, std::string &text, std::string &why) {
    if (read_regular(path, text, most_bytes)) return true;
    if (errno == ENOENT) return true;
    why = errno == EFBIG ? "larger than 64 MiB" : read_error(errno);
    return false;
}

// A line without its comment and the blanks around it.
std::string_view entry_of(std::string_view line) {
    size_t hash = line.find('#');
    if (hash != std::string_view::npos) line = line.substr(0, hash);
    while (!line.empty() && strchr(" \t\r", line.front())) line.remove_prefix(1);
    while (!line.empty() && strchr(" \t\r\n", line.back())) line.remove_suffix(1);
    return line;
}

// Fill set from the text; with say, bad lines are reported by file name
// and line number and skipped.
void parse_text(const std::string &text, prefix_set &set, bool say) {
    set.clear();
    int n = 0, bad = 0;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        std::string_view line(text.data() + at, nl - at);
        at = nl + 1;
        ++n;
        std::string_view e = entry_of(line);
        if (e.empty()) continue;
        prefix_ p;
        const char *why = nullptr;
        if (parse_prefix(e, p, why)) {
            set.add(p);
            continue;
        }
        if (say && ++bad <= most_said) {
            char b[256];
            snprintf(b, sizeof b, "%.40s line %d: %s: %.*s", ban_path.c_str(), n, why, int(e.size() < 24 ? e.size() : 24),
                     e.data());
            addtext(b);
        }
    }
    if (say && bad > most_said) {
        char b[256];
        snprintf(b, sizeof b, "%.40s: %d more bad lines skipped.", ban_path.c_str(), bad - most_said);
        addtext(b);
    }
    set.finish();
}

// Remove the zones and connections of banned addresses, one line each.
void apply_bans() {
    char b[256];
    for (int i = 0; i < nzone;) {
        if (!bans.has(zone[size_t(i)].ip)) {
            ++i;
            continue;
        }
        snprintf(b, sizeof b, "BANNED %s: zone removed: %.60s", dotted(zone[size_t(i)].ip), zone[size_t(i)].name.c_str());
        addtext(b);
        // Bans are each server's own: the registry keeps the zone for the
        // servers that do not ban its address.
        kill_zone(zone[size_t(i)]);
    }
    for (int i = 0; i < ncon;) {
        uint32_t a = con[size_t(i)].ip.sin.sin_addr.s_addr;
        if (!bans.has(a)) {
            ++i;
            continue;
        }
        snprintf(b, sizeof b, "BANNED %s: connection removed.", dotted(a));
        addtext(b);
        kill_con(i);
    }
}

// The file beside which the new one is written: the real one, when the
// setting names a link, so the link stays a link.
std::string real_path() {
    char r[PATH_MAX];
    if (realpath(ban_path.c_str(), r)) return r;
    return ban_path;
}

// Write all of data at the start of f and cut f there; false on any failure.
bool put_all(int f, const std::string &data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t r = pwrite(f, data.data() + done, data.size() - done, off_t(done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        done += size_t(r);
    }
    return ftruncate(f, off_t(data.size())) == 0 && fsync(f) == 0;
}

// The ban file rewritten where it is, for a file whose directory takes no
// new file (a read-only /etc with the file alone made writable, as a
// service manager's bind mount does): the new text over the old, and the
// old text put back if the new one does not go in whole.
bool rewrite_in_place(const std::string &path, const std::string &old, const std::string &text) {
    int f = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (f < 0) return false;
    struct stat st {};
    if (fstat(f, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(f);
        errno = EINVAL;
        return false;
    }
    if (put_all(f, text)) return close(f) == 0;
    int e = errno;
    if (!put_all(f, old)) {
        // Said by the caller: what is in the file now is not known.
        e = errno;
        close(f);
        errno = e;
        return false;
    }
    close(f);
    errno = e;
    return false;
}

// Whether a failed replacement was refused by the directory or the mount
// rather than by the disk: the file itself may still be writable.
bool refused_by_directory(int e) {
    return e == EROFS || e == EACCES || e == EPERM || e == EBUSY || e == EXDEV;
}

// Replace the ban file's text old with text: a temporary file in the same
// directory, written, flushed to disk and renamed over the old one, so the
// file is whole at every moment. The new file keeps the old one's
// permissions. Where the directory takes no new file, the file is
// rewritten in place instead, and that is said once.
bool write_text(const std::string &old, const std::string &text, std::string &why) {
    std::string path = real_path();
    mode_t mode = 0644;
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
    if (replace_file(path, std::span(reinterpret_cast<const uint8_t *>(text.data()), text.size()), mode)) return true;
    int e = errno;
    if (!refused_by_directory(e) || !S_ISREG(st.st_mode)) {
        why = strerror(e);
        return false;
    }
    if (!rewrite_in_place(path, old, text)) {
        char b[160];
        snprintf(b, sizeof b, "%s; in place: %s", strerror(e), strerror(errno));
        why = b;
        return false;
    }
    static bool said = false;
    if (!said) {
        char b[256];
        snprintf(b, sizeof b, "%.60s rewritten in place: its directory takes no new file (%.40s).", path.c_str(),
                 strerror(e));
        addtext(b);
        said = true;
    }
    return true;
}

// The argument of "ban" and "unban" as a prefix; false after saying why.
bool arg_prefix(const char *cmd, const char *arg, prefix_ &p) {
    char b[256];
    if (!bans_on) {
        addtext("no ban file");
        return false;
    }
    std::string_view a = entry_of(arg);
    const char *why = nullptr;
    if (a.empty()) {
        snprintf(b, sizeof b, "usage: %s ADDR[/LEN]", cmd);
        addtext(b);
        return false;
    }
    if (!parse_prefix(a, p, why)) {
        snprintf(b, sizeof b, "%s %.40s: %s", cmd, std::string(a).c_str(), why);
        addtext(b);
        return false;
    }
    return true;
}

// Load text as the list after writing it, so the watch sees no change.
void adopt(const std::string &text) {
    parse_text(text, bans, false);
    loaded = ident_of(ban_path.c_str());
}

} // namespace

bool banned(uint32_t addr_net) { return bans.has(addr_net); }
const prefix_set &ban_list() { return bans; }

void bans_load() {
    if (!bans_on) {
        bans.clear();
        loaded = ident_{};
        return;
    }
    loaded = ident_of(ban_path.c_str());
    std::string text, why;
    if (!read_text(ban_path.c_str(), text, why)) {
        // A file that cannot be read keeps the list as it was.
        char b[256];
        snprintf(b, sizeof b, "%.60s not read: %.40s", ban_path.c_str(), why.c_str());
        addtext(b);
        return;
    }
    parse_text(text, bans, true);
}

void bans_check() {
    if (!bans_on) return;
    if (ident_of(ban_path.c_str()) == loaded) return;
    size_t before = bans.size();
    bans_load();
    char b[256];
    snprintf(b, sizeof b, "Ban list reloaded: %zu entries (was %zu).", bans.size(), before);
    addtext(b);
    apply_bans();
}

// "ban ADDR[/LEN]": add a line to the ban file and act on it at once.
void ban_cmd(const char *arg) {
    prefix_ p;
    if (!arg_prefix("ban", arg, p)) return;
    std::string text, why;
    char b[256];
    std::string name = prefix_text(p);
    if (!read_text(ban_path.c_str(), text, why)) {
        snprintf(b, sizeof b, "ban %s: ban file not read: %.60s", name.c_str(), why.c_str());
        addtext(b);
        return;
    }
    prefix_set now;
    parse_text(text, now, false);
    if (now.has_exact(p)) {
        snprintf(b, sizeof b, "%s is already banned.", name.c_str());
        addtext(b);
        adopt(text);
        apply_bans();
        return;
    }
    std::string old = text;
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += name + "\n";
    if (!write_text(old, text, why)) {
        snprintf(b, sizeof b, "ban %s: ban file not written: %.60s", name.c_str(), why.c_str());
        addtext(b);
        return;
    }
    adopt(text);
    snprintf(b, sizeof b, "%s banned.", name.c_str());
    addtext(b);
    apply_bans();
}

// "unban ADDR[/LEN]": remove the lines that list exactly this prefix.
void unban_cmd(const char *arg) {
    prefix_ p;
    if (!arg_prefix("unban", arg, p)) return;
    std::string text, why;
    char b[256];
    std::string name = prefix_text(p);
    if (!read_text(ban_path.c_str(), text, why)) {
        snprintf(b, sizeof b, "unban %s: ban file not read: %.60s", name.c_str(), why.c_str());
        addtext(b);
        return;
    }
    std::string kept;
    int removed = 0;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        size_t end = nl == std::string::npos ? text.size() : nl + 1;
        std::string_view line(text.data() + at, end - at);
        at = end;
        prefix_ q;
        const char *reason = nullptr;
        if (parse_prefix(entry_of(line), q, reason) && q == p) {
            ++removed;
            continue;
        }
        kept.append(line);
    }
    if (!removed) {
        adopt(text);
        prefix_ hit;
        if (bans.find(htonl(p.net), hit) && hit.len < p.len)
            snprintf(b, sizeof b, "%s is not banned itself; %s still bans it.", name.c_str(), prefix_text(hit).c_str());
        else
            snprintf(b, sizeof b, "%s is not banned.", name.c_str());
        addtext(b);
        return;
    }
    if (!write_text(text, kept, why)) {
        snprintf(b, sizeof b, "unban %s: ban file not written: %.60s", name.c_str(), why.c_str());
        addtext(b);
        return;
    }
    adopt(kept);
    snprintf(b, sizeof b, "%s unbanned.", name.c_str());
    addtext(b);
}
