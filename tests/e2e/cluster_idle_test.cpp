// A server whose changes pile up for a Redis that reads nothing must still
// sleep in its loop while no datagram comes: a deadline of the registry's
// that is due but cannot be acted on would make every poll() return at once.
#include <thread>

#include "redis.h"

using namespace e2e;

#if defined(__SANITIZE_ADDRESS__)
#define ASAN_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ASAN_BUILD 1
#endif
#endif
#ifdef ASAN_BUILD
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

TEST(cluster_idle, NoBusyLoopWhileChangesWaitForAStoppedRedis) {
    if (!redis_installed()) GTEST_SKIP() << redis_server_bin << " is not installed (Debian package redis-server)";
    // Under the sanitizers writing the 24,000 console lines of the posts to
    // the test's pipe goes on for seconds after the posts: CPU time there
    // says nothing about the loop.
    if (sanitized) GTEST_SKIP() << "CPU time is not measured under the sanitizers";
    redis r;
    server s(options{.letters = "v", .env = {{"VXDIRSRV_REDIS", r.where()}, {"VXDIRSRV_CLUSTER", "idle"}}});
    ASSERT_TRUE(s.wait_line("REGISTRY: joined cluster idle", 5000ms));
    r.stop_signal();
    // More refreshes than may wait for Redis (10,000), in bursts the zone
    // socket takes; the last handshake says every one was handled.
    udp zs("127.0.0.58");
    for (int i = 0; i < 12000; ++i) {
        zs.send(s.port.zone, zone_post{.name = "Idle", .password = "i", .players = int16_t(i % 100)}.build());
        if (i % 500 == 499) {
            ASSERT_TRUE(s.sync());
        }
    }
    ASSERT_TRUE(s.sync());
    // Nothing comes now. Redis counts as lost 3 s after the first change it
    // left unanswered; until then the server has nothing to do.
    const long hz = sysconf(_SC_CLK_TCK);
    long t0 = cpu_ticks(s.pid());
    std::this_thread::sleep_for(1500ms);
    long t1 = cpu_ticks(s.pid());
    printf("[ idle     ] %ld ticks of 1/%ld s in 1.5 s\n", t1 - t0, hz);
    ASSERT_GE(t0, 0);
    EXPECT_LT(t1 - t0, hz / 5) << "CPU time in 1.5 s without a datagram, in ticks of 1/" << hz << " s";
    r.resume();
    EXPECT_EQ(s.stop(), 0);
}
