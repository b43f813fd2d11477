// The page's history in the real binary, its calendar clock moved by
// libfaketime: /history.json follows the minutes, the page draws the
// samples in headless Chromium, and the history survives a restart through
// the file beside the zones file.
#include <cmath>
#include <nlohmann/json.hpp>
#include <regex>

#include "fake_clock.h"
#include "http.h"

using namespace e2e;
using json = nlohmann::json;

namespace {

// One sample as the JSON has it: time, zones, players.
using row = std::array<long long, 3>;

std::vector<row> rows_of(const json &j) {
    std::vector<row> v;
    for (auto &s : j["samples"]) v.push_back({s["time"].get<long long>(), s["zones"].get<long long>(), s["players"].get<long long>()});
    return v;
}

// One chart of the page as Chromium left it: the caption's figures and the
// points of its line, with the places where the line starts afresh.
struct drawn {
    std::string figures;
    std::vector<std::pair<double, double>> points;
    std::vector<size_t> starts; // indexes of points that begin a segment
};

drawn chart_of(const std::string &dom, const std::string &key) {
    drawn d;
    size_t at = dom.find("<figure class=\"series " + key + "\">");
    if (at == std::string::npos) return d;
    std::string fig = dom.substr(at, dom.find("</figure>", at) - at);
    std::smatch m;
    if (std::regex_search(fig, m, std::regex("<span class=\"figures\">([^<]*)</span>"))) d.figures = m[1];
    if (!std::regex_search(fig, m, std::regex("<path class=\"line\" d=\"([^\"]*)\""))) return d;
    std::string path = m[1];
    std::regex cmd("([ML])(-?[0-9.]+) (-?[0-9.]+)");
    for (auto it = std::sregex_iterator(path.begin(), path.end(), cmd); it != std::sregex_iterator(); ++it) {
        if ((*it)[1] == "M") d.starts.push_back(d.points.size());
        d.points.emplace_back(std::stod((*it)[2]), std::stod((*it)[3]));
    }
    return d;
}

// Where the page draws a value: 98 for none, 4 for the peak.
double y_of(long long v, long long peak) { return 98.0 - 94.0 * double(v) / double(std::max(peak, 1LL)); }

class history : public ::testing::Test {
  protected:
    uint16_t http_port = spare_tcp_port();

    void SetUp() override {
        if (!libfaketime_installed()) GTEST_SKIP() << libfaketime_so << " is not installed (Debian package libfaketime)";
    }

    std::map<std::string, std::string> env(const frozen_clock &c, std::map<std::string, std::string> more = {}) {
        auto e = c.env();
        e["VXDIRSRV_HTTP"] = "127.0.0.1:" + std::to_string(http_port);
        for (auto &[k, v] : more) e[k] = v;
        return e;
    }

    json fetch() {
        auto a = http_get(http_port, "/history.json");
        EXPECT_EQ(a.status, 200);
        return json::parse(a.body, nullptr, false);
    }

    // Wait for the tick that follows a clock step to take its sample.
    bool samples_reach(size_t n) {
        return eventually([&] {
            json j = fetch();
            return !j.is_discarded() && j["samples"].size() == n;
        }, 5000ms, 50ms);
    }

    std::vector<std::string> chromium(server &s) const {
        return {"chromium",         "--headless",
                "--no-sandbox",     "--disable-gpu",
                "--hide-scrollbars", "--user-data-dir=" + (s.dir() / "chromium").string(),
                "--virtual-time-budget=4000"};
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(http_port) + "/"; }

    std::string dom(server &s) {
        auto args = chromium(s);
        args.insert(args.end(), {"--dump-dom", url()});
        auto r = run_tool(args, "", 90000ms);
        EXPECT_EQ(r.code, 0) << "chromium failed";
        return r.out;
    }
};

} // namespace

// A sample each minute of the server's clock: the zones listed and their
// players, a stopped clock's minute once, a skipped stretch a gap; the page
// draws the same samples, the gap as a break in the line.
TEST_F(history, FollowsTheMinutesAndThePageDrawsThem) {
    ASSERT_TRUE(have_tool("chromium")) << "chromium is missing: install the Debian package chromium (deps/test.txt)";
    const long long b = frozen_clock::base;
    frozen_clock clock(0);
    server s({.letters = "v", .env = env(clock)});
    ASSERT_TRUE(samples_reach(1));
    udp z("127.0.0.5");
    ASSERT_TRUE(post_ok(s, z, {.name = "Haven", .password = "pw", .players = 12}));
    ASSERT_TRUE(post_ok(s, z, {.name = "Ember Keep", .password = "pw", .players = 27}));
    // Still the first minute: no second sample however long it stays.
    usleep(600000);
    EXPECT_EQ(fetch()["samples"].size(), 1u);
    ASSERT_TRUE(s.sync());
    clock.set(60);
    ASSERT_TRUE(samples_reach(2));
    ASSERT_TRUE(post_ok(s, z, {.name = "Lumen", .password = "pw", .players = 5}));
    ASSERT_TRUE(s.sync());
    clock.set(170);
    ASSERT_TRUE(samples_reach(3));
    clock.set(600);
    ASSERT_TRUE(samples_reach(4));

    auto a = http_get(http_port, "/history.json");
    EXPECT_EQ(a.header("content-type"), "application/json");
    EXPECT_EQ(a.header("cache-control"), "max-age=30");
    json j = json::parse(a.body);
    EXPECT_EQ(j["interval"], 60);
    const std::vector<row> want = {{b, 0, 0}, {b + 60, 2, 39}, {b + 120, 3, 44}, {b + 600, 3, 44}};
    EXPECT_EQ(rows_of(j), want) << a.body;
    EXPECT_EQ(http_get(http_port, "/history.json", "If-None-Match: " + a.header("etag") + "\r\n").status, 304);

    std::string page = dom(s);
    size_t sec = page.find("<section id=\"history\"");
    ASSERT_NE(sec, std::string::npos) << page;
    std::string tag = page.substr(sec, page.find('>', sec) - sec);
    EXPECT_EQ(tag.find("hidden"), std::string::npos) << "the history is hidden: " << tag;
    EXPECT_NE(page.find("<h2>Since ", sec), std::string::npos) << page.substr(sec, 300);
    EXPECT_LT(sec, page.find("<table id=\"zones\"")) << "the chart is not above the table";
    // The hour before the newest sample across the width: x = 1000 at b + 600.
    for (auto [key, col, figures] : {std::tuple{"players", 2, "now 44 \xc2\xb7 peak 44"},
                                     std::tuple{"zones", 1, "now 3 \xc2\xb7 peak 3"}}) {
        SCOPED_TRACE(key);
        drawn d = chart_of(page, key);
        EXPECT_EQ(d.figures, figures);
        ASSERT_EQ(d.points.size(), want.size()) << page.substr(sec, 2000);
        EXPECT_EQ(d.starts, (std::vector<size_t>{0, 3})) << "the gap before b + 600 is not a break";
        long long peak = 0;
        for (auto &w : want) peak = std::max(peak, w[size_t(col)]);
        for (size_t i = 0; i < want.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_NEAR(d.points[i].first, double(want[i][0] - (b + 600 - 3600)) / 3600.0 * 1000.0, 0.06);
            EXPECT_NEAR(d.points[i].second, y_of(want[i][size_t(col)], peak), 0.06);
        }
    }
    EXPECT_EQ(s.stop(), 0);
}

// With the zones file kept, the history is saved beside it and loaded by
// the next start: the samples before the restart, a gap, then new ones.
TEST_F(history, SurvivesARestartBesideTheZonesFile) {
    const long long b = frozen_clock::base;
    const std::map<std::string, std::string> kept = {{"VXDIRSRV_ZONES_FILE", "zones.dat"}};
    std::string zones, saved;
    {
        frozen_clock clock(0);
        server first({.letters = "v", .env = env(clock, kept)});
        ASSERT_TRUE(first.wait_line("History file: none yet."));
        ASSERT_TRUE(first.wait_line("Zones file: none yet, starting empty."));
        ASSERT_TRUE(samples_reach(1));
        udp z("127.0.0.6");
        ASSERT_TRUE(post_ok(first, z, {.name = "Kept", .password = "k", .players = 4}));
        ASSERT_TRUE(first.sync());
        clock.set(60);
        ASSERT_TRUE(samples_reach(2));
        clock.set(120);
        ASSERT_TRUE(samples_reach(3));
        // Refreshed, so the zone outlives the restart (185 s).
        z.send(first.port.zone, zone_post{.name = "Kept", .password = "k", .players = 4}.build());
        ASSERT_TRUE(first.expect_lines({"ZONE UPDATED:", "Kept"}));
        EXPECT_EQ(first.stop(), 0);
        zones = first.file("zones.dat");
        saved = first.file("zones.dat.history");
    }
    char want_file[128];
    snprintf(want_file, sizeof want_file, "vxdirsrv history 1\r\n%lld 0 0\r\n%lld 1 4\r\n%lld 1 4\r\n", b, b + 60,
             b + 120);
    EXPECT_EQ(saved, want_file);
    ASSERT_FALSE(zones.empty());

    // Two minutes later.
    frozen_clock clock(240);
    server second({.letters = "v", .files = {{"zones.dat", zones}, {"zones.dat.history", saved}}, .env = env(clock, kept)});
    EXPECT_TRUE(second.wait_line("History file: 3 samples loaded."));
    EXPECT_TRUE(second.wait_line("Zones file: 1 zones loaded, 0 refused, 0 expired."));
    ASSERT_TRUE(samples_reach(4));
    EXPECT_EQ(rows_of(fetch()), (std::vector<row>{{b, 0, 0}, {b + 60, 1, 4}, {b + 120, 1, 4}, {b + 240, 1, 4}}));
    EXPECT_EQ(second.stop(), 0);
}

// A full day from the file: 1,440 minutes less a gap, drawn across the
// chart as two segments; the picture of the page for the docs.
// VXDIRSRV_SCREENSHOT_DIR names where history.png and history-phone.png go.
TEST_F(history, ADayOfSamplesFillsTheChart) {
    ASSERT_TRUE(have_tool("chromium")) << "chromium is missing: install the Debian package chromium (deps/test.txt)";
    // Day two, 21:00 UTC: the evening's peak.
    const long now = 2 * 86400 + 21 * 3600;
    const long long end = frozen_clock::base + now;
    std::string file = "vxdirsrv history 1\r\n";
    size_t in_file = 0;
    // One sample a day old (not loaded), then the day up to the minute
    // before now, but for 45 minutes when the server was down.
    for (long long k = 1440; k >= 1; --k) {
        long long t = end - 60 * k;
        if (k >= 900 && k < 945) continue;
        double hour = double((t - frozen_clock::base) % 86400) / 3600.0;
        // Players peak in the evening and sleep at dawn.
        long long players = std::llround(52 + 40 * std::cos((hour - 21.0) / 24.0 * 2 * M_PI) + 3 * std::sin(double(k) / 7));
        long long zones = 3 + (players + 5) / 18;
        file += std::to_string(t) + " " + std::to_string(zones) + " " + std::to_string(players) + "\r\n";
        if (k < 1440) ++in_file;
    }
    frozen_clock clock(now);
    const std::map<std::string, std::string> kept = {{"VXDIRSRV_ZONES_FILE", "zones.dat"}};
    // The zones, kept by a server that ran until a moment ago.
    std::string zones;
    {
        server before({.letters = "v", .env = [&] {
                           auto e = clock.env();
                           e.insert(kept.begin(), kept.end());
                           return e;
                       }()});
        udp z("127.0.0.5");
        for (auto [name, players, desc] : {std::tuple{"Haven", 31, "Trade hub of the northern reach"},
                                           std::tuple{"Ember Keep", 44, "PvP arena, weekly tournaments"},
                                           std::tuple{"Caf\xc3\xa9 Lumen", 9, "Quiet social zone, roleplay welcome"},
                                           std::tuple{"Gloamwood", 8, "Night hunts, bring a lantern"}})
            ASSERT_TRUE(post_ok(before, z, {.name = name, .password = "pw", .desc = desc, .players = int16_t(players)}));
        EXPECT_EQ(before.stop(), 0);
        zones = before.file("zones.dat");
    }
    server s({.letters = "v", .files = {{"zones.dat", zones}, {"zones.dat.history", file}}, .env = env(clock, kept)});
    EXPECT_TRUE(s.wait_line("History file: " + std::to_string(in_file) + " samples loaded."));
    EXPECT_TRUE(s.wait_line("Zones file: 4 zones loaded"));
    // The server's own first sample, of this minute, follows the file's.
    ASSERT_TRUE(samples_reach(in_file + 1));
    json j = fetch();
    EXPECT_EQ(j["samples"].front()["time"], end - 60 * 1439);
    EXPECT_EQ(rows_of(j).back(), (row{end, 4, 92}));

    std::string page = dom(s);
    EXPECT_NE(page.find("<h2>Last 24 hours</h2>"), std::string::npos);
    drawn d = chart_of(page, "players");
    EXPECT_EQ(d.points.size(), in_file + 1);
    ASSERT_EQ(d.starts.size(), 2u);
    EXPECT_NEAR(d.points.front().first, 0.0, 0.06);
    EXPECT_NEAR(d.points.back().first, 1000.0, 0.06);
    for (size_t i = 1; i < d.points.size(); ++i) ASSERT_LT(d.points[i - 1].first, d.points[i].first) << i;

    const char *to = getenv("VXDIRSRV_SCREENSHOT_DIR");
    fs::path dir = to ? fs::path(to) : s.dir();
    for (auto [name, size] : {std::pair{"history.png", "900,640"}, std::pair{"history-phone.png", "390,760"}}) {
        SCOPED_TRACE(name);
        auto args = chromium(s);
        args.insert(args.end(), {std::string("--window-size=") + size, "--screenshot=" + (dir / name).string(), url()});
        ASSERT_EQ(run_tool(args, "", 90000ms).code, 0);
        EXPECT_EQ(slurp(dir / name).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    }
    EXPECT_EQ(s.stop(), 0);
}
