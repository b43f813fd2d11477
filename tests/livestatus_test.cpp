// The live status line: counts from the tables, rates between two samples,
// up-time; shown only on a screen that paints.
#include <fcntl.h>

#include "server/livestatus.h"
#include "support.h"

namespace {

struct status_case {
    live_sample before, now;
    const char *text;
};

// Three zones, two connections of which one is sending a list, one lock.
const status_case status_cases[] = {
    {{1000, 10, 5}, {3000, 30, 45}, "Zones 3 Conns 2 Locks 1 Xfers 1 | In 10.0/s Out 20.0/s | Up 0d 00:00:03"},
    {{0, 0, 0}, {500, 1, 0}, "Zones 3 Conns 2 Locks 1 Xfers 1 | In 2.0/s Out 0.0/s | Up 0d 00:00:00"},
    // No time between the samples: no rate rather than a division by zero.
    {{7000, 5, 5}, {7000, 9, 9}, "Zones 3 Conns 2 Locks 1 Xfers 1 | In 0.0/s Out 0.0/s | Up 0d 00:00:07"},
    {{0, 0, 0}, {90061999, 0, 0}, "Zones 3 Conns 2 Locks 1 Xfers 1 | In 0.0/s Out 0.0/s | Up 1d 01:01:01"},
};

TEST_F(server_test, StatusTextCountsAndRates) {
    post_zone("A", "a");
    post_zone("B", "b");
    type("fake");
    type("lock Alpha pw");
    ncon = 2;
    con[1].f = fd_(open("/dev/null", O_RDONLY | O_CLOEXEC));
    for (const auto &c : status_cases) {
        SCOPED_TRACE(c.text);
        char b[128];
        live_status_text(b, sizeof b, c.before, c.now);
        EXPECT_STREQ(b, c.text);
    }
}

// Records the status texts.
struct painting_screen final : screen {
    bool paint = true;
    std::vector<std::string> shown;
    bool paints() const override { return paint; }
    bool box_open(const char *) override { return false; }
    void status(const char *s) override { shown.emplace_back(s); }
};

// A painting screen gets the line at once and again when the counts move;
// the plain screen never does.
TEST_F(server_test, StatusLineOnlyOnAPaintingScreen) {
    painting_screen plain;
    plain.paint = false;
    scr = &plain;
    live_status_start();
    EXPECT_TRUE(plain.shown.empty());

    painting_screen s;
    scr = &s;
    live_status_start();
    ASSERT_EQ(s.shown.size(), 1u);
    EXPECT_EQ(s.shown[0].compare(0, 32, "Zones 0 Conns 0 Locks 0 Xfers 0 "), 0) << s.shown[0];
    post_zone("A", "a");
    set_timer(50);
    int64_t end = mono_ms() + 3000;
    msg q;
    while (s.shown.size() < 2 && mono_ms() < end && get_msg(q)) {}
    ASSERT_EQ(s.shown.size(), 2u);
    EXPECT_EQ(s.shown[1].compare(0, 32, "Zones 1 Conns 0 Locks 0 Xfers 0 "), 0) << s.shown[1];
    scr = &screen_;
}

} // namespace
