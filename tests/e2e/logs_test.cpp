// The log files under rotation end to end: with the letter l the trace log
// and the console log are appended to, so a log cut to nothing by
// copytruncate goes on from its new end; SIGUSR1 reopens them, so a log
// renamed away is followed by a new one; the other signals keep their
// meaning.
#include "harness.h"

using namespace e2e;

namespace {

struct log_case {
    const char *file;
    const char *line;  // a line every zone post writes to it
    bool names_zones;  // the posted zone's name is in it too
};
constexpr log_case log_cases[] = {
    {"prolog.txt", "CASE WM_SOCK(1):", false},
    {"qellog.txt", "ZONE POSTED:", true},
};

// Logrotate's rename, then SIGUSR1: the renamed file keeps what came before
// and gets nothing more, the new file gets what comes after, the reopen
// said on the console.
TEST(logs, RenamedLogsAreReopenedOnSIGUSR1) {
    server s({.letters = "vl"});
    udp zs("127.0.2.20");
    ASSERT_TRUE(post_ok(s, zs, {.name = "Alpha", .password = "pw"}));
    for (auto &c : log_cases) fs::rename(s.dir() / c.file, s.dir() / (std::string(c.file) + ".1"));
    size_t m = s.mark();
    ASSERT_EQ(kill(s.pid(), SIGUSR1), 0);
    ASSERT_TRUE(s.wait_line("Log files reopened.")) << s.out_raw();
    std::vector<std::string> old_then;
    for (auto &c : log_cases) old_then.push_back(s.file(std::string(c.file) + ".1"));
    ASSERT_TRUE(post_ok(s, zs, {.name = "Beta", .password = "pw"}));
    EXPECT_TRUE(s.running());
    EXPECT_FALSE(s.has_line_since(m, "Process Logging")) << "the reopen is no restart";
    for (size_t i = 0; i < std::size(log_cases); ++i) {
        const auto &c = log_cases[i];
        SCOPED_TRACE(c.file);
        std::string old = s.file(std::string(c.file) + ".1");
        std::string now = s.file(c.file);
        EXPECT_NE(old.find(c.line), std::string::npos) << old;
        EXPECT_EQ(old, old_then[i]) << "written to after the reopen";
        EXPECT_NE(now.find(c.line), std::string::npos) << now;
        if (c.names_zones) {
            EXPECT_NE(old.find("Alpha"), std::string::npos) << old;
            EXPECT_NE(now.find("Beta"), std::string::npos) << now;
            EXPECT_EQ(now.find("Alpha"), std::string::npos) << now;
        }
    }
    // The console log has the reopen line; the trace log is not restarted.
    EXPECT_NE(s.file("qellog.txt").find("Log files reopened.\r\n"), std::string::npos);
    EXPECT_EQ(s.file("prolog.txt").find("PROCESS LOGGING STARTED"), std::string::npos);
    EXPECT_EQ(s.stop(), 0);
}

// Logrotate's copytruncate: the file is copied and cut to nothing while the
// server keeps it open; the next lines start at the new end, no hole of
// zero bytes where the old lines were.
TEST(logs, CopytruncateLeavesNoHole) {
    server s({.letters = "vl"});
    udp zs("127.0.2.21");
    ASSERT_TRUE(post_ok(s, zs, {.name = "Alpha", .password = "pw"}));
    for (auto &c : log_cases) fs::resize_file(s.dir() / c.file, 0);
    ASSERT_TRUE(post_ok(s, zs, {.name = "Beta", .password = "pw"}));
    for (auto &c : log_cases) {
        SCOPED_TRACE(c.file);
        std::string now = s.file(c.file);
        ASSERT_FALSE(now.empty());
        EXPECT_EQ(now.find('\0'), std::string::npos) << "a hole of " << now.find_first_not_of('\0') << " zero bytes";
        EXPECT_NE(now.find(c.line), std::string::npos) << now;
        if (c.names_zones) {
            EXPECT_EQ(now.find("Alpha"), std::string::npos) << now;
        }
    }
    EXPECT_EQ(s.stop(), 0);
}

// A restart still begins the logs anew, as it always did.
TEST(logs, StartEmptiesTheLogs) {
    server s({.letters = "vl", .files = {{"prolog.txt", "OLD TRACE\r\n"}, {"qellog.txt", "OLD CONSOLE\r\n"}}});
    EXPECT_EQ(s.file("prolog.txt").rfind("PROCESS LOGGING STARTED\r\n", 0), 0u) << s.file("prolog.txt");
    EXPECT_EQ(s.file("qellog.txt").find("OLD CONSOLE"), std::string::npos);
    EXPECT_EQ(s.stop(), 0);
}

// Without the letter l there is nothing to reopen, and the server says so.
TEST(logs, SIGUSR1WithoutLoggingSaysSo) {
    server s({.letters = "v"});
    ASSERT_EQ(kill(s.pid(), SIGUSR1), 0);
    EXPECT_TRUE(s.wait_line("No log files to reopen (letter l is off).")) << s.out_raw();
    EXPECT_FALSE(s.has_file("qellog.txt"));
    EXPECT_FALSE(s.has_file("prolog.txt"));
    EXPECT_EQ(s.stop(), 0);
}

// SIGTERM, SIGINT and SIGHUP are a clean quit; SIGUSR1 is not.
TEST(logs, SignalsKeepTheirMeaning) {
    struct sig_case {
        int sig;
        bool quits;
    };
    constexpr sig_case cases[] = {{SIGTERM, true}, {SIGINT, true}, {SIGHUP, true}, {SIGUSR1, false}};
    for (auto &c : cases) {
        SCOPED_TRACE(strsignal(c.sig));
        server s({.letters = "vl"});
        ASSERT_EQ(kill(s.pid(), c.sig), 0);
        if (c.quits) {
            EXPECT_TRUE(eventually([&] { return !s.running(); }, 3000ms));
            EXPECT_EQ(s.stop(), 0);
        } else {
            ASSERT_TRUE(s.wait_line("Log files reopened."));
            EXPECT_TRUE(s.running());
            EXPECT_TRUE(s.ready());
            EXPECT_EQ(s.stop(), 0);
        }
    }
}

} // namespace
