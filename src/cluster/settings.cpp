// The shared registry's settings.
#include "cluster/settings.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "shell/savefile.h"

namespace {

// Accepts only 1 to 6 ASCII digits, so strtol cannot overflow and leading zeros pass ("000080"
// gives 80). On a value over most, v is still set but the result is false.
bool number(const std::string &s, long most, long &v) {
    if (s.empty() || s.size() > 6) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    v = strtol(s.c_str(), nullptr, 10);
    return v <= most;
}

// "ADDR:PORT" with an IPv4 literal and a port from 1 to 65535.
bool host_port(const std::string &t, std::string &host, int &port) {
    size_t colon = t.find(':');
    if (colon == std::string::npos) return false;
    in_addr a{};
    long p = 0;
    // inet_pton takes only the four-part dotted form: no names, no shorthand.
    if (inet_pton(AF_INET, t.substr(0, colon).c_str(), &a) != 1) return false;
    // Port 0 is refused here, and "65536" fails the upper bound inside number.
    if (!number(t.substr(colon + 1), 65535, p) || p == 0) return false;
    host = t.substr(0, colon);
    port = int(p);
    return true;
}

// The first line of a password file, read without waiting (a FIFO there
// would hold up the start); false with the reason, which never holds it.
bool read_password(const char *var, const char *path, std::string &out, std::string &why) {
    std::string text;
    // A file that read_regular refuses, or one that is empty, fails with the variable's name and
    // the path in the reason.
    if (!read_regular(path, text, 64 * 1024) || text.empty()) {
        why = std::string(var) + ": cannot read " + path;
        return false;
    }
    // With no newline, find gives npos and the whole text is the line. A CRLF ending loses its
    // '\r' on the next line, so "pw\r\n" gives "pw".
    std::string line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
        why = std::string(var) + ": the first line of " + path + " is empty";
        return false;
    }
    out = line;
    return true;
}

} // namespace

bool parse_redis(const char *s, redis_where &w, std::string &why) {
    std::string t = s ? s : "";
    // The reason is set before any check so that every false return carries it. A true return
    // leaves it set as well, so callers read it only on false.
    why = "VXDIRSRV_REDIS must be ADDR:PORT or ADDR:PORT/DB with an IPv4 address, or unix:PATH (got \"" + t + "\")";
    // Both forms are cleared first, so a unix path never keeps an old addr and port, and a failure
    // leaves them empty.
    w.addr.clear();
    w.unix_path.clear();
    w.port = w.db = 0;
    if (t.rfind("unix:", 0) == 0) {
        std::string p = t.substr(5);
        // The path must be absolute and at most 100 characters long; a bare "unix:" fails.
        if (p.empty() || p[0] != '/' || p.size() > 100) return false;
        w.unix_path = p;
        w.text = t;
        return true;
    }
    std::string hp = t, db, host;
    size_t slash = t.find('/');
    if (slash != std::string::npos) {
        db = t.substr(slash + 1);
        hp = t.substr(0, slash);
    }
    int port = 0;
    long d = 0;
    if (!host_port(hp, host, port)) return false;
    if (slash != std::string::npos && !number(db, 9999, d)) return false;
    w.addr = host;
    w.port = port;
    w.db = int(d);
    w.text = t;
    return true;
}

bool parse_sentinels(const char *s, redis_where &w, std::string &why) {
    std::string t = s ? s : "";
    why = "VXDIRSRV_REDIS_SENTINELS must be ADDR:PORT[,ADDR:PORT...] with IPv4 addresses, at most 16 (got \"" + t + "\")";
    w.sentinels.clear();
    size_t at = 0;
    for (;;) {
        // Each comma-separated part is checked in turn. An empty part, as after a trailing comma,
        // fails host_port. A 17th entry fails the count, and any failure clears the whole list.
        size_t comma = t.find(',', at);
        sentinel_addr a;
        if (!host_port(t.substr(at, comma == std::string::npos ? std::string::npos : comma - at), a.addr, a.port) ||
            w.sentinels.size() == 16) {
            w.sentinels.clear();
            return false;
        }
        w.sentinels.push_back(a);
        if (comma == std::string::npos) return true;
        at = comma + 1;
    }
}

// The name follows the cluster-name rule. addr and port are cleared here because the Sentinels
// supply them later. This DB overrides any earlier one.
bool parse_master(const char *s, redis_where &w, std::string &why) {
    std::string t = s ? s : "", name = t, db;
    why = "VXDIRSRV_REDIS_MASTER must be NAME or NAME/DB, the name with 1 to 64 letters, digits, '_', '.' or '-' (got \"" +
          t + "\")";
    size_t slash = t.find('/');
    long d = 0;
    if (slash != std::string::npos) {
        name = t.substr(0, slash);
        // "NAME/" fails, since number rejects an empty DB.
        if (!number(t.substr(slash + 1), 9999, d)) return false;
    }
    if (!valid_cluster(name.c_str())) return false;
    w.master = name;
    w.db = int(d);
    w.addr.clear();
    w.port = 0;
    w.unix_path.clear();
    w.text = "sentinel " + t;
    return true;
}

bool valid_cluster(const char *s) {
    size_t n = s ? strlen(s) : 0;
    if (n == 0 || n > 64) return false;
    for (size_t i = 0; i < n; ++i) {
        // Casting to unsigned char keeps isalnum defined for bytes above 127.
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (!isalnum(c) && c != '_' && c != '.' && c != '-') return false;
    }
    return true;
}

bool redis_from_env(redis_where &w, std::string &why) {
    // Resetting first means an unset configuration returns true with empty text (off), and every
    // failure also leaves w at its defaults.
    w = redis_where{};
    const char *r = getenv("VXDIRSRV_REDIS");
    const char *c = getenv("VXDIRSRV_CLUSTER");
    const char *pf = getenv("VXDIRSRV_REDIS_PASSWORD_FILE");
    const char *u = getenv("VXDIRSRV_REDIS_USER");
    const char *sn = getenv("VXDIRSRV_REDIS_SENTINELS");
    const char *mn = getenv("VXDIRSRV_REDIS_MASTER");
    const char *spf = getenv("VXDIRSRV_SENTINEL_PASSWORD_FILE");
    // A variable set to the empty string counts as unset.
    bool has_r = r && *r, has_c = c && *c, has_s = sn && *sn, has_m = mn && *mn;
    if (has_r && (has_s || has_m)) {
        why = "set either VXDIRSRV_REDIS or VXDIRSRV_REDIS_SENTINELS with VXDIRSRV_REDIS_MASTER, not both";
        return false;
    }
    if (has_s != has_m) {
        why = "VXDIRSRV_REDIS_SENTINELS and VXDIRSRV_REDIS_MASTER go together";
        return false;
    }
    if (spf && *spf && !has_s) {
        why = "VXDIRSRV_SENTINEL_PASSWORD_FILE needs VXDIRSRV_REDIS_SENTINELS";
        return false;
    }
    if (!has_r && !has_s) {
        if (has_c || (pf && *pf) || (u && *u)) {
            why = "VXDIRSRV_CLUSTER, VXDIRSRV_REDIS_PASSWORD_FILE and VXDIRSRV_REDIS_USER need VXDIRSRV_REDIS "
                  "or VXDIRSRV_REDIS_SENTINELS";
            return false;
        }
        return true;
    }
    // With VXDIRSRV_REDIS set, only parse_redis runs. Otherwise the Sentinel list is parsed first,
    // and the master name only if the list passed.
    if (has_r ? !parse_redis(r, w, why) : !parse_sentinels(sn, w, why) || !parse_master(mn, w, why)) {
        w = redis_where{};
        return false;
    }
    if (!has_c || !valid_cluster(c)) {
        why = "VXDIRSRV_CLUSTER must name the cluster with 1 to 64 letters, digits, '_', '.' or '-' (got \"" +
              std::string(c ? c : "") + "\")";
        w = redis_where{};
        return false;
    }
    w.cluster = c;
    if (u && *u) {
        w.user = u;
        for (char ch : w.user)
            if (isspace(static_cast<unsigned char>(ch)) || w.user.size() > 128) {
                why = "VXDIRSRV_REDIS_USER must be one word";
                w = redis_where{};
                return false;
            }
    }
    if (pf && *pf) {
        if (!read_password("VXDIRSRV_REDIS_PASSWORD_FILE", pf, w.password, why)) {
            w = redis_where{};
            return false;
        }
    } else if (!w.user.empty()) {
        why = "VXDIRSRV_REDIS_USER needs VXDIRSRV_REDIS_PASSWORD_FILE";
        w = redis_where{};
        return false;
    }
    // The Sentinel password is optional; its file is read only when the variable is set.
    if (spf && *spf && !read_password("VXDIRSRV_SENTINEL_PASSWORD_FILE", spf, w.sentinel_password, why)) {
        w = redis_where{};
        return false;
    }
    return true;
}
