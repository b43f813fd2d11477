// The alert rules and the dashboard in contrib/ against a real server's
// /metrics: every metric they name is served, with every label value they
// select and every label they group by. The server shares a registry with
// a redis-server of the test's own, so the registry's metrics are served too.
#include <nlohmann/json.hpp>
#include <regex>

#include "redis.h"

using namespace e2e;
using json = nlohmann::json;

namespace {

// One series of /metrics: its labels.
using labels = std::map<std::string, std::string>;
using series_set = std::multimap<std::string, labels>;

series_set parse_metrics(const std::string &text) {
    series_set s;
    static const std::regex line_re(R"(^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(.*)\})? \S+$)");
    static const std::regex label_re(R"re(([a-zA-Z_][a-zA-Z0-9_]*)="([^"]*)")re");
    std::istringstream in(text);
    std::smatch m;
    for (std::string l; std::getline(in, l);) {
        if (l.empty() || l[0] == '#' || !std::regex_match(l, m, line_re)) continue;
        labels ls;
        std::string inner = m[3];
        for (auto it = std::sregex_iterator(inner.begin(), inner.end(), label_re); it != std::sregex_iterator(); ++it)
            ls[(*it)[1]] = (*it)[2];
        s.emplace(m[1], ls);
    }
    return s;
}

// Labels Prometheus adds to every series it scrapes, and its own metric.
bool from_prometheus(const std::string &label) { return label == "instance" || label == "job"; }

// What is wrong with one PromQL expression against the series served: a
// metric not served, a label value no series has, a grouping label no
// series of the expression has. Empty when nothing is.
std::vector<std::string> check_expr(const std::string &expr, const series_set &served) {
    std::vector<std::string> wrong;
    static const std::regex sel_re(R"(\b((?:vxdirsrv|process)_[a-zA-Z0-9_]*|up)\b(\{([^}]*)\})?)");
    static const std::regex matcher_re(R"re(([a-zA-Z_][a-zA-Z0-9_]*)\s*(=~|!~|!=|=)\s*"([^"]*)")re");
    static const std::regex by_re(R"(\b(?:by|without)\s*\(([^)]*)\))");
    std::set<std::string> names;
    bool up = false;
    for (auto it = std::sregex_iterator(expr.begin(), expr.end(), sel_re); it != std::sregex_iterator(); ++it) {
        std::string name = (*it)[1], inner = (*it)[3];
        if (name == "up") {
            up = true;
            continue;
        }
        names.insert(name);
        auto [lo, hi] = served.equal_range(name);
        if (lo == hi) {
            wrong.push_back("not served: " + name);
            continue;
        }
        for (auto mt = std::sregex_iterator(inner.begin(), inner.end(), matcher_re); mt != std::sregex_iterator(); ++mt) {
            std::string label = (*mt)[1], op = (*mt)[2], value = (*mt)[3];
            if (from_prometheus(label) || op != "=") continue;
            bool found = false;
            for (auto s = lo; s != hi && !found; ++s) found = s->second.count(label) && s->second.at(label) == value;
            if (!found) wrong.push_back("no series " + name + "{" + label + "=\"" + value + "\"}");
        }
    }
    if (names.empty() && !up) wrong.push_back("names no metric of the server: " + expr);
    for (auto it = std::sregex_iterator(expr.begin(), expr.end(), by_re); it != std::sregex_iterator(); ++it) {
        std::istringstream list((*it)[1].str());
        for (std::string label; std::getline(list, label, ',');) {
            label.erase(0, label.find_first_not_of(' '));
            label.erase(label.find_last_not_of(' ') + 1);
            if (label.empty() || from_prometheus(label)) continue;
            bool found = false;
            for (auto &n : names) {
                auto [lo, hi] = served.equal_range(n);
                for (auto s = lo; s != hi && !found; ++s) found = s->second.count(label) > 0;
            }
            if (!found) wrong.push_back("grouped by a label none of its series has: " + label + " in " + expr);
        }
    }
    return wrong;
}

// The expressions of the alert rules: each "expr:" value, a block after
// "expr: |" running while lines are indented deeper than the key.
std::vector<std::string> rule_exprs(const std::string &yaml) {
    std::vector<std::string> out;
    std::istringstream in(yaml);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    for (size_t i = 0; i < lines.size(); ++i) {
        size_t k = lines[i].find("expr:");
        if (k == std::string::npos || lines[i].find_first_not_of(' ') != k) continue;
        std::string rest = lines[i].substr(k + 5);
        rest.erase(0, rest.find_first_not_of(' '));
        if (rest != "|") {
            out.push_back(rest);
            continue;
        }
        std::string block;
        while (i + 1 < lines.size() && (lines[i + 1].empty() || lines[i + 1].find_first_not_of(' ') > k))
            block += lines[++i] + "\n";
        out.push_back(block);
    }
    return out;
}

// Every "expr" of the dashboard's panels and the queries of its variables.
void dashboard_exprs(const json &j, std::vector<std::string> &out) {
    if (j.is_object()) {
        for (auto &[k, v] : j.items()) {
            if ((k == "expr" || k == "query" || k == "definition") && v.is_string())
                out.push_back(v.get<std::string>());
            else
                dashboard_exprs(v, out);
        }
    } else if (j.is_array()) {
        for (auto &v : j) dashboard_exprs(v, out);
    }
}

std::string contrib(const std::string &path) { return slurp(fs::path(VX_SOURCE_DIR) / "contrib" / path); }

class monitoring : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!redis_installed()) GTEST_SKIP() << redis_server_bin << " is not installed (Debian package redis-server)";
    }

    // The metrics of a server that shares a registry.
    series_set served() {
        uint16_t mport = spare_tcp_port();
        redis r;
        server s({.letters = "v",
                  .env = {{"VXDIRSRV_METRICS", "127.0.0.1:" + std::to_string(mport)},
                          {"VXDIRSRV_REDIS", r.where()},
                          {"VXDIRSRV_CLUSTER", "c1"}}});
        auto m = http_get(mport, "/metrics");
        EXPECT_EQ(m.status, 200);
        EXPECT_EQ(s.stop(), 0);
        series_set got = parse_metrics(m.body);
        EXPECT_EQ(got.count("vxdirsrv_registry_up"), 1u) << m.body;
        return got;
    }
};

} // namespace

// The checker itself: a name, a label value or a grouping label that the
// server does not serve is found.
TEST(monitoring_check, FindsWhatTheServerDoesNotServe) {
    series_set s = parse_metrics("vxdirsrv_zones 3\n"
                                 "vxdirsrv_transfers_total{result=\"completed\"} 1\n"
                                 "vxdirsrv_transfers_total{result=\"abandoned\"} 2\n");
    struct check_case {
        const char *expr;
        size_t wrong;
    };
    const check_case cases[] = {
        {"vxdirsrv_zones == 0", 0},
        {"up{job=\"vxdirsrv\"} == 0", 0},
        {"time()", 1},
        {"vxdirsrv_zone == 0", 1},
        {"sum by (result) (rate(vxdirsrv_transfers_total{instance=~\"$i\",result=\"abandoned\"}[5m]))", 0},
        {"rate(vxdirsrv_transfers_total{result=\"failed\"}[5m])", 1},
        {"sum by (reason) (rate(vxdirsrv_transfers_total[5m]))", 1},
        {"sum by (instance) (vxdirsrv_zones)", 0},
        {"label_values(vxdirsrv_build_info, instance)", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.expr);
        EXPECT_EQ(check_expr(c.expr, s).size(), c.wrong);
    }
}

TEST_F(monitoring, AlertRulesNameOnlyWhatTheServerServes) {
    series_set s = served();
    std::string yaml = contrib("prometheus/vxdirsrv-alerts.yml");
    ASSERT_FALSE(yaml.empty());
    auto exprs = rule_exprs(yaml);
    EXPECT_EQ(exprs.size(), 6u);
    for (auto &e : exprs) {
        SCOPED_TRACE(e);
        for (auto &w : check_expr(e, s)) ADD_FAILURE() << w;
    }
}

TEST_F(monitoring, DashboardParsesAndNamesOnlyWhatTheServerServes) {
    series_set s = served();
    json d = json::parse(contrib("grafana/vxdirsrv-dashboard.json"), nullptr, false);
    ASSERT_FALSE(d.is_discarded()) << "the dashboard is not JSON";
    EXPECT_EQ(d["uid"], "vxdirsrv");
    // Every panel but a row shows at least one query.
    for (auto &p : d["panels"]) {
        if (p["type"] == "row") continue;
        SCOPED_TRACE(p["title"].get<std::string>());
        ASSERT_TRUE(p["targets"].is_array() && !p["targets"].empty());
        for (auto &t : p["targets"]) EXPECT_FALSE(t["expr"].get<std::string>().empty());
    }
    std::vector<std::string> exprs;
    dashboard_exprs(d, exprs);
    EXPECT_GT(exprs.size(), 20u);
    std::set<std::string> shown;
    static const std::regex name_re(R"(\b(?:vxdirsrv|process)_[a-zA-Z0-9_]*)");
    for (auto &e : exprs) {
        SCOPED_TRACE(e);
        for (auto &w : check_expr(e, s)) ADD_FAILURE() << w;
        for (auto it = std::sregex_iterator(e.begin(), e.end(), name_re); it != std::sregex_iterator(); ++it) shown.insert(it->str());
    }
    // And the other way: every family the server serves is on the dashboard.
    for (auto &[name, ls] : s) EXPECT_TRUE(shown.count(name)) << "not on the dashboard: " << name;
}
