// The page's history: the ring of one sample a minute (its wrap, order and
// gaps), its JSON, the samples the loop's tick takes as the clock moves, and
// the file beside the zones file.
#include <nlohmann/json.hpp>

#include "server/zonesave.h"
#include "support.h"
#include "web/history.h"

namespace {

using json = nlohmann::json;
using times = std::vector<long long>;

// A minute's first second, well away from the epoch.
constexpr long long t0 = 1'700'000'040;
static_assert(t0 % 60 == 0);

class history : public server_test {
  protected:
    void SetUp() override {
        server_test::SetUp();
        unsetenv("VXDIRSRV_HISTORY");
        history_reset();
    }
    void TearDown() override {
        history_reset();
        zones_file_set("");
        server_test::TearDown();
    }
    static json doc() {
        std::string s;
        history_json(s);
        json j = json::parse(s, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << s;
        return j;
    }
    static times served() {
        times v;
        json j = doc();
        for (auto &s : j["samples"]) v.push_back(s["time"].get<long long>());
        return v;
    }
    // Start as the server does with the public listener on.
    static void start() {
        history_from_env(true);
        history_start();
    }
};

// Minutes after t0, as times.
times minutes(std::initializer_list<long long> m) {
    times v;
    for (long long k : m) v.push_back(t0 + 60 * k);
    return v;
}

TEST_F(history, RingWrapsAtADayOfMinutesOldestFirst) {
    for (long long m = 0; m < 1500; ++m) history_add(time_t(t0 + 60 * m), uint32_t(m % 7), uint64_t(m));
    json j = doc();
    EXPECT_EQ(j["interval"], 60);
    auto &s = j["samples"];
    ASSERT_EQ(s.size(), maxsample);
    // The first 60 minutes were overwritten by the last 60.
    for (size_t i = 0; i < s.size(); ++i) {
        long long m = 60 + (long long)i;
        ASSERT_EQ(s[i]["time"], t0 + 60 * m) << i;
        ASSERT_EQ(s[i]["zones"], m % 7) << i;
        ASSERT_EQ(s[i]["players"], m) << i;
    }
}

struct gap_case {
    const char *what;
    times added;  // sample times, in the order taken
    times served; // what the JSON holds, in order
};

const gap_case gap_cases[] = {
    {"nothing taken", {}, {}},
    {"minutes in a row", minutes({0, 1, 2}), minutes({0, 1, 2})},
    {"a stopped hour is a gap, not a sample", minutes({0, 1, 62, 63}), minutes({0, 1, 62, 63})},
    {"seconds into a minute count as its start", {t0 + 59, t0 + 61}, minutes({0, 1})},
    {"the same minute twice keeps the later", {t0, t0 + 30}, minutes({0})},
    {"a day less a minute later both stay", minutes({1, 1440}), minutes({1, 1440})},
    {"a day later the old minute's slot is taken", minutes({0, 1440}), minutes({1440})},
    {"samples older than a day before the newest are not served", minutes({0, 1, 2, 3000}), minutes({3000})},
    {"a clock stepped back forgets what lies past it", minutes({0, 1, 2, 3, 1}), minutes({0, 1})},
    {"back past all of it", minutes({10, 11, 5}), minutes({5})},
};

TEST_F(history, GapsAndClockStepsKeepTheSamplesOldestFirst) {
    for (const auto &c : gap_cases) {
        SCOPED_TRACE(c.what);
        history_reset();
        for (long long t : c.added) history_add(time_t(t), 1, 2);
        EXPECT_EQ(served(), c.served);
    }
}

TEST_F(history, JsonHasTheDocumentedShape) {
    std::string s;
    history_json(s);
    EXPECT_EQ(s, "{\"interval\":60,\"samples\":[]}\n");
    history_add(time_t(t0), 3, 44);
    history_add(time_t(t0 + 60), 0, 0);
    history_add(time_t(t0 + 120), 4294967295u, 18446744073709551615ull);
    history_json(s);
    EXPECT_EQ(s, "{\"interval\":60,\"samples\":[{\"time\":1700000040,\"zones\":3,\"players\":44},"
                 "{\"time\":1700000100,\"zones\":0,\"players\":0},"
                 "{\"time\":1700000160,\"zones\":4294967295,\"players\":18446744073709551615}]}\n");
}

// The tick samples the table once a minute by the server's clock: the
// zones listed and the sum of their players, a count below zero as none.
TEST_F(history, TickSamplesTheTableOncePerMinute) {
    test_now = t0 + 10;
    start();
    history_tick();
    post_zone("Haven", "pw", 12);
    post_zone("Ember", "pw", 27);
    post_zone("Odd", "pw", -3);
    ASSERT_EQ(nzone, 3);
    uint64_t g = history_gen();
    test_now = t0 + 59;
    history_tick();
    EXPECT_EQ(history_gen(), g) << "sampled twice in one minute";
    test_now = t0 + 60;
    history_tick();
    type("drop Odd");
    ASSERT_EQ(nzone, 2);
    test_now = t0 + 185;
    history_tick();
    json s = doc()["samples"];
    ASSERT_EQ(s.size(), 3u) << s.dump();
    EXPECT_EQ(s[0], json({{"time", t0}, {"zones", 0}, {"players", 0}}));
    EXPECT_EQ(s[1], json({{"time", t0 + 60}, {"zones", 3}, {"players", 39}}));
    EXPECT_EQ(s[2], json({{"time", t0 + 180}, {"zones", 2}, {"players", 39}}));
}

// Sampling rides on the loop's own tick: a loop that runs while the clock
// moves 30 s a tick takes a sample every other tick.
TEST_F(history, TheLoopsTickTakesTheSamples) {
    test_now = t0;
    start();
    post_zone("Haven", "pw", 5);
    static int ticks;
    ticks = 0;
    add_tick([] {
        test_now += 30;
        if (++ticks == 6) post_quit();
    });
    msg q;
    for (int i = 0; i < 100 && get_msg(q); ++i) dispatch(q);
    EXPECT_EQ(ticks, 6);
    EXPECT_EQ(served(), minutes({0, 1, 2}));
    EXPECT_EQ(doc()["samples"][2]["players"], 5);
}

TEST_F(history, OffUnlessThePublicListenerIsOn) {
    struct on_case {
        const char *setting; // nullptr: unset
        bool wanted, on;
    };
    const on_case cases[] = {
        {nullptr, true, true}, {"1", true, true}, {"", true, true},
        {"0", true, false},    {nullptr, false, false}, {"1", false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.setting ? c.setting : "unset") + (c.wanted ? ", listener on" : ", listener off"));
        history_reset();
        if (c.setting)
            setenv("VXDIRSRV_HISTORY", c.setting, 1);
        else
            unsetenv("VXDIRSRV_HISTORY");
        history_from_env(c.wanted);
        EXPECT_EQ(history_on(), c.on);
        history_start();
        history_tick();
        EXPECT_EQ(served().size(), c.on ? 1u : 0u);
    }
    unsetenv("VXDIRSRV_HISTORY");
}

TEST_F(history, BadSettingEndsTheStart) {
    setenv("VXDIRSRV_HISTORY", "yes", 1);
    EXPECT_EXIT(history_from_env(true), ::testing::ExitedWithCode(2), "VXDIRSRV_HISTORY must be 0 or 1");
    unsetenv("VXDIRSRV_HISTORY");
}

// With the zones file kept, every sample is saved beside it and loaded at
// the next start: the last day before now, a sample from the future dropped.
TEST_F(history, FileBesideTheZonesFileCarriesItAcrossARestart) {
    zones_file_set("zones.dat");
    test_now = t0;
    size_t m = mark();
    start();
    EXPECT_EQ(lines_since(m), std::vector<std::string>{"History file: none yet."});
    EXPECT_EQ(history_path(), "zones.dat.history");
    post_zone("Haven", "pw", 7);
    for (int k = 0; k < 3; ++k, test_now += 60) history_tick();
    EXPECT_EQ(slurp("zones.dat.history"), "vxdirsrv history 1\r\n"
                                          "1700000040 1 7\r\n1700000100 1 7\r\n1700000160 1 7\r\n");
    struct stat st {};
    ASSERT_EQ(stat("zones.dat.history", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(slurp("zones.dat"), "<missing>") << "the history wrote the zones file";

    // Down for an hour; then up again.
    history_reset();
    zones_file_set("zones.dat");
    test_now = t0 + 3600;
    m = mark();
    start();
    EXPECT_EQ(lines_since(m), std::vector<std::string>{"History file: 3 samples loaded."});
    history_tick();
    EXPECT_EQ(served(), minutes({0, 1, 2, 60}));

    // Samples older than a day, or past the clock, are not loaded.
    FILE *f = fopen("zones.dat.history", "wb");
    ASSERT_TRUE(f);
    fprintf(f, "vxdirsrv history 1\r\n%lld 1 1\r\n%lld 2 2\r\n%lld 3 3\n%lld 4 4\r\n", t0 - 86400, t0 - 86340, t0,
            t0 + 60);
    fclose(f);
    history_reset();
    zones_file_set("zones.dat");
    test_now = t0 + 30;
    m = mark();
    start();
    EXPECT_EQ(lines_since(m), std::vector<std::string>{"History file: 2 samples loaded."});
    EXPECT_EQ(served(), times({t0 - 86340, t0}));
}

struct damage_case {
    const char *what;
    std::string text;
};

const damage_case damage_cases[] = {
    {"empty", ""},
    {"another header", "vxdirsrv history 2\r\n1700000040 1 1\r\n"},
    {"cut in a line", "vxdirsrv history 1\r\n1700000040 1 1\r\n1700000100 1"},
    {"letters", "vxdirsrv history 1\r\n1700000040 one 1\r\n"},
    {"a sign", "vxdirsrv history 1\r\n1700000040 1 -1\r\n"},
    {"two fields", "vxdirsrv history 1\r\n1700000040 1\r\n"},
    {"four fields", "vxdirsrv history 1\r\n1700000040 1 1 1\r\n"},
    {"two spaces", "vxdirsrv history 1\r\n1700000040  1 1\r\n"},
    {"a time off the minute", "vxdirsrv history 1\r\n1700000041 1 1\r\n"},
    {"zones past 32 bits", "vxdirsrv history 1\r\n1700000040 4294967296 1\r\n"},
    {"players past 19 digits", "vxdirsrv history 1\r\n1700000040 1 12345678901234567890\r\n"},
    {"an empty line", "vxdirsrv history 1\r\n\r\n1700000040 1 1\r\n"},
};

// A damaged history loads nothing, is kept aside, and costs the zones nothing.
TEST_F(history, DamagedFileIsKeptAsideAndTheZonesStillLoad) {
    for (const auto &c : damage_cases) {
        SCOPED_TRACE(c.what);
        history_reset();
        zones_file_set("zones.dat");
        test_now = t0 + 120;
        post_zone("Haven", "pw", 7);
        zones_save_due(true);
        for (auto &z : zone) z = zone_{};
        nzone = 0;
        index_rebuild();
        FILE *f = fopen("zones.dat.history", "wb");
        ASSERT_TRUE(f);
        fwrite(c.text.data(), 1, c.text.size(), f);
        fclose(f);
        std::filesystem::remove("zones.dat.history.damaged");

        size_t m = mark();
        start();
        zones_load();
        EXPECT_EQ(lines_since(m), (std::vector<std::string>{"History file damaged: no samples loaded. Kept as:",
                                                           "zones.dat.history.damaged",
                                                           "Zones file: 1 zones loaded, 0 refused, 0 expired."}));
        EXPECT_EQ(slurp("zones.dat.history.damaged"), c.text);
        EXPECT_TRUE(served().empty());
        // The next sample starts the file afresh.
        history_tick();
        EXPECT_EQ(slurp("zones.dat.history"), "vxdirsrv history 1\r\n1700000160 1 7\r\n");
        type("drop Haven");
        zones_save_due(true);
    }
}

// A sample that cannot be saved is said once, saved with the next one when
// it can be, and at the quit.
TEST_F(history, SaveFailureIsSaidOnceAndRetried) {
    std::filesystem::create_directory("state");
    zones_file_set("state/zones.dat");
    test_now = t0;
    start();
    std::filesystem::remove_all("state");
    size_t m = mark();
    for (int k = 0; k < 3; ++k, test_now += 60) history_tick();
    EXPECT_EQ(lines_since(m), std::vector<std::string>{"History file not saved: No such file or directory"});
    std::filesystem::create_directory("state");
    m = mark();
    history_stop();
    EXPECT_EQ(lines_since(m), std::vector<std::string>{"History file saved again."});
    // The header and the three samples.
    std::string saved = slurp("state/zones.dat.history");
    EXPECT_EQ(std::count(saved.begin(), saved.end(), '\n'), 4);
    // Nothing new: the quit writes nothing.
    std::filesystem::remove("state/zones.dat.history");
    history_stop();
    EXPECT_FALSE(std::filesystem::exists("state/zones.dat.history"));
}

} // namespace
