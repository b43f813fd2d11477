// The web side of the real binary over loopback: the endpoints, their error
// statuses, ETag and 304, the connection caps, the JSON file, the settings,
// the metrics through promtool and the page in a real browser.
#include <iterator>
#include <thread>
#include <nlohmann/json.hpp>

#include "harness.h"
#include "http.h"

using namespace e2e;
using json = nlohmann::json;

namespace {

// Used as a zone name in several tests: it must come back byte for byte in the JSON, and in the
// browser test as escaped text in a table cell with no element made from it.
const std::string hostile = "<img src=x onerror=alert(1)>";

// Each test gets its own pair of spare TCP ports. The server is held by pointer so that most tests
// call start(), while a few build it themselves with other options.
class web : public ::testing::Test {
  protected:
    uint16_t http_port = spare_tcp_port();
    uint16_t metrics_port = spare_tcp_port();
    // Null until start() runs or a test assigns it; zones(), metrics() and post() dereference it,
    // so they may only be called after that.
    std::unique_ptr<server> s;

    // Turns each listener on by adding its setting with the fixture's port. emplace does not
    // overwrite a key that is already there, so a caller's own VXDIRSRV_HTTP or VXDIRSRV_METRICS
    // value wins. Extra files are placed in the server's directory before it starts.
    void start(std::map<std::string, std::string> env = {}, bool with_http = true, bool with_metrics = true,
               std::map<std::string, std::string> files = {}) {
        if (with_http) env.emplace("VXDIRSRV_HTTP", "127.0.0.1:" + std::to_string(http_port));
        if (with_metrics) env.emplace("VXDIRSRV_METRICS", "127.0.0.1:" + std::to_string(metrics_port));
        s = std::make_unique<server>(options{.files = files, .env = env});
        ASSERT_TRUE(s->running());
    }

    // Every zone posted through this helper shares the password "pw". The EachEndpoint test relies
    // on that to check that the password never appears in the JSON.
    void post(const udp &z, const std::string &name, int16_t players = 3, const std::string &desc = "") {
        ASSERT_TRUE(post_ok(*s, z, {.name = name, .password = "pw", .desc = desc, .players = players}));
    }

    // With exceptions off (no callback, allow_exceptions false), a body that is not JSON gives a
    // discarded value instead of throwing. Indexing such a value then finds no zones.
    json zones() {
        auto a = http_get(http_port, "/zones.json");
        EXPECT_EQ(a.status, 200);
        return json::parse(a.body, nullptr, false);
    }

    // Reads the text exposition into a map keyed by the metric name plus its label set. Comment
    // and blank lines are skipped. Because operator[] on the result gives 0 for a series that is
    // absent, a test expecting 0 also passes when the line is missing.
    std::map<std::string, unsigned long long> metrics() {
        auto a = http_get(metrics_port, "/metrics");
        EXPECT_EQ(a.status, 200);
        std::map<std::string, unsigned long long> m;
        std::istringstream in(a.body);
        for (std::string l; std::getline(in, l);) {
            if (l.empty() || l[0] == '#') continue;
            // The split is at the last space, so the key keeps the labels whole. For example,
            // `x_total{code="404"} 2` gives the key `x_total{code="404"}` and the value 2. stoull
            // throws if the value is not an integer.
            size_t sp = l.rfind(' ');
            m[l.substr(0, sp)] = std::stoull(l.substr(sp + 1));
        }
        return m;
    }
};

} // namespace

// Covers the list listener (JSON, HEAD, the page and its script and style) and the metrics
// listener. It also checks that neither listener serves the other's paths and that keep-alive
// holds.
TEST_F(web, EachEndpointAnswersOnItsListener) {
    start();
    udp z("127.0.0.5");
    post(z, "Alpha", 7, "first zone");
    post(z, hostile, 2, "<b>desc</b>");

    auto j = http_get(http_port, "/zones.json");
    ASSERT_EQ(j.status, 200);
    EXPECT_EQ(j.header("content-type"), "application/json");
    EXPECT_EQ(j.header("cache-control"), "max-age=5");
    EXPECT_EQ(j.header("access-control-allow-origin"), "*");
    EXPECT_FALSE(j.header("etag").empty());
    json list = json::parse(j.body, nullptr, false);
    ASSERT_FALSE(list.is_discarded()) << j.body;
    ASSERT_EQ(list["zones"].size(), 2u);
    // Zones come back in posting order, and the address is the source address of the posting
    // socket.
    EXPECT_EQ(list["zones"][0]["name"], "Alpha");
    EXPECT_EQ(list["zones"][0]["players"], 7);
    EXPECT_EQ(list["zones"][0]["address"], "127.0.0.5");
    EXPECT_EQ(list["zones"][1]["name"], hostile);
    EXPECT_EQ(list["zones"][1]["description"], "<b>desc</b>");
    EXPECT_EQ(list["server"]["wire_version"], "1.08");
    // Looks for the password as a quoted JSON string anywhere in the body, not just in one field.
    EXPECT_EQ(j.body.find("\"pw\""), std::string::npos);

    // A HEAD answer must announce the same length as the GET body while sending no body.
    auto head = http_get(http_port, "/zones.json", "", "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-length"), std::to_string(j.body.size()));
    EXPECT_TRUE(head.body.empty());

    auto page = http_get(http_port, "/");
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
    std::string csp = page.header("content-security-policy");
    // The policy must allow scripts from the page's own origin and must not allow inline script.
    // The loop below then checks that every script tag loads a file.
    EXPECT_NE(csp.find("script-src 'self'"), std::string::npos) << csp;
    EXPECT_EQ(csp.find("unsafe-inline"), std::string::npos) << csp;
    // Every script of the page is a file of its own.
    for (size_t at = 0; (at = page.body.find("<script", at)) != std::string::npos; ++at)
        EXPECT_EQ(page.body.compare(at, 13, "<script src=\""), 0) << page.body.substr(at, 40);
    auto js = http_get(http_port, "/app.js");
    EXPECT_EQ(js.status, 200);
    EXPECT_EQ(js.header("content-type"), "text/javascript; charset=utf-8");
    // The script must write names through textContent and never through innerHTML; the browser
    // test checks the same behaviour in a real DOM.
    EXPECT_NE(js.body.find("textContent"), std::string::npos);
    EXPECT_EQ(js.body.find("innerHTML"), std::string::npos);
    EXPECT_EQ(http_get(http_port, "/style.css").header("content-type"), "text/css; charset=utf-8");

    // /healthz is on both listeners, so either one can serve as a liveness probe.
    for (uint16_t p : {http_port, metrics_port}) {
        auto h = http_get(p, "/healthz");
        EXPECT_EQ(h.status, 200);
        EXPECT_EQ(h.body, "ok\n");
    }
    auto m = http_get(metrics_port, "/metrics");
    EXPECT_EQ(m.status, 200);
    EXPECT_EQ(m.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    // The newlines on both sides make this match a whole line. A longer value such as 20 or a
    // labelled series would not match.
    EXPECT_NE(m.body.find("\nvxdirsrv_zones 2\n"), std::string::npos);

    // Operational figures are not public, and the list is not on the metrics listener.
    EXPECT_EQ(http_get(http_port, "/metrics").status, 404);
    // Paths belong to one listener each; the same path on the other listener is 404.
    EXPECT_EQ(http_get(metrics_port, "/zones.json").status, 404);
    EXPECT_EQ(http_get(metrics_port, "/").status, 404);

    // Keep-alive: several requests on one connection.
    http_conn c(http_port);
    ASSERT_TRUE(c.connected());
    // closed stays false, so the server kept the same connection open after each of the three
    // answers.
    for (int i = 0; i < 3; ++i) {
        auto a = c.request("GET", "/healthz");
        EXPECT_EQ(a.status, 200);
        EXPECT_FALSE(a.closed);
    }
}

// Each case uses a fresh connection, so an error that closes its connection cannot spoil the next
// case.
TEST_F(web, ErrorStatuses) {
    start();
    struct error_case {
        const char *what;
        std::string method, path, extra;
        int code;
    };
    // The two 9000-byte cases show that the request-line and header limits both lie below 9000
    // bytes, and that each limit has its own status.
    const error_case cases[] = {
        {"POST with a body", "POST", "/zones.json", "Content-Length: 5\r\n", 405},
        {"PUT", "PUT", "/", "Content-Length: 0\r\n", 405},
        {"DELETE", "DELETE", "/zones.json", "", 405},
        {"OPTIONS", "OPTIONS", "/", "", 405},
        {"unknown path", "GET", "/etc/passwd", "", 404},
        {"a path up", "GET", "/../zones.json", "", 404},
        {"a long request line", "GET", "/" + std::string(9000, 'a'), "", 414},
        {"long headers", "GET", "/", "X-Big: " + std::string(9000, 'b') + "\r\n", 431},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        http_conn k(http_port);
        ASSERT_TRUE(k.connected());
        // Only the POST case gets a body: the five bytes "hello" announced by its Content-Length:
        // 5, after a CRLF.
        auto a = k.request(c.method, c.path, c.extra + (c.method == "POST" ? "\r\nhello" : ""));
        EXPECT_EQ(a.status, c.code);
        // Every 405 must say which methods are allowed: GET and HEAD only.
        if (c.code == 405) {
            EXPECT_EQ(a.header("allow"), "GET, HEAD");
        }
    }
    // The server is unhurt: it answers on UDP and on HTTP.
    EXPECT_TRUE(s->sync());
    EXPECT_EQ(http_get(http_port, "/healthz").status, 200);
    auto m = metrics();
    // Four cases answer 405 and two answer 404. The 200 count includes at least the /healthz
    // request just above.
    EXPECT_EQ(m[R"(vxdirsrv_http_requests_total{code="405"})"], 4u);
    EXPECT_EQ(m[R"(vxdirsrv_http_requests_total{code="404"})"], 2u);
    EXPECT_GE(m[R"(vxdirsrv_http_requests_total{code="200"})"], 1u);
}

TEST_F(web, EtagAnswers304UntilTheListChanges) {
    start();
    udp z("127.0.0.5");
    post(z, "Alpha");
    auto first = http_get(http_port, "/zones.json");
    std::string tag = first.header("etag");
    ASSERT_FALSE(tag.empty());
    // Two GETs of an unchanged list must carry the same tag. Otherwise If-None-Match could never
    // match.
    EXPECT_EQ(http_get(http_port, "/zones.json").header("etag"), tag) << "the same list, another tag";

    auto same = http_get(http_port, "/zones.json", "If-None-Match: " + tag + "\r\n");
    EXPECT_EQ(same.status, 304);
    EXPECT_EQ(same.header("etag"), tag);
    EXPECT_TRUE(same.body.empty());
    // A tag that does not match gets the full 200 answer.
    EXPECT_EQ(http_get(http_port, "/zones.json", "If-None-Match: \"0000\"\r\n").status, 200);

    post(z, "Beta");
    // The list is rebuilt within a second or so of the change.
    http_answer now;
    // Polls every 100 ms for up to 5 s, because the list is rebuilt a short while after a change
    // rather than at once. The loop ends when the old tag stops matching.
    EXPECT_TRUE(eventually([&] {
        now = http_get(http_port, "/zones.json", "If-None-Match: " + tag + "\r\n");
        return now.status == 200;
    }, 5000ms, 100ms));
    EXPECT_NE(now.header("etag"), tag);
    EXPECT_NE(now.body.find("\"Beta\""), std::string::npos);
}

// The caps are 8 per address and 256 in all: 32 addresses × 8 connections.
TEST_F(web, ConnectionCapsPerAddressAndInAll) {
    start();
    std::vector<std::unique_ptr<http_conn>> open;
    // Each connection is bound to the given loopback source address, so the server sees distinct
    // client addresses.
    auto connect_from = [&](const std::string &src) {
        auto c = std::make_unique<http_conn>(http_port, src);
        EXPECT_TRUE(c->connected());
        return c;
    };
    // 8 from one address are served; the 9th is closed unanswered.
    for (int i = 0; i < 8; ++i) {
        open.push_back(connect_from("127.0.3.1"));
        ASSERT_EQ(open.back()->request("GET", "/healthz").status, 200) << "connection " << i;
    }
    {
        // Scoped so that the refused connection is gone before the next addresses connect.
        auto extra = connect_from("127.0.3.1");
        EXPECT_TRUE(extra->closed_by_server(3000ms)) << "a 9th connection from one address was kept";
    }
    // Up to 256 in all, from 31 more addresses.
    for (int h = 2; h <= 32; ++h)
        for (int i = 0; i < 8; ++i) {
            open.push_back(connect_from("127.0.3." + std::to_string(h)));
            ASSERT_EQ(open.back()->request("GET", "/healthz").status, 200) << "host " << h << " connection " << i;
        }
    // A 257th waits unserved while all places are taken...
    auto waiting = connect_from("127.0.3.33");
    ASSERT_TRUE(waiting->send_raw("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(waiting->read_answer(false, 2000ms).status, 0) << "a 257th connection was served";
    // The UDP side is not hurt by them.
    udp c(fresh_host());
    c.send(s->port.client, echo_request());
    auto r = c.recv(2000ms);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*r)[1], 2);
    // ...and is served as soon as another connection goes.
    open.pop_back();
    EXPECT_EQ(waiting->read_answer(false, 3000ms).status, 200);
}

// A reverse proxy comes from one address: VXDIRSRV_HTTP_PER_ADDR sets how
// many connections one address may hold.
TEST_F(web, PerAddressCapIsASetting) {
    // HTTP is on, metrics are off, and the per-address cap is raised to 20. The 21st connection
    // from the same address is closed.
    start({{"VXDIRSRV_HTTP_PER_ADDR", "20"}}, true, false);
    std::vector<std::unique_ptr<http_conn>> open;
    for (int i = 0; i < 20; ++i) {
        open.push_back(std::make_unique<http_conn>(http_port, "127.0.3.1"));
        ASSERT_EQ(open.back()->request("GET", "/healthz").status, 200) << "connection " << i;
    }
    http_conn extra(http_port, "127.0.3.1");
    EXPECT_TRUE(extra.closed_by_server(3000ms)) << "a 21st connection from one address was kept";
}

// Slow clients from many addresses that trickle their requests a byte a
// second (never idle) hold every place: the server closes each whose request
// has not arrived whole a few seconds after it connected, and /healthz,
// waiting behind them, is answered.
TEST_F(web, SlowClientsDoNotHoldThePlaces) {
    // 32 addresses × 8 connections fill all 256 places. Each connection sends a header line that
    // never ends, so no request is ever complete.
    start();
    std::vector<std::unique_ptr<http_conn>> slow;
    for (int h = 1; h <= 32; ++h)
        for (int i = 0; i < 8; ++i) {
            slow.push_back(std::make_unique<http_conn>(http_port, "127.0.4." + std::to_string(h)));
            ASSERT_TRUE(slow.back()->connected());
            ASSERT_TRUE(slow.back()->send_raw("GET /healthz HTTP/1.1\r\nX-Slow: "));
        }
    // Comes from an address of its own, so only the total cap stands in its way.
    http_conn health(http_port, "127.0.5.1");
    ASSERT_TRUE(health.connected());
    ASSERT_TRUE(health.send_raw("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto sent = clk::now();
    http_answer a;
    auto answered = sent;
    // Records which slow clients the server has closed, so they get no more bytes and are counted
    // once.
    std::vector<bool> gone(slow.size(), false);
    size_t ngone = 0;
    // A byte a second from each slow client still open, for at most 15
    // seconds, until /healthz is answered and every slow client is closed.
    for (int tick = 0; tick < 15 && (a.status == 0 || ngone < slow.size()); ++tick) {
        for (size_t i = 0; i < slow.size(); ++i) {
            if (gone[i]) continue;
            // A zero wait only checks whether the connection is already closed, without blocking
            // the tick.
            if (slow[i]->closed_by_server(0ms)) {
                gone[i] = true;
                ++ngone;
            } else {
                slow[i]->send_raw("a");
            }
        }
        if (a.status == 0) {
            // The 1 s read also paces the tick until /healthz is answered. After that, the 1 s
            // sleep keeps the byte-a-second rhythm.
            a = health.read_answer(false, 1000ms);
            answered = clk::now();
        } else {
            std::this_thread::sleep_for(1000ms);
        }
    }
    EXPECT_EQ(a.status, 200) << "/healthz was not answered while slow clients held the places";
    // The answer must come within 10 s of the request, well inside the 15 ticks.
    EXPECT_LT(answered - sent, 10s);
    EXPECT_EQ(ngone, slow.size()) << "slow clients still connected after 15 s of trickling";
}

// After a request, the connection must stay open for at least 5 s and be closed within the next 10
// s, that is, 15 s after the request.
TEST_F(web, IdleConnectionIsClosedAfterTenSeconds) {
    start();
    http_conn c(http_port);
    ASSERT_EQ(c.request("GET", "/healthz").status, 200);
    EXPECT_FALSE(c.closed_by_server(5000ms)) << "closed well before its idle time";
    EXPECT_TRUE(c.closed_by_server(10000ms)) << "still open 15 s after its last request";
}

TEST_F(web, JsonFileFollowsTheListAtMostOnceASecond) {
    start({{"VXDIRSRV_JSON_FILE", "zones.json"}}, true, false);
    fs::path f = s->dir() / "zones.json";
    // The file is written even while the table is empty, and it is world-readable (0644).
    ASSERT_TRUE(eventually([&] { return fs::exists(f); }));
    json j = json::parse(slurp(f), nullptr, false);
    ASSERT_FALSE(j.is_discarded());
    EXPECT_TRUE(j["zones"].empty());
    struct stat st {};
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // A post every 100 ms for 2.5 s: each write is a new file renamed into
    // place, so the inodes seen count the writes.
    udp z("127.0.0.5");
    // Each write renames a new file into place, which gives a new inode. With one write a second
    // at most, 2.5 s of posts plus the start-up file stay within 5 inodes.
    std::set<ino_t> seen;
    auto end = clk::now() + 2500ms;
    int posts = 0;
    // Every post has its own name Z0, Z1 and so on, so each post adds a zone and posts equals the
    // final count.
    for (int i = 0; clk::now() < end; ++i, ++posts) {
        z.send(s->port.zone, zone_post{.name = "Z" + std::to_string(i), .password = "pw"}.build());
        usleep(100000);
        if (stat(f.c_str(), &st) == 0) seen.insert(st.st_ino);
    }
    EXPECT_LE(seen.size(), 5u) << "rewritten more than once a second";
    // Waits until the server has handled every post, so the file's count can only grow toward
    // posts.
    ASSERT_TRUE(s->sync());
    // Once the posts stop, the file catches up with the table, and holds
    // what /zones.json serves.
    EXPECT_TRUE(eventually([&] {
        json k = json::parse(slurp(f), nullptr, false);
        return !k.is_discarded() && k["zones"].size() == size_t(posts);
    }, 4000ms, 100ms));
    json k = json::parse(slurp(f), nullptr, false);
    // The file and the endpoint must hold the same zones array.
    EXPECT_EQ(k["zones"], zones()["zones"]);
    // No temporary file is left beside it.
    for (auto &e : fs::directory_iterator(s->dir()))
        EXPECT_EQ(e.path().filename().string().rfind("zones.json.", 0), std::string::npos) << e.path();
}

TEST_F(web, JsonFileThatCannotBeWrittenIsSaidOnce) {
    // mkdtemp fills in the XXXXXX in place, giving a directory of its own under /tmp that is
    // removed at the end.
    char t[] = "/tmp/vx-json.XXXXXX";
    ASSERT_TRUE(mkdtemp(t));
    fs::path out = fs::path(t) / "out";
    fs::create_directory(out);
    std::string path = (out / "zones.json").string();
    start({{"VXDIRSRV_JSON_FILE", path}}, false, false);
    ASSERT_TRUE(eventually([&] { return fs::exists(path); }));
    // The directory goes away under the server: one console line, however
    // many changes follow; the UDP side goes on.
    fs::remove_all(out);
    udp z("127.0.0.5");
    post(z, "Alpha");
    EXPECT_TRUE(s->wait_line("JSON file not written: " + path + ": No such file or directory", 4000ms));
    // Takes a mark after the first failure line. The 1.5 s wait that follows is longer than the
    // once-a-second write pace, so a second failed attempt has time to happen.
    size_t m = s->mark();
    post(z, "Beta");
    usleep(1500000);
    EXPECT_TRUE(s->sync());
    EXPECT_FALSE(s->has_line_since(m, "JSON file not written")) << "said again";
    // Once it can be written again, it is, with the whole list.
    fs::create_directory(out);
    post(z, "Gamma");
    // Once the directory is back, the server must say the file is written again, and the file must
    // then hold all three zones.
    EXPECT_TRUE(s->wait_line("JSON file written again: " + path, 4000ms));
    EXPECT_TRUE(eventually([&] {
        json k = json::parse(slurp(path), nullptr, false);
        return !k.is_discarded() && k["zones"].size() == 3;
    }, 3000ms, 100ms));
    fs::remove_all(t);
}

// Each setting must stop the start: exit status 2, with the variable named on stderr. The cases
// cover an address without a host, a host name, a port above 65535, an empty port, port 0, a
// missing directory, a directory path, and cap values of 0, 257 and 8x. Caps of 16 and 20 are
// accepted elsewhere.
TEST_F(web, BadSettingsStopTheStart) {
    struct bad_case {
        const char *var, *value;
    };
    const bad_case cases[] = {
        {"VXDIRSRV_HTTP", "4980"},
        {"VXDIRSRV_HTTP", "localhost:4980"},
        {"VXDIRSRV_HTTP", "0.0.0.0:99999"},
        {"VXDIRSRV_METRICS", "127.0.0.1:"},
        {"VXDIRSRV_METRICS", "127.0.0.1:0"},
        {"VXDIRSRV_JSON_FILE", "/nonexistent-dir/zones.json"},
        {"VXDIRSRV_JSON_FILE", "/tmp/"},
        {"VXDIRSRV_HISTORY", "yes"},
        {"VXDIRSRV_HTTP_PER_ADDR", "0"},
        {"VXDIRSRV_HTTP_PER_ADDR", "257"},
        {"VXDIRSRV_HTTP_PER_ADDR", "8x"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.var) + "=" + c.value);
        // wait_ready is off because these servers never get ready; the test only waits for the
        // process to end.
        server b(options{.env = {{c.var, c.value}}, .wait_ready = false});
        EXPECT_TRUE(eventually([&] { return !b.running(); }, 5000ms));
        EXPECT_EQ(b.stop(), 2);
        EXPECT_NE(b.err_raw().find(c.var), std::string::npos) << b.err_raw();
    }
}

TEST_F(web, PortInUseIsAConsoleLineAndTheRestWorks) {
    // Someone else listens on the HTTP port.
    int other = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(http_port);
    ASSERT_EQ(bind(other, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    listen(other, 4);
    start();
    // Only a console line results. The metrics listener still answers and the UDP side still
    // syncs.
    EXPECT_TRUE(s->wait_line("HTTP port 127.0.0.1:" + std::to_string(http_port) + " not open: "));
    EXPECT_EQ(http_get(metrics_port, "/healthz").status, 200);
    EXPECT_TRUE(s->sync());
    close(other);
}

TEST_F(web, HealthIs503WhileAUdpPortIsNotBound) {
    // Fixed ports, so the server tries the very zone port taken just below.
    ports p = spare_ports();
    // The zone port is taken before the server starts.
    int taken = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // sin_addr left zero binds every address on that port.
    a.sin_port = htons(p.zone);
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    s = std::make_unique<server>(options{.env = {{"VXDIRSRV_METRICS", "127.0.0.1:" + std::to_string(metrics_port)}},
                                         .fixed = p});
    // /healthz reports the unbound port as a 503 with the reason in the body.
    auto h = http_get(metrics_port, "/healthz");
    EXPECT_EQ(h.status, 503);
    EXPECT_EQ(h.body, "zone port not bound\n");
    close(taken);
}

TEST_F(web, WebOffOpensNoTcpSocket) {
    s = std::make_unique<server>();
    // Every socket of the process, by inode, against the TCP table.
    std::set<std::string> inodes;
    // Each socket descriptor links to "socket:[inode]". For example, "socket:[12345]" has 14
    // characters, and substr(8, 5) gives "12345".
    for (auto &e : fs::directory_iterator("/proc/" + std::to_string(s->pid()) + "/fd")) {
        std::error_code ec;
        std::string t = fs::read_symlink(e.path(), ec).string();
        if (t.rfind("socket:[", 0) == 0) inodes.insert(t.substr(8, t.size() - 9));
    }
    ASSERT_FALSE(inodes.empty()) << "the UDP sockets were not seen";
    // In the data rows of these tables, the tenth field is the socket's inode. In the header row
    // that field is a column title, which never matches an inode.
    std::istringstream tcp(slurp("/proc/net/tcp") + slurp("/proc/net/tcp6"));
    for (std::string l; std::getline(tcp, l);) {
        std::istringstream w(l);
        std::vector<std::string> f{std::istream_iterator<std::string>(w), {}};
        if (f.size() > 9) {
            EXPECT_EQ(inodes.count(f[9]), 0u) << "a TCP socket: " << l;
        }
    }
}

// Fails instead of skipping when promtool is missing.
TEST_F(web, MetricsPassPromtool) {
    ASSERT_TRUE(have_tool("promtool")) << "promtool is missing: install the Debian package prometheus (deps/test.txt)";
    start();
    udp z("127.0.0.5");
    post(z, "Alpha");
    udp c(fresh_host());
    // One completed list transfer, one echo and one 404 make each checked counter a known value.
    auto got = fetch_list(c, s->port.client, 0);
    ASSERT_TRUE(got.complete) << got.error;
    c.send(s->port.client, echo_request());
    ASSERT_TRUE(c.recv().has_value());
    http_get(http_port, "/nope");
    auto m = http_get(metrics_port, "/metrics");
    // promtool check metrics reads the exposition from standard input; exit code 0 means it found
    // no problem.
    auto r = run_tool({"promtool", "check", "metrics"}, m.body, 30000ms);
    EXPECT_EQ(r.code, 0) << m.body;
    auto v = metrics();
    EXPECT_EQ(v[R"(vxdirsrv_datagrams_received_total{port="client",kind="echo"})"], 1u);
    EXPECT_EQ(v[R"(vxdirsrv_datagrams_received_total{port="client",kind="list"})"], 1u);
    EXPECT_EQ(v[R"(vxdirsrv_transfers_total{result="completed"})"], 1u);
    EXPECT_EQ(v[R"(vxdirsrv_http_requests_total{code="404"})"], 1u);
    EXPECT_EQ(v["vxdirsrv_zones"], 1u);
    EXPECT_EQ(v["vxdirsrv_connections"], 1u);
    // The list reply, one chunk and the echo reply.
    // The list reply, five sends of its one chunk (the lowest unacknowledged
    // chunk is sent again while chunks are asked for) and the echo reply.
    EXPECT_EQ(v[R"(vxdirsrv_datagrams_sent_total{port="client"})"], 7u);
}

// Fails instead of skipping when chromium is missing.
TEST_F(web, BrowserShowsZonesAndHostileNamesAsText) {
    ASSERT_TRUE(have_tool("chromium")) << "chromium is missing: install the Debian package chromium (deps/test.txt)";
    start({}, true, false);
    udp z("127.0.0.5");
    post(z, "Haven", 12, "Trade hub of the northern reach");
    post(z, "Ember Keep", 27, "PvP arena, weekly tournaments");
    post(z, "Caf\xc3\xa9 Lumen", 5, "Quiet social zone, roleplay welcome");
    post(z, hostile, 3, "Names are shown as text, never as markup");
    // The console writes the byte that is not UTF-8 out.
    z.send(s->port.zone, zone_post{.name = "Broken \xff bytes", .password = "pw",
                                   .desc = "Invalid UTF-8 is shown as \xef\xbf\xbd", .players = 0}
                             .build());
    ASSERT_TRUE(s->expect_lines({"ZONE POSTED:", "Broken \\xff bytes"}));
    std::string url = "http://127.0.0.1:" + std::to_string(http_port) + "/";
    std::string profile = (s->dir() / "chromium").string();
    // The profile directory sits inside the server's directory. The virtual-time budget lets the
    // page's script fetch and render the list before the DOM is dumped.
    std::vector<std::string> base = {"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                                     "--user-data-dir=" + profile, "--virtual-time-budget=4000"};
    auto dump = base;
    dump.insert(dump.end(), {"--dump-dom", url});
    auto r = run_tool(dump, "", 90000ms);
    ASSERT_EQ(r.code, 0) << "chromium failed";
    const std::string &dom = r.out;
    size_t body = dom.find("<tbody>");
    ASSERT_NE(body, std::string::npos) << dom;
    // Only the table body is searched for names, so text elsewhere on the page cannot satisfy the
    // row checks.
    std::string rows = dom.substr(body, dom.find("</tbody>") - body);
    for (const char *name : {"Haven", "Ember Keep", "Caf\xc3\xa9 Lumen", "Broken \xef\xbf\xbd bytes"})
        EXPECT_NE(rows.find(std::string("data-label=\"Zone\">") + name + "</td>"), std::string::npos) << name << "\n" << rows;
    // The hostile name is text in its cell, and no element was made of it.
    EXPECT_NE(rows.find("data-label=\"Zone\">&lt;img src=x onerror=alert(1)&gt;</td>"), std::string::npos) << rows;
    EXPECT_EQ(dom.find("<img"), std::string::npos) << dom;
    // Sorted by players, most first.
    EXPECT_LT(rows.find("Ember Keep"), rows.find("Haven"));
    EXPECT_LT(rows.find("Haven"), rows.find("Lumen"));
    // The count includes the zone with the invalid byte: five zones in all.
    EXPECT_NE(dom.find("5 zones up"), std::string::npos);

    // The README's picture of the page: VXDIRSRV_SCREENSHOT names where it goes.
    const char *shot_to = getenv("VXDIRSRV_SCREENSHOT");
    std::string shot = shot_to ? shot_to : (s->dir() / "web.png").string();
    auto pic = base;
    pic.insert(pic.end(), {"--window-size=900,420", "--screenshot=" + shot, url});
    ASSERT_EQ(run_tool(pic, "", 90000ms).code, 0);
    // The file must begin with the eight-byte PNG signature.
    EXPECT_EQ(slurp(shot).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

// The abuse controls' drops and refusals reach the metrics by reason.
TEST_F(web, AbuseDropsAreCountedByReason) {
    // Metrics only. One address is banned by file, and each address may hold one zone.
    start({{"VXDIRSRV_BANS", "bans.txt"}, {"VXDIRSRV_ZONES_PER_ADDR", "1"}}, false, true,
          {{"bans.txt", "127.0.0.88\n"}});
    udp banned("127.0.0.88"), poster("127.0.0.89");
    // Three echoes from the banned address give three drops counted as banned.
    for (int i = 0; i < 3; ++i) banned.send(s->port.client, echo_request());
    post(poster, "First");
    // A second zone from the same address is refused and counted as zone_cap; the table keeps one
    // zone.
    poster.send(s->port.zone, zone_post{.name = "Second", .password = "pw"}.build());
    ASSERT_TRUE(s->expect_lines({"ZONE DENIED:", "Second"}));
    ASSERT_TRUE(s->sync());
    auto m = metrics();
    EXPECT_EQ(m[R"(vxdirsrv_abuse_dropped_total{reason="banned"})"], 3u);
    EXPECT_EQ(m[R"(vxdirsrv_abuse_dropped_total{reason="zone_cap"})"], 1u);
    EXPECT_EQ(m[R"(vxdirsrv_abuse_dropped_total{reason="rate"})"], 0u);
    EXPECT_EQ(m["vxdirsrv_zones"], 1u);
}

// Zones loaded from the zones file at start-up are on the web at once, as
// a game client's list has them.
TEST_F(web, ZonesLoadedAtStartAreListed) {
    // The first server writes zones.dat on a clean stop, and the second server starts with that
    // file.
    const std::map<std::string, std::string> kept = {{"VXDIRSRV_ZONES_FILE", "zones.dat"}};
    std::string file;
    {
        server first({.letters = "v", .env = kept});
        udp z("127.0.0.6");
        ASSERT_TRUE(post_ok(first, z, {.name = "Kept", .password = "k", .players = 4}));
        ASSERT_TRUE(post_ok(first, z, {.name = hostile, .password = "h"}));
        EXPECT_EQ(first.stop(), 0);
        file = first.file("zones.dat");
    }
    ASSERT_FALSE(file.empty());
    auto env = kept;
    start(env, true, false, {{"zones.dat", file}});
    // The zones must be listed on the web as soon as the load line appears, without any new post.
    ASSERT_TRUE(s->wait_line("Zones file: 2 zones loaded"));
    json list = zones();
    ASSERT_EQ(list["zones"].size(), 2u) << list.dump();
    // The loaded zones keep their order and their player counts.
    EXPECT_EQ(list["zones"][0]["name"], "Kept");
    EXPECT_EQ(list["zones"][0]["players"], 4);
    EXPECT_EQ(list["zones"][1]["name"], hostile);
}

// The nginx configuration of docs/reverse-proxy.md, as written there, with a
// self-signed certificate, loopback ports and a scratch cache: nginx accepts
// it, and a client gets /healthz and the zone list through it.
TEST_F(web, ReverseProxyConfigInTheDocsWorks) {
    for (const char *t : {"nginx", "openssl", "curl"})
        if (!have_tool(t)) GTEST_SKIP() << "no " << t;
    start({{"VXDIRSRV_HTTP_PER_ADDR", "16"}}, true, false);
    udp z("127.0.0.5");
    post(z, "Haven", 4);

    // Takes the first nginx code block of the document. The 9 added below skips the "```nginx\n"
    // opening.
    std::string doc = slurp(fs::path(VX_SOURCE_DIR) / "docs/reverse-proxy.md");
    size_t from = doc.find("```nginx\n");
    ASSERT_NE(from, std::string::npos) << "no nginx block in the docs";
    from += 9;
    std::string conf = doc.substr(from, doc.find("```", from) - from);

    fs::path d = s->dir() / "nginx";
    fs::create_directories(d / "cache");
    uint16_t proxy_port = spare_tcp_port();
    // Each swap replaces only the first occurrence of its text. The assert makes the test fail
    // when the document no longer contains a value it swaps.
    const std::pair<std::string, std::string> swaps[] = {
        {"127.0.0.1:4980", "127.0.0.1:" + std::to_string(http_port)},
        {"listen 443 ssl http2;", "listen 127.0.0.1:" + std::to_string(proxy_port) + " ssl http2;"},
        {"/etc/ssl/certs/zones.example.org.pem", (d / "cert.pem").string()},
        {"/etc/ssl/private/zones.example.org.key", (d / "key.pem").string()},
        {"/var/cache/nginx/vxdirsrv", (d / "cache").string()},
    };
    for (const auto &[was, is] : swaps) {
        size_t at = conf.find(was);
        ASSERT_NE(at, std::string::npos) << "the docs' config no longer holds " << was;
        conf.replace(at, was.size(), is);
    }
    std::string dir = d.string();
    // Wraps the document's block in a minimal top-level configuration. nginx runs in the
    // foreground with no master process, and its pid, log and temporary paths all go inside the
    // scratch directory, so no system path is needed.
    std::ofstream(d / "nginx.conf") << "daemon off;\nmaster_process off;\npid " << dir << "/nginx.pid;\nerror_log " << dir
                                    << "/error.log;\nevents {}\nhttp {\naccess_log off;\nclient_body_temp_path " << dir
                                    << ";\nproxy_temp_path " << dir << ";\nfastcgi_temp_path " << dir
                                    << ";\nuwsgi_temp_path " << dir << ";\nscgi_temp_path " << dir << ";\n"
                                    << conf << "}\n";
    // Generates a self-signed P-256 certificate for localhost, valid for one day.
    ASSERT_EQ(run_tool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                        "-days", "1", "-subj", "/CN=localhost", "-keyout", dir + "/key.pem", "-out", dir + "/cert.pem"},
                       "", 20000ms)
                  .code,
              0);
    // nginx -t checks the configuration; with 2>&1 its messages land in out for the failure text.
    auto check = run_tool({"sh", "-c", "nginx -t -p " + dir + " -c " + dir + "/nginx.conf 2>&1"}, "", 20000ms);
    ASSERT_EQ(check.code, 0) << check.out;

    // nginx in the foreground, in a process group of its own, killed at the end.
    struct group_guard {
        pid_t pid = -1;
        ~group_guard() {
            if (pid > 0) {
                kill(-pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    } nginx;
    nginx.pid = fork();
    // The child leads a new process group, sends its standard streams to /dev/null and runs nginx.
    // It exits with 127 if exec fails.
    if (nginx.pid == 0) {
        setpgid(0, 0);
        int dn = open("/dev/null", O_RDWR);
        dup2(dn, 0);
        dup2(dn, 1);
        dup2(dn, 2);
        execlp("nginx", "nginx", "-p", dir.c_str(), "-c", (dir + "/nginx.conf").c_str(), (char *)nullptr);
        _exit(127);
    }
    ASSERT_GT(nginx.pid, 0);
    // The parent also sets the group, so kill(-pid) works even if the parent gets there before the
    // child's own setpgid has run.
    setpgid(nginx.pid, nginx.pid);
    std::string base = "https://127.0.0.1:" + std::to_string(proxy_port);
    tool_result h;
    // Polls until the proxy passes /healthz through; -k accepts the self-signed certificate.
    EXPECT_TRUE(eventually([&] {
        h = run_tool({"curl", "-sk", "--max-time", "3", base + "/healthz"}, "", 5000ms);
        return h.out == "ok\n";
    }, 10000ms, 200ms)) << h.out;
    auto list = run_tool({"curl", "-sk", "--max-time", "3", base + "/zones.json"}, "", 5000ms);
    json j = json::parse(list.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << list.out;
    ASSERT_EQ(j["zones"].size(), 1u);
    EXPECT_EQ(j["zones"][0]["name"], "Haven");
    // The proxy answers 403 where the server itself answers 405, so the refusal comes from the
    // proxy's configuration.
    auto post = run_tool({"curl", "-sk", "--max-time", "3", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST",
                          base + "/zones.json"},
                         "", 5000ms);
    EXPECT_EQ(post.out, "403");
}
