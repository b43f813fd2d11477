// The registry's records as text, Redis's replies, the shared entries of
// the tables, and the registry's console lines (see records.h).
#include "cluster/records.h"

#include <algorithm>
#include <hiredis/hiredis.h>

#include "server/index.h"
#include "server/shared.h"
#include "shell/console.h"

namespace reg {

// A decimal number as the script writes them; anything longer than 18
// digits stops there (what Redis holds is read, never trusted to fit).
int64_t to_i64(std::string_view s) {
    int64_t v = 0;
    bool neg = !s.empty() && s[0] == '-';
    size_t end = std::min(s.size(), size_t(neg ? 19 : 18));
    for (size_t i = neg ? 1 : 0; i < end; ++i) {
        if (s[i] < '0' || s[i] > '9') break;
        v = v * 10 + (s[i] - '0');
    }
    return neg ? -v : v;
}

std::vector<std::string_view> split0(std::string_view s) {
    std::vector<std::string_view> f;
    for (;;) {
        size_t z = s.find('\0');
        f.push_back(s.substr(0, z));
        if (z == std::string_view::npos) return f;
        s.remove_prefix(z + 1);
    }
}

bool is_batch(std::string_view m) { return m.size() >= 2 && m[0] == 'm' && m[1] == '\0'; }

bool split_batch(std::string_view m, std::string_view &from, std::vector<std::string_view> &out) {
    out.clear();
    if (!is_batch(m)) return false;
    size_t at = m.find('\0', 2);
    if (at == std::string_view::npos) return false;
    from = m.substr(2, at - 2);
    while (at < m.size()) {
        // \0 LEN \0 CHANGE
        if (m[at] != '\0') return false;
        size_t z = m.find('\0', at + 1);
        if (z == std::string_view::npos || z == at + 1 || z - at - 1 > 9) return false;
        size_t n = 0;
        for (size_t i = at + 1; i < z; ++i) {
            if (m[i] < '0' || m[i] > '9') return false;
            n = n * 10 + size_t(m[i] - '0');
        }
        if (n > m.size() - z - 1) return false;
        out.push_back(m.substr(z + 1, n));
        at = z + 1 + n;
    }
    return !out.empty();
}

// A zone as the registry keeps it, without its number.
std::string zone_rec(const zone_ &z) {
    std::string r;
    r.reserve(64 + z.password.size() + z.desc.size());
    r.append(std::to_string(int64_t(z.live))).push_back('\0');
    r.append(std::to_string(z.ip)).push_back('\0');
    r.append(std::to_string(z.port)).push_back('\0');
    r.append(std::to_string(z.qels)).push_back('\0');
    r.append(std::to_string(z.ver)).push_back('\0');
    r.append(z.password).push_back('\0');
    r.append(z.desc);
    return r;
}

// rev \0 live \0 ip \0 port \0 qels \0 ver \0 password \0 desc
bool parse_zone(std::string_view name, std::string_view v, zone_ &z) {
    auto f = split0(v);
    if (f.size() != 8 || name.empty() || name.size() > 120 || name.find('\0') != std::string_view::npos) return false;
    z = zone_{};
    z.name = name;
    z.rev = to_i64(f[0]);
    z.live = time_t(to_i64(f[1]));
    z.ip = uint32_t(to_i64(f[2]));
    z.port = uint16_t(to_i64(f[3]));
    z.qels = int32_t(to_i64(f[4]));
    z.ver = int32_t(to_i64(f[5]));
    z.password = f[6].substr(0, 400);
    z.desc = f[7].substr(0, 400);
    if (z.desc.empty()) z.desc = nodesc;
    return true;
}

bool parse_lock(std::string_view name, std::string_view v, namelock_ &l) {
    auto f = split0(v);
    if (f.size() != 2 || name.find('\0') != std::string_view::npos) return false;
    l = namelock_{};
    l.name = name;
    l.rev = to_i64(f[0]);
    l.password = f[1];
    return true;
}

// The console shows no line of 120 characters or more: a longer one (the
// two rule settings, a long socket path or reason) goes out in pieces, cut
// at the last space that fits, or hard where there is none.
void say(const std::string &s) {
    constexpr size_t most = 119;
    std::string_view rest = s;
    while (rest.size() > most) {
        size_t cut = rest.substr(0, most + 1).rfind(' ');
        if (cut == std::string_view::npos || cut == 0) cut = most;
        addtext(std::string(rest.substr(0, cut)).c_str());
        rest.remove_prefix(cut);
        if (!rest.empty() && rest[0] == ' ') rest.remove_prefix(1);
    }
    addtext(std::string(rest).c_str());
}

void overruled(char kind, std::string_view name, std::string_view what) {
    std::string s = "REGISTRY OVERRULED: ";
    s.append(kind == 'l' ? "lock " : "zone ").append(name).append(" ").append(what).append(".");
    say(s);
}

zone_ *shared_zone(std::string_view name) {
    int i = zone_by_name.find(name);
    if (i < 0 || zone_private(zone[size_t(i)])) return nullptr;
    return &zone[size_t(i)];
}

namelock_ *shared_lock(std::string_view name) {
    int i = lock_by_name.find(name);
    return i < 0 ? nullptr : &namelock[size_t(i)];
}

// --- replies ---

bool is_str(const redisReply *r) { return r && (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS); }
std::string_view str(const redisReply *r) { return is_str(r) ? std::string_view(r->str, r->len) : std::string_view(); }
int64_t num(const redisReply *r) {
    if (!r) return 0;
    if (r->type == REDIS_REPLY_INTEGER) return r->integer;
    return to_i64(str(r));
}

} // namespace reg
