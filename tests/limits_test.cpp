// Table sizes from the environment, the overload at the configured limit,
// the summary lines of a large table and the lock file's size check.
#include "support.h"

namespace {

using lines = std::vector<std::string>;

class limits : public server_test {
  protected:
    void TearDown() override {
        unsetenv("VXDIRSRV_MAX_CONNECTIONS");
        unsetenv("VXDIRSRV_MAX_LOCKS");
        server_test::TearDown();
    }
    static ip_ nth(int i) { return host(("10.2." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1)).c_str()); }
};

struct setting_case {
    const char *conns, *locks; // nullptr: unset
    bool ok;
    int32_t maxcon;
    int16_t maxlock;
};
constexpr setting_case setting_cases[] = {
    {nullptr, nullptr, true, 64, 64},
    {"", "", true, 64, 64},
    {"65", "65", true, 64, 64},
    {"1", "1", true, 0, 0},
    {"10000", nullptr, true, 9999, 64},
    {"65536", "32767", true, 65535, 32766},
    {"0", nullptr, false, 0, 0},
    {"65537", nullptr, false, 0, 0},
    {"-5", nullptr, false, 0, 0},
    {"+5", nullptr, false, 0, 0},
    {" 5", nullptr, false, 0, 0},
    {"5x", nullptr, false, 0, 0},
    {"lots", nullptr, false, 0, 0},
    {"99999999999999999999", nullptr, false, 0, 0},
    {nullptr, "32768", false, 0, 0},
    {nullptr, "0", false, 0, 0},
};

TEST_F(limits, SettingsSizeTheTablesOrAreRefused) {
    for (const auto &c : setting_cases) {
        SCOPED_TRACE(std::string(c.conns ? c.conns : "(unset)") + " / " + (c.locks ? c.locks : "(unset)"));
        if (c.conns) setenv("VXDIRSRV_MAX_CONNECTIONS", c.conns, 1); else unsetenv("VXDIRSRV_MAX_CONNECTIONS");
        if (c.locks) setenv("VXDIRSRV_MAX_LOCKS", c.locks, 1); else unsetenv("VXDIRSRV_MAX_LOCKS");
        tables_reset();
        testing::internal::CaptureStderr();
        bool ok = limits_from_env();
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(ok, c.ok);
        if (!ok) {
            EXPECT_NE(err.find("must be a number from"), std::string::npos) << err;
            continue;
        }
        EXPECT_TRUE(err.empty());
        EXPECT_EQ(maxcon, c.maxcon);
        EXPECT_EQ(maxlock, c.maxlock);
        // Two slots more than the limit, as ever.
        EXPECT_EQ(con.size(), size_t(c.maxcon) + 2);
        EXPECT_EQ(namelock.size(), size_t(c.maxlock) + 2);
    }
}

// At a small configured size the 4th host is refused with today's line,
// while the known ones are still served.
TEST_F(limits, SmallTableOverloadsAtItsSize) {
    tables_size(3, 65);
    for (int i = 0; i < 3; ++i) on_client(client::echo(), nth(i));
    size_t m = mark(), sent = net.out.size();
    on_client(client::echo(), nth(3));
    EXPECT_EQ(lines_since(m), (lines{"USERS Overloaded! Too many users!"}));
    EXPECT_EQ(net.out.size(), sent);
    on_client(client::echo(), nth(0));
    EXPECT_EQ(net.out.size(), sent + 1);
    EXPECT_EQ(ncon, 3);
}

// Above 65 hosts the per-host lines become one summary line at most every
// ten seconds: new, timed out and refused hosts and the count.
TEST_F(limits, LargeTableSaysOneSummaryLineEveryTenSeconds) {
    tables_size(100, 65);
    size_t m = mark();
    for (int i = 0; i < 100; ++i) on_client(client::echo(), nth(i));
    // The first new host opens a period and is said at once.
    EXPECT_EQ(lines_since(m), (lines{"HOSTS: 1 new, 0 timed out, 0 refused. 1 Connections established."}));
    m = mark();
    for (int i = 100; i < 103; ++i) on_client(client::echo(), nth(i));
    EXPECT_EQ(ncon, 100);
    EXPECT_TRUE(lines_since(m).empty());
    EXPECT_TRUE(screen_.boxes.empty());
    // Ten seconds on, the next event says what the period gathered.
    test_now += 10;
    for (int i = 0; i < 40; ++i) on_client(client::echo(), nth(i));
    m = mark();
    test_now += 1;
    kill_timeouts();
    // The sweep skips each host moved into a freed slot: 30 of the 60 go now.
    EXPECT_EQ(lines_since(m), (lines{"HOSTS: 99 new, 30 timed out, 3 refused. 70 Connections established."}));
    // Nothing counted: no line, however long it has been.
    m = mark();
    test_now += 30;
    on_client(client::echo(), nth(0));
    EXPECT_TRUE(lines_since(m).empty());
}

// At the default size the per-host lines stay as they were.
TEST_F(limits, DefaultTableKeepsItsPerHostLines) {
    size_t m = mark();
    on_client(client::echo(), nth(0));
    test_now += 11;
    kill_timeouts();
    EXPECT_EQ(lines_since(m), (lines{"1 Connections established.", "USER Timed out.", "0 Connections established."}));
}

// A lock file holding more locks than VXDIRSRV_MAX_LOCKS stops the start:
// the next save would drop the rest.
TEST_F(limits, LockFileLargerThanTheSettingStopsTheStart) {
    auto file_of = [](int n) {
        bytes b(2 + 64 * size_t(n), 0);
        put16(b, 0, uint16_t(n));
        for (int i = 0; i < n; ++i) {
            std::string s = "L" + std::to_string(i) + " ";
            memcpy(&b[2 + 64 * size_t(i)], s.data(), s.size());
        }
        return b;
    };
    setenv("VXDIRSRV_MAX_LOCKS", "3", 1);
    ASSERT_TRUE(limits_from_env());
    put_file("locks.dat", file_of(3));
    load_locks();
    EXPECT_EQ(nnamelock, 3);
    EXPECT_TRUE(index_agrees());
    put_file("locks.dat", file_of(4));
    EXPECT_EXIT(load_locks(), testing::ExitedWithCode(2), "locks.dat holds 4 locks, more than VXDIRSRV_MAX_LOCKS=3");
}

// Many locks: the command takes exactly the configured number.
TEST_F(limits, LockCommandStopsAtTheConfiguredNumber) {
    tables_size(65, 200);
    for (int i = 0; i < 200; ++i) type("lock N" + std::to_string(i) + " pw");
    ASSERT_EQ(nnamelock, 200);
    size_t m = mark();
    type("lock Extra pw");
    EXPECT_EQ(lines_since(m), (lines{"NOPE: Too many locks"}));
    EXPECT_EQ(find_namelock("N199 "), 199);
    load_locks();
    EXPECT_EQ(nnamelock, 200);
    EXPECT_TRUE(index_agrees());
}

// With a large table a transfer that gets no file says why, at most once
// every ten seconds; the client still gets today's answer.
TEST_F(limits, MissingFileIsExplainedAtMostEveryTenSeconds) {
    tables_size(100, 65);
    post_zone("Alpha", "pw");
    for (int i = 0; i < 3; ++i) on_client(client::echo(), nth(i));
    size_t m = mark();
    {
        limit_guard g(RLIMIT_NOFILE);
        on_client(client::list(0), nth(0));
        on_client(client::list(0), nth(1));
        test_now += 10;
        on_client(client::list(0), nth(2));
    }
    const std::string why = "Zone-list file not made: Too many open files (open-file limit, TMP space)";
    const std::string err = "ERROR: Cannot open file!! PLEASE REPORT (dstemp)";
    EXPECT_EQ(lines_since(m), (lines{why, err, err, why, err}));
    for (int i = 0; i < 3; ++i) EXPECT_LT(con[size_t(i)].f.get(), 0);
}

} // namespace

namespace {

// The kernel's drop count: a line when it grew, at most one a minute.
TEST_F(limits, KernelDropsAreSaidAtMostOnceAMinute) {
    struct drop_step {
        int advance;
        uint64_t total;
        const char *said; // "" for no line
    };
    constexpr drop_step steps[] = {
        {0, 0, ""},
        {10, 5, "Kernel dropped 5 datagrams (5 in all): receive buffers full."},
        {10, 9, ""},
        {49, 12, ""},
        {1, 12, "Kernel dropped 7 datagrams (12 in all): receive buffers full."},
        {120, 12, ""},
        {1, 13, "Kernel dropped 1 datagrams (13 in all): receive buffers full."},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.total);
        test_now += s.advance;
        size_t m = mark();
        drops_say(s.total);
        EXPECT_EQ(lines_since(m), *s.said ? lines{s.said} : lines{});
    }
}

} // namespace
