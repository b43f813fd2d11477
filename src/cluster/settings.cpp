// The shared registry's settings.
#include "cluster/settings.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "shell/savefile.h"

namespace {

bool number(const std::string &s, long most, long &v) {
    if (s.empty() || s.size() > 6) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    v = strtol(s.c_str(), nullptr, 10);
    return v <= most;
}

} // namespace

bool parse_redis(const char *s, redis_where &w, std::string &why) {
    std::string t = s ? s : "";
    why = "VXDIRSRV_REDIS must be ADDR:PORT or ADDR:PORT/DB with an IPv4 address, or unix:PATH (got \"" + t + "\")";
    w.addr.clear();
    w.unix_path.clear();
    w.port = w.db = 0;
    if (t.rfind("unix:", 0) == 0) {
        std::string p = t.substr(5);
        if (p.empty() || p[0] != '/' || p.size() > 100) return false;
        w.unix_path = p;
        w.text = t;
        return true;
    }
    size_t colon = t.find(':');
    if (colon == std::string::npos) return false;
    std::string host = t.substr(0, colon), rest = t.substr(colon + 1), db;
    size_t slash = rest.find('/');
    if (slash != std::string::npos) {
        db = rest.substr(slash + 1);
        rest = rest.substr(0, slash);
    }
    in_addr a{};
    long port = 0, d = 0;
    // inet_pton takes only the four-part dotted form: no names, no shorthand.
    if (inet_pton(AF_INET, host.c_str(), &a) != 1) return false;
    if (!number(rest, 65535, port) || port == 0) return false;
    if (slash != std::string::npos && !number(db, 9999, d)) return false;
    w.addr = host;
    w.port = int(port);
    w.db = int(d);
    w.text = t;
    return true;
}

bool valid_cluster(const char *s) {
    size_t n = s ? strlen(s) : 0;
    if (n == 0 || n > 64) return false;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (!isalnum(c) && c != '_' && c != '.' && c != '-') return false;
    }
    return true;
}

bool redis_from_env(redis_where &w, std::string &why) {
    w = redis_where{};
    const char *r = getenv("VXDIRSRV_REDIS");
    const char *c = getenv("VXDIRSRV_CLUSTER");
    const char *pf = getenv("VXDIRSRV_REDIS_PASSWORD_FILE");
    const char *u = getenv("VXDIRSRV_REDIS_USER");
    bool has_r = r && *r, has_c = c && *c;
    if (!has_r) {
        if (has_c || (pf && *pf) || (u && *u)) {
            why = "VXDIRSRV_CLUSTER, VXDIRSRV_REDIS_PASSWORD_FILE and VXDIRSRV_REDIS_USER need VXDIRSRV_REDIS";
            return false;
        }
        return true;
    }
    if (!parse_redis(r, w, why)) return false;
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
        // A regular file only, read without waiting (a FIFO there would hold up the start).
        std::string text;
        if (!read_regular(pf, text, 64 * 1024) || text.empty()) {
            why = "VXDIRSRV_REDIS_PASSWORD_FILE: cannot read " + std::string(pf);
            w = redis_where{};
            return false;
        }
        std::string line = text.substr(0, text.find('\n'));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) {
            why = "VXDIRSRV_REDIS_PASSWORD_FILE: the first line of " + std::string(pf) + " is empty";
            w = redis_where{};
            return false;
        }
        w.password = line;
    } else if (!w.user.empty()) {
        why = "VXDIRSRV_REDIS_USER needs VXDIRSRV_REDIS_PASSWORD_FILE";
        w = redis_where{};
        return false;
    }
    return true;
}
