// The zone list as JSON and the counters as Prometheus text.
#include "web/render.h"

#include <cinttypes>
#include <cstdio>

#include "cluster/cluster.h"
#include "server/stats.h"
#include "server/tables.h"
#include "shell/net.h"

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there does
// not start one (overlong forms, surrogates and code points past U+10FFFF
// are not valid).
size_t utf8_len(std::string_view s, size_t i) {
    // b reads s[i + k] with no bound of its own, so every b(k) past the first is reached only
    // after cont(k) has found that byte inside s; callers pass an i below s.size().
    auto b = [&](size_t k) { return uint8_t(s[i + k]); };
    // A continuation byte has the form 10xxxxxx, so its top two bits masked with 0xc0 give 0x80; a
    // byte past the end of s never counts.
    auto cont = [&](size_t k) { return i + k < s.size() && (b(k) & 0xc0) == 0x80; };
    uint8_t c = b(0);
    // ASCII, control bytes included, is one byte long here; json_text escapes those bytes itself.
    if (c < 0x80) return 1;
    // 0xc0 and 0xc1 are left out because any two-byte sequence they start encodes a code point
    // below U+0080, an overlong form.
    if (c >= 0xc2 && c <= 0xdf) return cont(1) ? 2 : 0;
    if (c >= 0xe0 && c <= 0xef) {
        if (!cont(1) || !cont(2)) return 0;
        // For example, e0 9f bf would be U+07FF, which fits in two bytes, so it gives 0.
        if (c == 0xe0 && b(1) < 0xa0) return 0; // overlong
        // For example, ed a0 80 would be U+D800, the first surrogate.
        if (c == 0xed && b(1) > 0x9f) return 0; // surrogate
        return 3;
    }
    if (c >= 0xf0 && c <= 0xf4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        if (c == 0xf0 && b(1) < 0x90) return 0; // overlong
        // For example, f4 90 80 80 would be U+110000.
        if (c == 0xf4 && b(1) > 0x8f) return 0; // past U+10FFFF
        return 4;
    }
    // Stray continuation bytes (0x80 to 0xbf) and 0xf5 to 0xff reach here.
    return 0;
}

void put_u(std::string &out, unsigned v) {
    char b[8];
    snprintf(b, sizeof b, "\\u%04x", v);
    out += b;
}

// 24 bytes hold any long long, sign and terminator included.
void put_num(std::string &out, long long v) {
    char b[24];
    snprintf(b, sizeof b, "%lld", v);
    out += b;
}

void put_key(std::string &out, const char *k) {
    out += '"';
    out += k;
    out += "\":";
}

// One metric family's HELP and TYPE lines.
void family(std::string &out, const char *name, const char *type, const char *help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// One sample: name{labels} value. Labels are ours, never network text.
void sample(std::string &out, const char *name, const char *labels, uint64_t v) {
    // snprintf would cut a line longer than 255 characters; the names and labels built in this
    // file stay far below that.
    char b[256];
    if (labels && *labels)
        snprintf(b, sizeof b, "%s{%s} %" PRIu64 "\n", name, labels, v);
    else
        snprintf(b, sizeof b, "%s %" PRIu64 "\n", name, v);
    out += b;
}

// These arrays are indexed by the same numbers as the stats arrays, so entry p names row p of each
// counter.
constexpr const char *port_names[SP_PORTS] = {"client", "zone", "control"};
constexpr const char *kind_names[SK_KINDS] = {"echo",      "list",    "ack",  "disconnect", "post",
                                              "handshake", "version", "show", "other"};
constexpr const char *refusal_names[SR_REFUSALS] = {"table_full", "conflict", "denied", "private", "name_too_long"};
constexpr const char *abuse_names[SA_REASONS] = {"banned", "rate", "zone_cap"};

// Which kinds each port can receive.
bool port_has(int p, int k) {
    // Datagrams of no known kind are counted on every port.
    if (k == SK_OTHER) return true;
    // The client port's kinds are the ones numbered up to SK_DISCONNECT, the first four entries of
    // kind_names.
    if (p == SP_CLIENT) return k <= SK_DISCONNECT;
    if (p == SP_ZONE) return k == SK_POST || k == SK_HANDSHAKE;
    // The port left over is the control port.
    return k == SK_VERSION || k == SK_SHOW;
}

// One counter per port.
void per_port(std::string &out, const char *name, const char *help, const std::array<uint64_t, SP_PORTS> &v) {
    family(out, name, "counter", help);
    char l[64];
    for (int p = 0; p < SP_PORTS; ++p) {
        snprintf(l, sizeof l, "port=\"%s\"", port_names[p]);
        sample(out, name, l, v[size_t(p)]);
    }
}

} // namespace

// A status not in http_codes falls back to the slot of 500, which is listed, so the recursion goes
// one level deep at most: 418 gives slot 4.
size_t http_slot(int code) {
    for (size_t i = 0; i < http_codes.size(); ++i)
        if (http_codes[i] == code) return i;
    return http_slot(500);
}

void json_text(std::string &out, std::string_view raw) {
    out += '"';
    for (size_t i = 0; i < raw.size();) {
        size_t n = utf8_len(raw, i);
        // A byte that starts no valid sequence is replaced by itself alone, and the walk starts
        // again at the next byte, so one damaged byte never swallows its neighbours.
        if (n == 0) {
            out += "\xef\xbf\xbd"; // U+FFFD for one stray byte
            ++i;
            continue;
        }
        if (n > 1) {
            // U+2028 and U+2029 end a line in older script parsers.
            if (n == 3 && raw.substr(i, 2) == "\xe2\x80" && (uint8_t(raw[i + 2]) & 0xfe) == 0xa8)
                put_u(out, 0x2000u + (uint8_t(raw[i + 2]) & 0x3fu));
            else
                out.append(raw.substr(i, n));
            i += n;
            continue;
        }
        // From here on, n is 1: one ASCII byte.
        unsigned char c = uint8_t(raw[i++]);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<':
        case '>':
        case '&': put_u(out, c); break;
        default:
            if (c < 0x20 || c == 0x7f)
                put_u(out, c);
            else
                out += char(c);
        }
    }
    out += '"';
}

// Each byte becomes two digits, high nibble first; for example, "Ab" gives "4162". The names can
// then be compared byte for byte, whatever json_text replaced.
void json_hex(std::string &out, std::string_view raw) {
    static constexpr char digits[] = "0123456789abcdef";
    out += '"';
    for (unsigned char c : raw) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    out += '"';
}

void zones_json(std::string &out, time_t generated) {
    // The buffer is emptied first, so a caller can pass the same string on every call.
    out.clear();
    out += "{\"server\":{";
    put_key(out, "release");
    json_text(out, release);
    out += ',';
    put_key(out, "wire_version");
    json_text(out, version);
    out += ',';
    put_key(out, "address");
    json_text(out, dotted(myip));
    out += "},";
    put_key(out, "generated");
    put_num(out, (long long)generated);
    out += ",\"zones\":[";
    for (int i = 0; i < nzone; ++i) {
        const zone_ &z = zone[size_t(i)];
        // A comma goes before every zone but the first, so the array stays valid JSON for zero,
        // one or many zones.
        if (i) out += ',';
        out += '{';
        put_key(out, "name");
        json_text(out, z.name);
        out += ',';
        put_key(out, "name_hex");
        json_hex(out, z.name);
        out += ',';
        put_key(out, "address");
        json_text(out, dotted(z.ip));
        out += ',';
        // The port's two bytes travel as posted; read in network order
        // they are the zone server's port.
        put_key(out, "port");
        // The two bytes of the stored value are swapped; for example, 0x901f gives 0x1f90, which
        // is 8080.
        put_num(out, (z.port & 0xff) << 8 | z.port >> 8);
        out += ',';
        put_key(out, "players");
        // The player count is printed as stored, sign and all.
        put_num(out, z.qels);
        out += ',';
        put_key(out, "version");
        put_num(out, z.ver);
        out += ',';
        put_key(out, "description");
        json_text(out, z.desc);
        out += ',';
        put_key(out, "description_hex");
        json_hex(out, z.desc);
        out += ',';
        put_key(out, "expires");
        put_num(out, (long long)z.live);
        out += '}';
    }
    out += "]}\n";
}

void metrics_text(std::string &out, const http_counts &http) {
    out.clear();
    int xfers = 0;
    // A connection counts as a transfer while its f holds a descriptor that is not negative.
    for (int i = 0; i < ncon; ++i)
        if (con[size_t(i)].f.get() >= 0) ++xfers;
    family(out, "vxdirsrv_zones", "gauge", "Zones listed now.");
    sample(out, "vxdirsrv_zones", nullptr, uint64_t(nzone));
    family(out, "vxdirsrv_connections", "gauge", "Client hosts connected now.");
    sample(out, "vxdirsrv_connections", nullptr, uint64_t(ncon));
    family(out, "vxdirsrv_locks", "gauge", "Name locks held now.");
    sample(out, "vxdirsrv_locks", nullptr, uint64_t(nnamelock));
    family(out, "vxdirsrv_transfers", "gauge", "Zone-list transfers in progress now.");
    sample(out, "vxdirsrv_transfers", nullptr, uint64_t(xfers));
    family(out, "vxdirsrv_list_images_bytes", "gauge",
           "Bytes of zone-list images held now by running transfers (one per list, shared).");
    sample(out, "vxdirsrv_list_images_bytes", nullptr, list_image_bytes);

    family(out, "vxdirsrv_datagrams_received_total", "counter", "Datagrams received, by port and kind.");
    char l[96];
    // A port and kind pair that port_has rejects is left out rather than shown as a zero series.
    for (int p = 0; p < SP_PORTS; ++p)
        for (int k = 0; k < SK_KINDS; ++k) {
            if (!port_has(p, k)) continue;
            snprintf(l, sizeof l, "port=\"%s\",kind=\"%s\"", port_names[p], kind_names[k]);
            sample(out, "vxdirsrv_datagrams_received_total", l, stats.received[size_t(p)][size_t(k)]);
        }
    per_port(out, "vxdirsrv_datagrams_sent_total", "Datagrams sent, by port.", stats.sent);
    per_port(out, "vxdirsrv_bytes_received_total", "Datagram bytes received, by port.", stats.bytes_received);
    per_port(out, "vxdirsrv_bytes_sent_total", "Datagram bytes sent, by port.", stats.bytes_sent);

    family(out, "vxdirsrv_posts_refused_total", "counter", "Zone posts refused, by reason.");
    for (int r = 0; r < SR_REFUSALS; ++r) {
        snprintf(l, sizeof l, "reason=\"%s\"", refusal_names[r]);
        sample(out, "vxdirsrv_posts_refused_total", l, stats.refused[size_t(r)]);
    }
    family(out, "vxdirsrv_abuse_dropped_total", "counter", "Datagrams dropped unhandled, by reason.");
    for (int r = 0; r < SA_REASONS; ++r) {
        snprintf(l, sizeof l, "reason=\"%s\"", abuse_names[r]);
        sample(out, "vxdirsrv_abuse_dropped_total", l, stats.abuse[size_t(r)]);
    }
    family(out, "vxdirsrv_kernel_dropped_total", "counter",
           "Datagrams the kernel dropped on the UDP ports: receive buffers full.");
    sample(out, "vxdirsrv_kernel_dropped_total", nullptr, net_drops());
    family(out, "vxdirsrv_hosts_refused_total", "counter", "Datagrams from new client hosts refused: table full.");
    sample(out, "vxdirsrv_hosts_refused_total", nullptr, stats.hosts_refused);
    family(out, "vxdirsrv_budget_held_total", "counter", "Datagrams held back by the outbound budgets.");
    sample(out, "vxdirsrv_budget_held_total", nullptr, stats.budget_held);
    family(out, "vxdirsrv_transfers_total", "counter", "Zone-list transfers ended, by result.");
    sample(out, "vxdirsrv_transfers_total", "result=\"completed\"", stats.transfers_completed);
    sample(out, "vxdirsrv_transfers_total", "result=\"abandoned\"", stats.transfers_abandoned);
    family(out, "vxdirsrv_http_requests_total", "counter", "HTTP requests answered, by status.");
    // http[i] counts the status http_codes[i], the slot that http_slot returned when the answer
    // was given.
    for (size_t i = 0; i < http_codes.size(); ++i) {
        snprintf(l, sizeof l, "code=\"%d\"", http_codes[i]);
        sample(out, "vxdirsrv_http_requests_total", l, http[i]);
    }
    // The registry families appear only with the cluster on; a lone server's exposition has no
    // registry series at all.
    if (cluster_on()) {
        family(out, "vxdirsrv_registry_up", "gauge", "1 when in step with the shared registry, 0 when serving alone.");
        sample(out, "vxdirsrv_registry_up", nullptr, reg_stats.up ? 1 : 0);
        family(out, "vxdirsrv_registry_changes_total", "counter",
               "Changes sent to the shared registry and learnt from the other servers.");
        sample(out, "vxdirsrv_registry_changes_total", "direction=\"sent\"", reg_stats.sent);
        sample(out, "vxdirsrv_registry_changes_total", "direction=\"received\"", reg_stats.received);
    }
    family(out, "process_start_time_seconds", "gauge", "Start time of the process since the Unix epoch in seconds.");
    sample(out, "process_start_time_seconds", nullptr, uint64_t(started_at));
    family(out, "vxdirsrv_build_info", "gauge", "The release and wire version of the running server.");
    // Both versions come from the program itself, never from the network.
    snprintf(l, sizeof l, "version=\"%s\",wire_version=\"%s\"", release, version);
    // The value is always 1; the versions are carried in the labels.
    sample(out, "vxdirsrv_build_info", l, 1);
}
