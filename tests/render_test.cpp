// The zone list as JSON and the counters as metrics text, over tables filled
// through the zone port.
#include <nlohmann/json.hpp>
#include <sys/socket.h>

#include "server/stats.h"
#include "shell/budget.h"
#include "support.h"
#include "web/render.h"
#include "web_check.h"

namespace {

using json = nlohmann::json;

// Fixture on server_test whose helpers render the current tables and read the output back, so each
// test checks parsed values rather than raw text.
class render : public server_test {
  protected:
    // Renders the zone list at test_now and parses it; malformed output makes json::parse throw,
    // which fails the test.
    json list() {
        std::string s;
        zones_json(s, test_now);
        return json::parse(s);
    }
    // Renders the metrics with the given HTTP counts (all zero by default) and has
    // web_check::metrics_ok check the format and fill a map from series to value; on failure the
    // reason and the whole text are printed, and the map comes back with whatever it holds.
    std::map<std::string, unsigned long long> metrics(const http_counts &h = {}) {
        std::string s, why;
        metrics_text(s, h);
        std::map<std::string, unsigned long long> m;
        EXPECT_TRUE(web_check::metrics_ok(s, why, &m)) << why << "\n" << s;
        return m;
    }
};

// Turns each pair of hex digits into one byte, so "4142" gives "AB"; a trailing odd digit is
// dropped and a non-hex pair makes std::stoi throw.
std::string unhex(const std::string &h) {
    std::string s;
    for (size_t i = 0; i + 1 < h.size(); i += 2) s += char(std::stoi(h.substr(i, 2), nullptr, 16));
    return s;
}

struct text_case {
    const char *what;
    std::string raw;   // as posted
    std::string shown; // the JSON string's value
};

// The UTF-8 form of U+FFFD; in the table each byte that cannot be shown becomes one of these, so a
// cut three-byte sequence gives two and an out-of-range four-byte one gives four.
const std::string fffd = "\xef\xbf\xbd";
const text_case text_cases[] = {
    {"quotes and backslashes", "say \"hi\" \\ there", "say \"hi\" \\ there"},
    {"control bytes", "a\x01\x1f\x7f\tb\r\n", "a\x01\x1f\x7f\tb\r\n"},
    {"valid UTF-8 above 127", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
    {"a stray byte", "x\xffy", "x" + fffd + "y"},
    {"a cut sequence at the end", "ab\xe2\x82", "ab" + fffd + fffd},
    {"an overlong slash", "\xc0\xaf", fffd + fffd},
    {"a surrogate", "\xed\xa0\x80!", fffd + fffd + fffd + "!"},
    {"past U+10FFFF", "\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},
    {"Latin-1 text", "Gr\xfc\xdf Gott", "Gr" + fffd + fffd + " Gott"},
    {"HTML", "<img src=x onerror=alert(1)>", "<img src=x onerror=alert(1)>"},
    {"a line separator", "a\xe2\x80\xa8" "b", "a\xe2\x80\xa8" "b"},
};

} // namespace

TEST_F(render, HostileBytesBecomeValidJsonAndTheHexKeepsThem) {
    for (const auto &c : text_cases) {
        SCOPED_TRACE(c.what);
        // A fresh table per case keeps the posted zone alone, which the nzone check and the at(0)
        // lookup need.
        tables_reset();
        // The name field holds 31 bytes; the description up to 400.
        std::string name = c.raw.substr(0, 31);
        post_zone(name, "pw", 5, c.raw);
        ASSERT_EQ(nzone, 1);
        std::string s;
        zones_json(s, test_now);
        // The raw JSON is ASCII or valid UTF-8 with no markup in it.
        EXPECT_EQ(s.find('<'), std::string::npos);
        EXPECT_EQ(s.find('>'), std::string::npos);
        json j = json::parse(s); // throws on anything that is not JSON
        const json &z = j["zones"].at(0);
        EXPECT_EQ(z["description"], c.shown);
        // The hex fields must give back the posted bytes exactly, even where the readable field
        // replaced them.
        EXPECT_EQ(unhex(z["description_hex"]), c.raw);
        EXPECT_EQ(unhex(z["name_hex"]), name);
    }
}

TEST_F(render, ZonesInTableOrderWithTheirFields) {
    post_zone("Alpha", "secret-one", 3, "first", host("10.1.2.3"));
    post_zone("Beta", "secret-two", 0, "", host("10.9.8.7"));
    // post only builds the datagram, here with port bytes 0xbbaa and version -5, and on_zone feeds
    // it in from a chosen host.
    bytes p = post("Gamma", "secret-three", -2, "third", 0xbbaa, -5);
    on_zone(p, host("192.0.2.1"));
    // Moving the clock 60 seconds makes Alpha's repost newer than Beta, so Alpha expires at
    // test_now + 185 and Beta at test_now - 60 + 185.
    test_now += 60;
    // The repost updates Alpha in place, so the list still has three zones with Alpha first.
    post_zone("Alpha", "secret-one", 4, "first again", host("10.1.2.3"));
    // myip is kept in network order; the list shows it as a dotted address.
    myip = htonl(0xc0000207); // 192.0.2.7
    json j = list();
    EXPECT_EQ(j["generated"], test_now);
    EXPECT_EQ(j["server"]["wire_version"], "1.08");
    EXPECT_EQ(j["server"]["release"], release);
    EXPECT_EQ(j["server"]["address"], "192.0.2.7");
    ASSERT_EQ(j["zones"].size(), 3u);
    const json &a = j["zones"][0], &b = j["zones"][1], &g = j["zones"][2];
    EXPECT_EQ(a["name"], "Alpha");
    EXPECT_EQ(a["players"], 4);
    EXPECT_EQ(a["description"], "first again");
    EXPECT_EQ(a["address"], "10.1.2.3");
    EXPECT_EQ(a["expires"], test_now + 185);
    EXPECT_EQ(b["name"], "Beta");
    // An empty description is shown with this fixed text.
    EXPECT_EQ(b["description"], "NO DESCRIPTION!");
    EXPECT_EQ(b["expires"], test_now - 60 + 185);
    // The port bytes as posted (aa bb) read in network order.
    EXPECT_EQ(g["port"], 0xaabb);
    EXPECT_EQ(g["players"], -2);
    EXPECT_EQ(g["version"], -5);
    EXPECT_EQ(g["address"], "192.0.2.1");
    std::string s;
    zones_json(s, test_now);
    // Neither the password values nor a field named password may appear anywhere in the rendered
    // list.
    EXPECT_EQ(s.find("secret"), std::string::npos) << "a password reached the list";
    EXPECT_EQ(s.find("password"), std::string::npos);
    // A removal moves the last zone into the freed slot, as the list does.
    type("drop Alpha");
    j = list();
    ASSERT_EQ(j["zones"].size(), 2u);
    // Gamma, the last of the three, takes Alpha's slot 0 while Beta stays at 1.
    EXPECT_EQ(j["zones"][0]["name"], "Gamma");
    EXPECT_EQ(j["zones"][1]["name"], "Beta");
}

TEST_F(render, EmptyTableIsAnEmptyList) {
    json j = list();
    EXPECT_TRUE(j["zones"].is_array());
    EXPECT_TRUE(j["zones"].empty());
}

struct count_case {
    const char *what;
    // Selects which handler gets the datagram; port_names below uses the same index for the label.
    int port; // 0 client, 1 zone, 2 control
    bytes d;
    std::string series;
    // Expected bytes counted on that port, which is the size of the one datagram sent, so the post
    // case is 95 bytes.
    unsigned long long bytes_in;
};

TEST_F(render, EachDatagramKindIsCountedOnItsPort) {
    const count_case cases[] = {
        {"echo", 0, client::echo(), R"(vxdirsrv_datagrams_received_total{port="client",kind="echo"})", 6},
        {"list", 0, client::list(), R"(vxdirsrv_datagrams_received_total{port="client",kind="list"})", 11},
        {"ack", 0, client::ack(0), R"(vxdirsrv_datagrams_received_total{port="client",kind="ack"})", 4},
        {"disconnect", 0, client::bye(), R"(vxdirsrv_datagrams_received_total{port="client",kind="disconnect"})", 2},
        {"unknown type", 0, {0x5a, 9, 1}, R"(vxdirsrv_datagrams_received_total{port="client",kind="other"})", 3},
        {"post", 1, post("Alpha", "pw"), R"(vxdirsrv_datagrams_received_total{port="zone",kind="post"})", 95},
        {"handshake", 1, {10, 11, 12, 13}, R"(vxdirsrv_datagrams_received_total{port="zone",kind="handshake"})", 4},
        {"version", 2, {','}, R"(vxdirsrv_datagrams_received_total{port="control",kind="version"})", 1},
        {"show", 2, {'A'}, R"(vxdirsrv_datagrams_received_total{port="control",kind="show"})", 1},
        {"other control", 2, {'Z'}, R"(vxdirsrv_datagrams_received_total{port="control",kind="other"})", 1},
    };
    const char *port_names[] = {"client", "zone", "control"};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The loop expects every counter to read exactly one datagram per case, so tables_reset
        // must clear the counters, and clearing the capture limits the sent totals to this case's
        // replies.
        tables_reset();
        net.out.clear();
        if (c.port == 0) on_client(c.d, host("10.0.0.9"));
        if (c.port == 1) on_zone(c.d, host("10.0.0.9"));
        if (c.port == 2) on_control(c.d, host("10.0.0.9"));
        auto m = metrics();
        EXPECT_EQ(m.at(c.series), 1u);
        unsigned long long all = 0;
        for (auto &[k, v] : m)
            if (k.rfind("vxdirsrv_datagrams_received_total", 0) == 0) all += v;
        EXPECT_EQ(all, 1u) << "counted under another kind too";
        std::string port = std::string("{port=\"") + port_names[c.port] + "\"}";
        EXPECT_EQ(m.at("vxdirsrv_bytes_received_total" + port), c.bytes_in);
        // What went out is what the capture saw.
        unsigned long long n = 0, sent = 0;
        // The comma operator counts each captured datagram and adds its size in one step.
        for (auto &d : net.out) n += 1, sent += d.data.size();
        EXPECT_EQ(m.at("vxdirsrv_datagrams_sent_total" + port), n);
        EXPECT_EQ(m.at("vxdirsrv_bytes_sent_total" + port), sent);
    }
}

TEST_F(render, RefusalsTransfersAndGauges) {
    post_zone("Alpha", "pw");
    // The same name under another password is refused as a conflict.
    post_zone("Alpha", "other"); // conflict
    // After the lock, Haven takes only its key, so the wrong password is refused as denied.
    type("lock Haven key");
    post_zone("Haven", "wrong"); // denied
    privatemode = 1;
    post_zone("Stranger", "pw"); // private
    privatemode = 0;
    on_zone(long_post(std::string(130, 'N'), "pw"), host("10.0.0.1")); // name too long
    // Posts distinct names until the loop condition fails, so the next post meets a full table.
    for (int i = 0; nzone <= maxzone; ++i) post_zone("Z" + std::to_string(i), "pw");
    post_zone("OneTooMany", "pw"); // table full

    // One transfer finished, one left half way by a disconnect, one running.
    ip_ a = host("10.0.1.1"), b = host("10.0.1.2"), c = host("10.0.1.3");
    on_client(client::list(), a);
    // Acks block numbers 0 through con[0].len / 480 on a's transfer, which the completed count
    // below expects to finish it.
    for (int n = 0; n <= con[0].len / 480; ++n) on_client(client::ack(n), a);
    on_client(client::list(), b);
    // Disconnecting in mid transfer counts b's transfer as abandoned, leaving c's as the one
    // running.
    on_client(client::bye(), b);
    on_client(client::list(), c);

    // Every host slot taken, then one more host.
    for (int i = 0; ncon <= maxcon; ++i) on_client(client::echo(), host(("10.0.2." + std::to_string(i + 1)).c_str()));
    on_client(client::echo(), host("10.0.3.1"));

    http_counts h{};
    h[http_slot(200)] = 7;
    h[http_slot(304)] = 2;
    // http_slot picks the array index for a status; the += works because h was zeroed.
    h[http_slot(599)] += 1; // not a listed status: counted as 500
    auto m = metrics(h);
    EXPECT_EQ(m.at(R"(vxdirsrv_posts_refused_total{reason="conflict"})"), 1u);
    EXPECT_EQ(m.at(R"(vxdirsrv_posts_refused_total{reason="denied"})"), 1u);
    EXPECT_EQ(m.at(R"(vxdirsrv_posts_refused_total{reason="private"})"), 1u);
    EXPECT_EQ(m.at(R"(vxdirsrv_posts_refused_total{reason="name_too_long"})"), 1u);
    EXPECT_EQ(m.at(R"(vxdirsrv_posts_refused_total{reason="table_full"})"), 1u);
    EXPECT_EQ(m.at(R"(vxdirsrv_transfers_total{result="completed"})"), 1u);
    EXPECT_EQ(m.at(R"(vxdirsrv_transfers_total{result="abandoned"})"), 1u);
    EXPECT_EQ(m.at("vxdirsrv_hosts_refused_total"), 1u);
    EXPECT_EQ(m.at("vxdirsrv_zones"), uint64_t(nzone));
    EXPECT_EQ(m.at("vxdirsrv_connections"), uint64_t(ncon));
    EXPECT_EQ(m.at("vxdirsrv_locks"), 1u);
    EXPECT_EQ(m.at("vxdirsrv_transfers"), 1u);
    uint64_t held = 0;
    // Only connections with an open list file (f.get() >= 0) hold an image, and their lengths must
    // sum to the gauge.
    for (int i = 0; i < ncon; ++i)
        if (con[size_t(i)].f.get() >= 0) held += uint64_t(con[size_t(i)].len);
    EXPECT_GT(held, 0u);
    EXPECT_EQ(m.at("vxdirsrv_list_images_bytes"), held);
    EXPECT_EQ(m.at(R"(vxdirsrv_http_requests_total{code="200"})"), 7u);
    EXPECT_EQ(m.at(R"(vxdirsrv_http_requests_total{code="304"})"), 2u);
    EXPECT_EQ(m.at(R"(vxdirsrv_http_requests_total{code="500"})"), 1u);
    EXPECT_EQ(m.at(R"(vxdirsrv_abuse_dropped_total{reason="banned"})"), 0u);
    EXPECT_EQ(m.at(R"(vxdirsrv_build_info{version=")" + std::string(release) + R"(",wire_version="1.08"})"), 1u);
    // A transfer that the sweep ends is abandoned too.
    test_now += 11;
    kill_timeouts();
    m = metrics();
    EXPECT_EQ(m.at(R"(vxdirsrv_transfers_total{result="abandoned"})"), 2u);
    EXPECT_EQ(m.at("vxdirsrv_transfers"), 0u);
    EXPECT_EQ(m.at("vxdirsrv_list_images_bytes"), 0u);
}

TEST_F(render, BudgetHoldsAreCounted) {
    budget_set(10, 0);
    // The first take of 10 fits the budget of 10 and the second does not; that one refusal is the
    // held count checked below.
    EXPECT_TRUE(budget_take(1, 10, 1000));
    EXPECT_FALSE(budget_take(1, 10, 1000));
    budget_set(0, 0);
    EXPECT_EQ(metrics().at("vxdirsrv_budget_held_total"), 1u);
}

// Datagrams the kernel dropped for a full receive buffer reach the metrics:
// a real socket with a small buffer, overflowed on loopback.
TEST_F(render, KernelDropsAreCounted) {
    // A baseline is kept because the drop counter can already be nonzero; only the difference is
    // checked.
    auto first = metrics();
    ASSERT_EQ(first.count("vxdirsrv_kernel_dropped_total"), 1u);
    std::string why;
    int s = udp_open(0, WM_SOCK(0), why);
    ASSERT_GE(s, 0) << why;
    int small = 4096;
    // A small receive buffer makes 300 datagrams of 200 bytes overflow it.
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    socklen_t al = sizeof a;
    ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr *>(&a), &al), 0);
    // getsockname gives the bound port, and the address is set to loopback so the client sends to
    // this machine.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int c = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(c, 0);
    uint8_t d[200] = {1, 2, 3};
    int sent = 0, got = 0;
    for (int i = 0; i < 300; ++i)
        if (sendto(c, d, sizeof d, 0, reinterpret_cast<sockaddr *>(&a), sizeof a) == ssize_t(sizeof d)) ++sent;
    uint8_t buf[512];
    ip_ from;
    net_err e;
    // Drains the socket until recv fails on an empty queue, with 400 as a bound.
    for (int i = 0; i < 400 && real_io()->recv(s, buf, 512, from, e) >= 0; ++i) ++got;
    // The count comes with the next datagram after the overflow.
    ASSERT_EQ(sendto(c, d, sizeof d, 0, reinterpret_cast<sockaddr *>(&a), sizeof a), ssize_t(sizeof d));
    ASSERT_GE(real_io()->recv(s, buf, 512, from, e), 0);
    close(c);
    close(s);
    // Some datagrams must have been lost, otherwise the drop check would prove nothing.
    ASSERT_LT(got, sent);
    // Every datagram sent but not received must show up as a kernel drop.
    EXPECT_EQ(metrics().at("vxdirsrv_kernel_dropped_total") - first.at("vxdirsrv_kernel_dropped_total"),
              uint64_t(sent - got));
}
