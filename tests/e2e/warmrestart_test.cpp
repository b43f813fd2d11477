// The zone table kept across restarts (VXDIRSRV_ZONES_FILE) with the real
// binary: a clean quit and a restart keep the zone list, and a SIGKILL at
// any moment leaves the old file or the new one, never a torn one.
#include <algorithm>
#include <random>

#include "harness.h"

using namespace e2e;

namespace {

const std::map<std::string, std::string> kept = {{"VXDIRSRV_ZONES_FILE", "zones.dat"}};

// The number of zones the start-up line says were loaded, or -1.
int loaded_count(server &s) {
    auto l = s.wait_line("Zones file: ", 5000ms);
    if (!l) return -1;
    int n = -1;
    sscanf(l->c_str(), "Zones file: %d zones loaded", &n);
    return n;
}

} // namespace

TEST(warmrestart, CleanQuitAndRestartKeepTheZoneList) {
    std::string file;
    std::vector<list_entry> before;
    {
        server s({.letters = "v", .env = kept});
        udp zs;
        ASSERT_TRUE(post_ok(s, zs, {.name = "Alpha", .password = "a", .desc = "first", .players = 3}));
        ASSERT_TRUE(post_ok(s, zs, {.name = "Beta", .password = "b", .players = 9}));
        ASSERT_TRUE(post_ok(s, zs, {.name = "Gamma", .password = "g", .desc = std::string(400, 'd')}));
        udp c(fresh_host());
        auto f = fetch_list(c, s.port.client, 0);
        ASSERT_TRUE(f.complete) << f.error;
        before = *parse_list(f.file);
        ASSERT_EQ(before.size(), 3u);
        EXPECT_EQ(s.stop(), 0);
        file = s.file("zones.dat");
    }
    ASSERT_FALSE(file.empty());
    server s({.letters = "v", .files = {{"zones.dat", file}}, .env = kept});
    EXPECT_EQ(loaded_count(s), 3);
    udp c(fresh_host());
    auto f = fetch_list(c, s.port.client, 0);
    ASSERT_TRUE(f.complete) << f.error;
    auto after = *parse_list(f.file);
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(after[i].name, before[i].name);
        EXPECT_EQ(after[i].desc, before[i].desc);
        EXPECT_EQ(after[i].qels, before[i].qels);
    }
    // The password came back too.
    udp zs;
    zs.send(s.port.zone, zone_post{.name = "Beta", .password = "wrong"}.build());
    EXPECT_TRUE(s.expect_lines({"ZONE CONFLICT:", "Beta"}));
    EXPECT_EQ(s.stop(), 0);
}

// Zones posted into servers killed with SIGKILL at random moments around
// the save: each next start loads either the zones before the post or the
// zones with it, and never finds a damaged file.
TEST(warmrestart, KilledAtAnyMomentLeavesTheOldOrTheNewFile) {
    const unsigned seed = 20261213;
    std::mt19937 rng(seed);
    RecordProperty("seed", int(seed));

    // How long a post takes to reach the file: the kills are spread over
    // twice that, so they land before, inside and after the save. The
    // median of three: one run held up by the machine would spread the
    // kills so wide that none lands before the save.
    std::vector<int64_t> took_us;
    std::string file;
    int count = 0;
    for (int run = 0; run < 3; ++run) {
        std::map<std::string, std::string> files;
        if (!file.empty()) files["zones.dat"] = file;
        server s({.letters = "v", .files = files, .env = kept});
        udp zs;
        auto t0 = clk::now();
        zs.send(s.port.zone, zone_post{.name = "Warm" + std::to_string(run), .password = "p"}.build());
        ASSERT_TRUE(eventually([&] { return s.file("zones.dat") != file && s.has_file("zones.dat"); }, 5000ms, 0ms));
        took_us.push_back(std::chrono::duration_cast<std::chrono::microseconds>(clk::now() - t0).count());
        EXPECT_EQ(s.stop(), 0);
        file = s.file("zones.dat");
        ++count;
    }
    std::sort(took_us.begin(), took_us.end());
    std::uniform_int_distribution<int64_t> delay_us(0, std::max<int64_t>(2 * took_us[1], 1000));

    int kept_old = 0, replaced = 0;
    for (int run = 0; run < 60; ++run) {
        SCOPED_TRACE(run);
        std::string got, leftover;
        bool had_leftover = false;
        {
            server s({.letters = "v", .files = {{"zones.dat", file}}, .env = kept});
            ASSERT_EQ(loaded_count(s), count) << "the last run's file";
            udp zs;
            zs.send(s.port.zone, zone_post{.name = "K" + std::to_string(run), .password = "p"}.build());
            usleep(useconds_t(delay_us(rng)));
            ASSERT_EQ(kill(s.pid(), SIGKILL), 0);
            EXPECT_EQ(s.stop(), 128 + SIGKILL);
            got = s.file("zones.dat");
            had_leftover = s.has_file("zones.dat.damaged");
        }
        ASSERT_FALSE(had_leftover);
        if (got == file) {
            ++kept_old;
        } else {
            ++replaced;
            ++count;
            file = got;
        }
    }
    printf("[ kills    ] %d left the old file, %d the new one\n", kept_old, replaced);
    EXPECT_GT(replaced, 0);
    // A last start loads all that the kills left.
    server s({.letters = "v", .files = {{"zones.dat", file}}, .env = kept});
    EXPECT_EQ(loaded_count(s), count);
    EXPECT_EQ(s.stop(), 0);
}

// A damaged file: nothing loaded, the file kept beside, and the server runs.
TEST(warmrestart, DamagedFileIsSetAsideAndTheServerStarts) {
    server s({.letters = "v", .files = {{"zones.dat", std::string("\x01\0\0\0\x05\0\0\0cut", 11)}}, .env = kept});
    EXPECT_TRUE(s.expect_lines({"Zones file damaged: no zones loaded. Kept as:", "zones.dat.damaged"}, 5000ms));
    EXPECT_TRUE(s.has_file("zones.dat.damaged"));
    udp zs;
    EXPECT_TRUE(post_ok(s, zs, {.name = "Fresh", .password = "f"}));
    EXPECT_EQ(s.stop(), 0);
    EXPECT_TRUE(s.has_file("zones.dat"));
}
