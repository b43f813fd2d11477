// The web side's HTTP: two listeners (the public zone list, the metrics)
// run by libmicrohttpd without a thread of its own, in its epoll mode. Its
// epoll descriptor is watched by the loop and MHD_run is called when that is
// ready or the library's time-out is due, so every handler runs in a loop
// turn like a datagram handler and reads the tables directly.
#include "web/web.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <microhttpd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "server/stats.h"
#include "server/tables.h"
#include "shell/clock.h"
#include "shell/console.h"
#include "web/history.h"
#include "web/render.h"

extern const unsigned char asset_index_html[], asset_app_js[], asset_style_css[];
extern const size_t asset_index_html_len, asset_app_js_len, asset_style_css_len;

namespace {

// Hostile clients get bounded room: connections in all and from one
// address (VXDIRSRV_HTTP_PER_ADDR), seconds of silence, seconds for a whole
// request, and bytes for the request line and headers.
constexpr unsigned maxconns = 256;
constexpr unsigned perip_default = 8;
constexpr unsigned idle_s = 10;
constexpr int64_t request_ms = 5000;
constexpr size_t conn_memory = 8192;
unsigned maxperip = perip_default;
// The zone list is rebuilt at most this often.
constexpr int64_t rebuild_ms = 1000;

constexpr char csp[] = "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
                       "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

enum side_ { PUBLIC, METRICS };

struct listener_ {
    side_ side;
    const char *what;
    bool wanted = false;
    uint32_t addr = 0;
    uint16_t port = 0;
    MHD_Daemon *d = nullptr;
    int epfd = -1;
};

listener_ listeners[2] = {{PUBLIC, "HTTP"}, {METRICS, "Metrics"}};
std::string json_path;

http_counts http{};

// An open connection and the time by which its request must be in whole:
// the library's time-out counts only silence, so a client sending a byte
// now and then would hold its place for ever. The first request is due
// request_ms after the connection; a further one on the same connection
// request_ms after the silence the library allows. due is 0 while an
// answer is under way.
struct conn_ {
    int fd = -1;
    int64_t due = 0;
    bool cut = false; // shut down, the library closes it at its next run
};
std::vector<std::unique_ptr<conn_>> conns;

conn_ *conn_of(MHD_Connection *c) {
    const MHD_ConnectionInfo *i = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return i ? static_cast<conn_ *>(i->socket_context) : nullptr;
}

void on_connection(void *, MHD_Connection *c, void **ctx, MHD_ConnectionNotificationCode code) {
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        auto k = std::make_unique<conn_>();
        const MHD_ConnectionInfo *i = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
        k->fd = i ? i->connect_fd : -1;
        k->due = mono_ms() + request_ms;
        *ctx = k.get();
        conns.push_back(std::move(k));
    } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
        auto *k = static_cast<conn_ *>(*ctx);
        std::erase_if(conns, [k](const std::unique_ptr<conn_> &x) { return x.get() == k; });
        *ctx = nullptr;
    }
}

// A request answered: the next one on this connection has its own time.
void on_completed(void *, MHD_Connection *c, void **, MHD_RequestTerminationCode) {
    if (conn_ *k = conn_of(c)) k->due = mono_ms() + int64_t(idle_s) * 1000 + request_ms;
}

// Shut the connections whose request is late; the library then reads the
// end of the stream and closes them in the run that follows.
void cut_late() {
    int64_t t = mono_ms();
    for (auto &k : conns) {
        if (k->cut || !k->due || k->due > t || k->fd < 0) continue;
        shutdown(k->fd, SHUT_RDWR);
        k->cut = true;
    }
}

// A JSON answer as served: its text, tag and two ready answers, rebuilt only
// when what it shows changed. Answers are reference-counted by the library:
// one still being sent outlives its replacement.
struct body_ {
    std::string text;
    std::string etag;
    MHD_Response *ok = nullptr;
    MHD_Response *same = nullptr; // 304
    uint64_t gen = 0;
    bool built = false;
    int64_t at = 0;
};
// The zone list, rebuilt when the table changed and a second has passed;
// the history, when a sample was taken.
body_ body, hist;

// The JSON file: which list it holds and whether the last write failed.
uint64_t file_gen = 0;
bool file_written = false;
bool file_failed = false;

MHD_Response *page = nullptr, *script = nullptr, *style = nullptr;

void say(const char *fmt, const char *a, const char *b) {
    snprintf(buff, sizeof buff, fmt, a, b);
    addtext(buff);
}

std::string addr_text(const listener_ &l) {
    char b[32];
    snprintf(b, sizeof b, "%s:%u", dotted(l.addr), unsigned(ntohs(l.port)));
    return b;
}

void header(MHD_Response *r, const char *k, const char *v) { MHD_add_response_header(r, k, v); }

MHD_Response *static_answer(const unsigned char *data, size_t n, const char *type) {
    // The resources are part of the program and live as long as it does.
    MHD_Response *r = MHD_create_response_from_buffer(n, const_cast<unsigned char *>(data), MHD_RESPMEM_PERSISTENT);
    header(r, "Content-Type", type);
    header(r, "Cache-Control", "max-age=300");
    header(r, "X-Content-Type-Options", "nosniff");
    header(r, "Content-Security-Policy", csp);
    header(r, "Referrer-Policy", "no-referrer");
    return r;
}

// FNV-1a of the body: the same list gives the same tag.
std::string tag_of(const std::string &s) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    char b[24];
    snprintf(b, sizeof b, "\"%016llx\"", (unsigned long long)h);
    return b;
}

void json_headers(MHD_Response *r, const body_ &b, const char *cache) {
    header(r, "Cache-Control", cache);
    header(r, "Access-Control-Allow-Origin", "*");
    header(r, "ETag", b.etag.c_str());
    header(r, "X-Content-Type-Options", "nosniff");
}

// New answers for the text just built into b.
void rebuilt(body_ &b, uint64_t gen, const char *cache) {
    b.gen = gen;
    b.built = true;
    b.at = mono_ms();
    b.etag = tag_of(b.text);
    if (b.ok) MHD_destroy_response(b.ok);
    if (b.same) MHD_destroy_response(b.same);
    b.ok = MHD_create_response_from_buffer(b.text.size(), b.text.data(), MHD_RESPMEM_MUST_COPY);
    header(b.ok, "Content-Type", "application/json");
    json_headers(b.ok, b, cache);
    b.same = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
    json_headers(b.same, b, cache);
}

// Rebuild the zone list when the table changed and a second has passed.
void refresh_body() {
    if (body.built && (body.gen == zones_changed || mono_ms() - body.at < rebuild_ms)) return;
    zones_json(body.text, now());
    rebuilt(body, zones_changed, "max-age=5");
}

// Write the zone list to the JSON file: a temporary file beside it, then
// renamed over it, so a reader sees the old list or the new one whole.
void write_file() {
    std::string tmp = json_path + ".XXXXXX";
    int f = mkostemp(tmp.data(), O_CLOEXEC);
    const char *err = nullptr;
    if (f < 0) {
        err = strerror(errno);
    } else {
        ssize_t w = write(f, body.text.data(), body.text.size());
        if (w != ssize_t(body.text.size())) err = w < 0 ? strerror(errno) : "short write";
        if (!err && fchmod(f, 0644) != 0) err = strerror(errno);
        if (close(f) != 0 && !err) err = strerror(errno);
        if (!err && rename(tmp.c_str(), json_path.c_str()) != 0) err = strerror(errno);
        if (err) unlink(tmp.c_str());
    }
    file_gen = body.gen;
    file_written = true;
    // A failure is said once, not every second.
    if (err && !file_failed) say("JSON file not written: %.60s: %.40s", json_path.c_str(), err);
    if (!err && file_failed) say("JSON file written again: %.60s%s", json_path.c_str(), "");
    file_failed = err != nullptr;
}

void json_file_duty() {
    if (json_path.empty()) return;
    refresh_body();
    if (!file_written || file_gen != body.gen) write_file();
}

MHD_Result answer(MHD_Connection *c, int code, MHD_Response *r) {
    ++http[http_slot(code)];
    // The request is in: no more waiting for it.
    if (conn_ *k = conn_of(c)) k->due = 0;
    return MHD_queue_response(c, unsigned(code), r);
}

// A short text answer built for this request.
MHD_Result text_answer(MHD_Connection *c, int code, const std::string &text, const char *type,
                       const char *allow = nullptr) {
    MHD_Response *r = MHD_create_response_from_buffer(text.size(), const_cast<char *>(text.data()), MHD_RESPMEM_MUST_COPY);
    header(r, "Content-Type", type);
    header(r, "Cache-Control", "no-store");
    header(r, "X-Content-Type-Options", "nosniff");
    if (allow) header(r, "Allow", allow);
    MHD_Result q = answer(c, code, r);
    MHD_destroy_response(r);
    return q;
}

// 200 "ok" while all three UDP ports are bound; 503 and the reason otherwise.
MHD_Result health(MHD_Connection *c) {
    static constexpr const char *names[SP_PORTS] = {"client", "zone", "control"};
    std::string why;
    for (int p = 0; p < SP_PORTS; ++p)
        if (!port_bound[size_t(p)]) why += std::string(why.empty() ? "" : ", ") + names[p] + " port not bound";
    if (why.empty()) return text_answer(c, 200, "ok\n", "text/plain; charset=utf-8");
    return text_answer(c, 503, why + "\n", "text/plain; charset=utf-8");
}

// A JSON body, or 304 when the client holds it already.
MHD_Result json_answer(MHD_Connection *c, const body_ &b) {
    const char *inm = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "If-None-Match");
    if (inm && (strstr(inm, b.etag.c_str()) || strcmp(inm, "*") == 0)) return answer(c, 304, b.same);
    return answer(c, 200, b.ok);
}

MHD_Result zone_list(MHD_Connection *c) {
    refresh_body();
    return json_answer(c, body);
}

MHD_Result history(MHD_Connection *c) {
    if (!hist.built || hist.gen != history_gen()) {
        history_json(hist.text);
        rebuilt(hist, history_gen(), "max-age=30");
    }
    return json_answer(c, hist);
}

MHD_Result on_request(void *cls, MHD_Connection *c, const char *url, const char *method, const char *,
                      const char *, size_t *upload_size, void **state) {
    auto *l = static_cast<listener_ *>(cls);
    bool get = strcmp(method, "GET") == 0 || strcmp(method, "HEAD") == 0;
    // The first call only sees the headers. Any other method is refused at
    // once: an answer given this early also closes the connection unread.
    if (!*state) {
        *state = l;
        if (!get) return text_answer(c, 405, "only GET and HEAD\n", "text/plain; charset=utf-8", "GET, HEAD");
        return MHD_YES;
    }
    // A body sent along with a GET is skipped.
    if (*upload_size) {
        *upload_size = 0;
        return MHD_YES;
    }
    if (strcmp(url, "/healthz") == 0) return health(c);
    if (l->side == METRICS) {
        if (strcmp(url, "/metrics") == 0) {
            static std::string m;
            metrics_text(m, http);
            return text_answer(c, 200, m, "text/plain; version=0.0.4; charset=utf-8");
        }
    } else {
        if (strcmp(url, "/zones.json") == 0) return zone_list(c);
        if (strcmp(url, "/history.json") == 0 && history_on()) return history(c);
        if (strcmp(url, "/") == 0) return answer(c, 200, page);
        if (strcmp(url, "/app.js") == 0) return answer(c, 200, script);
        if (strcmp(url, "/style.css") == 0) return answer(c, 200, style);
    }
    return text_answer(c, 404, "not found\n", "text/plain; charset=utf-8");
}

// A listening socket of our own, so a port that cannot be had says why.
int listen_on(const listener_ &l, std::string &why) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) {
        why = strerror(errno);
        return -1;
    }
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = l.addr;
    a.sin_port = l.port;
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(s, 128) != 0) {
        why = strerror(errno);
        close(s);
        return -1;
    }
    return s;
}

void open_listener(listener_ &l) {
    std::string where = addr_text(l), why;
    int s = listen_on(l, why);
    if (s >= 0) {
        l.d = MHD_start_daemon(MHD_USE_EPOLL, 0, nullptr, nullptr, on_request, &l, MHD_OPTION_LISTEN_SOCKET, s,
                               MHD_OPTION_CONNECTION_LIMIT, maxconns, MHD_OPTION_PER_IP_CONNECTION_LIMIT, maxperip,
                               MHD_OPTION_CONNECTION_TIMEOUT, idle_s, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
                               conn_memory, MHD_OPTION_SIGPIPE_HANDLED_BY_APP, 1, MHD_OPTION_NOTIFY_CONNECTION,
                               on_connection, nullptr, MHD_OPTION_NOTIFY_COMPLETED, on_completed, nullptr,
                               MHD_OPTION_END);
        if (!l.d) {
            close(s);
            why = "the HTTP library did not start";
        }
    }
    if (!l.d) {
        snprintf(buff, sizeof buff, "%s port %s not open: %.60s", l.what, where.c_str(), why.c_str());
        addtext(buff);
        return;
    }
    l.epfd = MHD_get_daemon_info(l.d, MHD_DAEMON_INFO_EPOLL_FD)->epoll_fd;
    watch_fd(l.epfd, WM_WEB);
    say(l.side == PUBLIC ? "%s listener on %s: the zone list." : "%s listener on %s.", l.what, where.c_str());
}

// When the loop must call in: the library's time-out, or the JSON file's
// next write while the list has changed.
int64_t web_when() {
    int64_t at = -1;
    auto sooner = [&](int64_t t) {
        if (at < 0 || t < at) at = t;
    };
    for (auto &l : listeners) {
        MHD_UNSIGNED_LONG_LONG ms;
        if (l.d && MHD_get_timeout(l.d, &ms) == MHD_YES) sooner(mono_ms() + int64_t(ms));
    }
    if (!json_path.empty() && (!file_written || zones_changed != file_gen)) sooner(body.at + rebuild_ms);
    for (auto &k : conns)
        if (k->due && !k->cut) sooner(k->due);
    return at;
}

} // namespace

bool web_addr(const char *s, uint32_t &addr, uint16_t &port, std::string &why) {
    const char *colon = strrchr(s, ':');
    if (!colon || colon == s) {
        why = "must be ADDR:PORT, e.g. 127.0.0.1:9490";
        return false;
    }
    std::string host(s, size_t(colon - s));
    in_addr a{};
    if (inet_pton(AF_INET, host.c_str(), &a) != 1) {
        why = "the address must be IPv4 in dotted form";
        return false;
    }
    char *end = nullptr;
    errno = 0;
    unsigned long p = strtoul(colon + 1, &end, 10);
    if (!isdigit(uint8_t(colon[1])) || *end || errno || p == 0 || p > 65535) {
        why = "the port must be a number from 1 to 65535";
        return false;
    }
    addr = a.s_addr;
    port = htons(uint16_t(p));
    return true;
}

void web_from_env() {
    const char *names[2] = {"VXDIRSRV_HTTP", "VXDIRSRV_METRICS"};
    for (int i = 0; i < 2; ++i) {
        listener_ &l = listeners[i];
        l.wanted = false;
        const char *e = getenv(names[i]);
        if (!e || !*e) continue;
        std::string why;
        if (!web_addr(e, l.addr, l.port, why)) {
            fprintf(stderr, "vxdirsrv: %s %s (got \"%s\")\n", names[i], why.c_str(), e);
            exit(2);
        }
        l.wanted = true;
    }
    history_from_env(listeners[PUBLIC].wanted);
    // One address holds at most this many connections; a reverse proxy,
    // all its clients behind one address, needs more.
    maxperip = perip_default;
    const char *pa = getenv("VXDIRSRV_HTTP_PER_ADDR");
    if (pa && *pa) {
        char *end = nullptr;
        errno = 0;
        unsigned long v = strtoul(pa, &end, 10);
        if (!isdigit(uint8_t(*pa)) || *end || errno || v < 1 || v > maxconns) {
            fprintf(stderr, "vxdirsrv: VXDIRSRV_HTTP_PER_ADDR must be a number from 1 to %u (got \"%.40s\")\n",
                    maxconns, pa);
            exit(2);
        }
        maxperip = unsigned(v);
    }
    json_path.clear();
    const char *j = getenv("VXDIRSRV_JSON_FILE");
    if (j && *j) {
        std::string p = j;
        std::string dir = p.find('/') == std::string::npos ? "." : p.substr(0, p.rfind('/') + 1);
        struct stat st{};
        const char *why = nullptr;
        if (p.back() == '/' || (stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
            why = "names a directory, not a file";
        else if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            why = "is in a directory that does not exist";
        if (why) {
            fprintf(stderr, "vxdirsrv: VXDIRSRV_JSON_FILE %s (got \"%s\")\n", why, j);
            exit(2);
        }
        json_path = p;
    }
}

void web_start() {
    bool any = false;
    for (auto &l : listeners) {
        if (!l.wanted) continue;
        if (!page) {
            page = static_answer(asset_index_html, asset_index_html_len, "text/html; charset=utf-8");
            script = static_answer(asset_app_js, asset_app_js_len, "text/javascript; charset=utf-8");
            style = static_answer(asset_style_css, asset_style_css_len, "text/css; charset=utf-8");
        }
        open_listener(l);
        any = any || l.d;
    }
    if (any || !json_path.empty()) add_deadline(web_when, WM_WEB);
    json_file_duty();
    history_start();
}

void web_message(uint32_t w) {
    cut_late();
    for (auto &l : listeners) {
        if (!l.d || (w && uint32_t(l.epfd) != w)) continue;
        // At its limit the library stops listening; it listens again only
        // at the start of its next run, so a run that freed a place is
        // followed by one more, or waiting clients would wait for a time-out.
        unsigned before = MHD_get_daemon_info(l.d, MHD_DAEMON_INFO_CURRENT_CONNECTIONS)->num_connections;
        MHD_run(l.d);
        if (before >= maxconns &&
            MHD_get_daemon_info(l.d, MHD_DAEMON_INFO_CURRENT_CONNECTIONS)->num_connections < maxconns)
            MHD_run(l.d);
        if (w) sock_rearm_read(l.epfd);
    }
    if (!w) json_file_duty();
}

void web_stop() {
    history_stop();
    for (auto &l : listeners) {
        if (!l.d) continue;
        unwatch_fd(l.epfd);
        MHD_stop_daemon(l.d);
        l.d = nullptr;
        l.epfd = -1;
    }
    for (MHD_Response **r : {&page, &script, &style, &body.ok, &body.same, &hist.ok, &hist.same}) {
        if (*r) MHD_destroy_response(*r);
        *r = nullptr;
    }
    body = body_{};
    hist = body_{};
    conns.clear();
    file_written = file_failed = false;
    http = {};
}
