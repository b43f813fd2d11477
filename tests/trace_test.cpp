// The trace log prolog.txt and the status snapshot status.txt.
#include <fstream>
#include <regex>
#include <sstream>

#include "support.h"

namespace {

// Binary mode keeps CR LF exactly as written, and the stream truncates any existing file.
void write_file(const char *path, const std::string &s) { std::ofstream(path, std::ios::binary) << s; }

// Lines of status.txt split on CR LF; a file that is missing gives no lines, and a last line
// without CR LF comes back with "<no CR LF>" appended.
std::vector<std::string> status() { return crlf_lines("status.txt"); }

} // namespace

using trace = server_test;

TEST_F(trace, StartlogWritesTheHeader) {
    // The old log, with its 300 bytes and an earlier run's line, must be replaced rather than
    // appended to, so afterwards the header is the whole file.
    write_file("prolog.txt", std::string(300, 'x') + "\r\nold run\r\n");
    startlog();
    EXPECT_EQ(slurp("prolog.txt"), "PROCESS LOGGING STARTED\r\n=======================\r\n\r\n");
    // Each prolog2 text is appended with its own CR LF, so an empty text adds an empty line.
    prolog2("find_zone(char *s)");
    prolog2("");
    EXPECT_EQ(slurp("prolog.txt"), "PROCESS LOGGING STARTED\r\n=======================\r\n\r\nfind_zone(char *s)\r\n\r\n");
}

TEST_F(trace, NothingIsWrittenWithoutTheTraceLog) {
    // Before startlog, neither call creates a file.
    prolog2("recvreq()");
    savestatus("STARTUP");
    EXPECT_EQ(slurp("prolog.txt"), "<missing>");
    EXPECT_EQ(slurp("status.txt"), "<missing>");
    // A snapshot of an earlier run stays as it was.
    write_file("status.txt", "earlier\r\n");
    // A timer tick through the dispatch must not write a snapshot either.
    beav(WM_TIMER, 0, 0);
    savestatus("TIMER");
    EXPECT_EQ(slurp("status.txt"), "earlier\r\n");
}

TEST_F(trace, StartupSnapshotBeforeAnyDatagram) {
    startlog();
    savestatus("STARTUP");
    auto s = status();
    // Ten fixed lines, then one up-time line for each of four units.
    ASSERT_EQ(s.size(), 14u);
    const std::vector<std::string> head = {
        "CURRENT STATUS of KR VX Dir-Serv VERSION:",
        "1.08",
        "==============",
        "USER CONNECTIONS: 0",
        "ZONES POSTED: 0",
        "LOCKS: 0",
        "POINT OF EXECUTION: STARTUP",
        "PACKET REQUEST BYTES: 0, 0",
        "LAST IP to send packet: 0.0.0.0",
        "LAST PORT: 0",
    };
    EXPECT_EQ(std::vector<std::string>(s.begin(), s.begin() + 10), head);
    const char *units[] = {"seconds", "minutes", "hours", "days"};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(units[i]);
        // Each unit's line carries exactly two decimals.
        EXPECT_TRUE(std::regex_match(s[size_t(10 + i)], std::regex(std::string("UP TIME: [0-9]+\\.[0-9]{2} ") + units[i] + "\\.")))
            << s[size_t(10 + i)];
    }
}

// Counts, label, the first two bytes of the buffer and the last sender.
TEST_F(trace, SnapshotShowsTheCurrentValues) {
    // The rows take the values to their edges: 257 zones, bytes 128 and 255, and ports 32768 and
    // 65535, which must print unsigned.
    const struct {
        int16_t ncon, nzone, nlock;
        const char *label;
        uint8_t b0, b1;
        const char *addr;
        uint16_t port;
        const char *bytes_line, *port_line;
    } rows[] = {
        {1, 2, 3, "TIMER", 9, 4, "10.0.0.7", 4990, "PACKET REQUEST BYTES: 9, 4", "LAST PORT: 4990"},
        {65, 257, 65, "USER PACKET RECIEVED", 200, 255, "192.168.1.20", 50000, "PACKET REQUEST BYTES: 200, 255",
         "LAST PORT: 50000"},
        {0, 0, 0, "EXIT", 128, 0, "255.255.255.255", 65535, "PACKET REQUEST BYTES: 128, 0", "LAST PORT: 65535"},
        {0, 1, 0, "ZONE PACKET RECIEVED", 0, 1, "127.0.0.1", 32768, "PACKET REQUEST BYTES: 0, 1", "LAST PORT: 32768"},
    };
    startlog();
    for (const auto &r : rows) {
        SCOPED_TRACE(r.label);
        ncon = r.ncon;
        nzone = r.nzone;
        nnamelock = r.nlock;
        pack[0] = r.b0;
        pack[1] = r.b1;
        ipx = host(r.addr, r.port);
        savestatus(r.label);
        auto s = status();
        ASSERT_EQ(s.size(), 14u);
        EXPECT_EQ(s[3], "USER CONNECTIONS: " + std::to_string(r.ncon));
        EXPECT_EQ(s[4], "ZONES POSTED: " + std::to_string(r.nzone));
        EXPECT_EQ(s[5], "LOCKS: " + std::to_string(r.nlock));
        EXPECT_EQ(s[6], std::string("POINT OF EXECUTION: ") + r.label);
        EXPECT_EQ(s[7], r.bytes_line);
        EXPECT_EQ(s[8], std::string("LAST IP to send packet: ") + r.addr);
        EXPECT_EQ(s[9], r.port_line);
    }
    // The counts were set by hand with no entries behind them, so they are cleared before teardown
    // works on the tables.
    tables_reset();
}

TEST_F(trace, LongerOldSnapshotLeavesNoTail) {
    std::string old;
    // Thirty lines of 100 characters plus an unterminated tail, far longer than the new 14-line
    // snapshot.
    for (int i = 0; i < 30; ++i) old += std::string(100, char('a' + i % 26)) + "\r\n";
    write_file("status.txt", old + "no line end");
    startlog();
    savestatus("STARTUP");
    auto s = status();
    ASSERT_EQ(s.size(), 14u);
    EXPECT_EQ(s.front(), "CURRENT STATUS of KR VX Dir-Serv VERSION:");
    // A prefix test; a leftover old tail would make the last line something else or add "<no CR
    // LF>" to it.
    EXPECT_EQ(s.back().rfind("UP TIME: ", 0), 0u) << s.back();
    EXPECT_TRUE(s.back().ends_with(" days.")) << s.back();
}
