// Start-up of the real binary: console lines, option letters, the control
// port, the log files, a port that is already taken, and a clean stop.
#include "harness.h"

using namespace e2e;

namespace {

const std::string verify_line = "Running in manual \"verify\" mode.";
const std::string private_line = "Server Loaded in Private mode.";
const std::string logging_line = "Process Logging activated.";

// The five lines every run begins with.
void expect_banner(const std::vector<std::string> &l) {
    ASSERT_GE(l.size(), 5u);
    EXPECT_EQ(l[0], "INIT: Winsock OK.");
    EXPECT_EQ(l[1], "KR Voidmere Directory Server Version 1.08");
    EXPECT_FALSE(l[2].empty());
    EXPECT_FALSE(l[3].empty());
    EXPECT_EQ(l[4], "");
}

struct letters_case {
    const char *letters;
    std::vector<std::string> after_banner;
};

} // namespace

// A letter counts wherever it occurs in the command line, and case matters.
TEST(startup, OptionLettersGiveTheirConsoleLinesInOrder) {
    const letters_case cases[] = {
        {"", {}},
        {"vpl", {verify_line, private_line, logging_line}},
        {"lpv", {verify_line, private_line, logging_line}},
        {"help", {private_line, logging_line}},
        {"V", {}},
        {"xvx", {verify_line}},
        {"P L", {}},
        {"sleepy", {private_line, logging_line}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("letters \"") + c.letters + "\"");
        server s({.letters = c.letters});
        ASSERT_TRUE(s.sync());
        auto l = s.lines();
        expect_banner(l);
        EXPECT_EQ(std::vector<std::string>(l.begin() + std::min<long>(5, long(l.size())), l.end()), c.after_banner);
        bool logging = std::string(c.letters).find('l') != std::string::npos;
        EXPECT_EQ(s.has_file("prolog.txt"), logging);
        EXPECT_EQ(s.has_file("status.txt"), logging);
        EXPECT_EQ(s.has_file("qellog.txt"), logging);
        EXPECT_EQ(s.stop(), 0);
        // Stopping writes no log files either.
        EXPECT_EQ(s.has_file("status.txt"), logging);
    }
}

// The control port: "," is answered with the version, anything else is not.
TEST(startup, ControlPortAnswersTheVersionQueryOnly) {
    struct control_case {
        const char *what;
        bytes datagram;
        bool answered;
    };
    const control_case cases[] = {
        {"version query", to_bytes(","), true},
        {"version query with more bytes", to_bytes(",xyz"), true},
        {"show request", to_bytes("A"), false},
        {"empty datagram", {}, false},
        {"other byte", to_bytes("a"), false},
        {"comma second", to_bytes("x,"), false},
    };
    server s({.letters = "v"});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        udp peer("127.0.0.9");
        peer.send(s.port.control, c.datagram);
        sockaddr_in from{};
        auto r = peer.recv(c.answered ? 2000ms : 300ms, &from);
        if (c.answered) {
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(*r, to_bytes(std::string("VORK 1.08\0", 10)));
            EXPECT_EQ(ntohs(from.sin_port), s.port.control);
        } else {
            EXPECT_FALSE(r.has_value());
        }
    }
    // The control port writes nothing on the console.
    EXPECT_EQ(s.lines().size(), 6u);
    EXPECT_EQ(s.stop(), 0);
}

// With l: the trace log header, a fourteen-line status snapshot that follows
// the run from STARTUP to EXIT, and a console log of the lines after the
// logging line.
TEST(startup, ProcessLoggingWritesTraceStatusAndConsoleLog) {
    server s({.letters = "vpl", .wait_ready = false});
    auto status = [&] { return crlf_split(s.file("status.txt")); };
    // The STARTUP snapshot is followed at once by the one of the control
    // socket's first write-readiness notification; no datagram has come yet.
    ASSERT_TRUE(eventually([&] { return status().size() == 14; })) << s.file("status.txt");
    auto st = status();
    EXPECT_TRUE(st[6] == "POINT OF EXECUTION: STARTUP" || st[6] == "POINT OF EXECUTION: EXTRA PORT REQUEST") << st[6];
    EXPECT_EQ(st[8], "LAST IP to send packet: 0.0.0.0");
    EXPECT_EQ(st[0], "CURRENT STATUS of KR VX Dir-Serv VERSION:");
    EXPECT_EQ(st[1], "1.08");
    EXPECT_EQ(st[2], "==============");
    EXPECT_EQ(st[3], "USER CONNECTIONS: 0");
    EXPECT_EQ(st[4], "ZONES POSTED: 0");
    EXPECT_EQ(st[5], "LOCKS: 0");
    EXPECT_EQ(st[10].rfind("UP TIME: ", 0), 0u);
    EXPECT_EQ(st[13].substr(st[13].size() - 6), " days.");

    EXPECT_EQ(s.file("prolog.txt").rfind("PROCESS LOGGING STARTED\r\n=======================\r\n\r\nload_locks()\r\n", 0), 0u)
        << s.file("prolog.txt");

    // Each datagram moves the snapshot on; the sender shown is the last one
    // on the client or zone port.
    ASSERT_TRUE(s.control(to_bytes(","), 2000ms, "127.0.0.9").has_value());
    ASSERT_TRUE(eventually([&] { return status().size() == 14 && status()[7] == "PACKET REQUEST BYTES: 44, 0"; }))
        << s.file("status.txt");
    EXPECT_EQ(status()[6], "POINT OF EXECUTION: EXTRA PORT REQUEST");
    EXPECT_EQ(status()[8], "LAST IP to send packet: 0.0.0.0");
    udp client("127.0.0.9");
    client.send(s.port.client, echo_request());
    ASSERT_TRUE(client.recv().has_value());
    st = status();
    ASSERT_EQ(st.size(), 14u);
    EXPECT_EQ(st[6], "POINT OF EXECUTION: USER PACKET RECIEVED");
    EXPECT_EQ(st[7], "PACKET REQUEST BYTES: 90, 1");
    EXPECT_EQ(st[8], "LAST IP to send packet: 127.0.0.9");
    EXPECT_EQ(st[9], "LAST PORT: " + std::to_string(client.local_port()));

    // Console lines from here on reach the console log.
    s.type("verify");
    udp zs;
    s.type("lock Alpha pw");
    ASSERT_TRUE(s.expect_lines({"Name set locked!"}));
    ASSERT_TRUE(post_ok(s, zs, {.name = "Alpha Base", .password = "pw"}));
    ASSERT_TRUE(s.sync());

    auto l = s.lines();
    auto at = std::find(l.begin(), l.end(), logging_line);
    ASSERT_NE(at, l.end());
    std::string expected;
    for (auto i = at + 1; i != l.end(); ++i) expected += *i + "\r\n";
    EXPECT_EQ(s.file("qellog.txt"), expected);
    EXPECT_NE(expected.find("Checking for timed out connections.\r\n"), std::string::npos);

    EXPECT_EQ(s.stop(), 0);
    st = status();
    ASSERT_EQ(st.size(), 14u);
    EXPECT_EQ(st[3], "USER CONNECTIONS: 1");
    EXPECT_EQ(st[4], "ZONES POSTED: 1");
    EXPECT_EQ(st[5], "LOCKS: 1");
    EXPECT_EQ(st[6], "POINT OF EXECUTION: EXIT");
}

// A port held by another program: the console names it and the other two
// ports work as usual.
TEST(startup, TakenPortIsReportedAndTheOthersStillWork) {
    for (const char *which : {"client", "zone", "control"}) {
        SCOPED_TRACE(which);
        ports p = spare_ports();
        uint16_t taken = which == std::string("client") ? p.client : which == std::string("zone") ? p.zone : p.control;
        int holder = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(taken);
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);

        server s({.letters = "v", .fixed = p, .wait_ready = false});
        auto l = s.wait_line("UDP port " + std::to_string(taken) + " not open");
        EXPECT_TRUE(l.has_value());
        // All three sockets are open before this line.
        ASSERT_TRUE(s.wait_line(verify_line).has_value());

        udp peer("127.0.0.20");
        if (taken != p.client) {
            peer.send(p.client, echo_request());
            auto r = peer.recv();
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(*r, (bytes{tag, 2, 0xde, 0xad, 0xbe, 0xef}));
        }
        if (taken != p.zone) {
            peer.send(p.zone, {0x0a, 0x0b, 0x0c, 0x0d});
            auto r = peer.recv();
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(*r, (bytes{1, 0, 0x0a, 0x0b, 0x0c, 0x0d}));
        }
        if (taken != p.control) {
            peer.send(p.control, to_bytes(","));
            auto r = peer.recv();
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(r->size(), 10u);
        }
        EXPECT_EQ(s.stop(), 0);
        close(holder);
    }
}

// "help" holds h, p and l: hidden, private, logging. Typing is ignored
// until the control port's show request.
TEST(startup, HelpStartsHiddenPrivateAndLogging) {
    server s({.letters = "help"});
    ASSERT_TRUE(s.sync());
    EXPECT_FALSE(s.has_line_since(0, verify_line));
    EXPECT_TRUE(s.has_line_since(0, private_line));
    EXPECT_TRUE(s.has_line_since(0, logging_line));
    EXPECT_TRUE(s.has_file("prolog.txt"));

    size_t m = s.mark();
    s.type("fake");
    ASSERT_TRUE(s.sync());
    EXPECT_FALSE(s.has_line_since(m, "Placeing Fake Zone."));

    // Private mode without locks refuses every new zone.
    udp zs;
    zs.send(s.port.zone, zone_post{.name = "Gamma", .password = "pw"}.build());
    EXPECT_TRUE(s.expect_lines({"ZONE DENIED:", "Gamma"}));

    EXPECT_FALSE(s.control(to_bytes("A"), 300ms).has_value());
    ASSERT_TRUE(s.sync());
    s.type("fake");
    EXPECT_TRUE(s.expect_lines({"Placeing Fake Zone. (will be removed automatically in 3 minutes)"}));
    EXPECT_EQ(s.stop(), 0);
}

// A word that is exactly --help or --version answers on stdout and exits 0
// with nothing started; any other word keeps counting its letters.
TEST(startup, HelpAndVersionAnswerWithoutStarting) {
    enum outcome { usage, release_line, starts };
    struct cmdline_case {
        std::vector<std::string> words;
        outcome what;
        std::vector<std::string> after_banner; // when it starts
    };
    const cmdline_case cases[] = {
        {{"--help"}, usage, {}},
        {{"--version"}, release_line, {}},
        {{"help"}, starts, {private_line, logging_line}},
        {{"x--help"}, starts, {private_line, logging_line}},
        {{"--help", "v"}, usage, {}},
        {{"v", "--version"}, release_line, {}},
        {{"--version", "--help"}, usage, {}},
        {{"--versions"}, starts, {verify_line}},
    };
    for (const auto &c : cases) {
        std::string shown;
        for (auto &w : c.words) shown += " " + w;
        SCOPED_TRACE("command line:" + shown);
        server s({.words = c.words, .wait_ready = c.what == starts});
        if (c.what == starts) {
            ASSERT_TRUE(s.sync());
            auto l = s.lines();
            expect_banner(l);
            EXPECT_EQ(std::vector<std::string>(l.begin() + std::min<long>(5, long(l.size())), l.end()), c.after_banner);
            EXPECT_EQ(s.stop(), 0);
            continue;
        }
        ASSERT_TRUE(eventually([&] { return !s.running(); }, 3000ms)) << "it went on running";
        EXPECT_EQ(s.stop(), 0);
        const std::string out = s.out_raw();
        if (c.what == usage) {
            EXPECT_EQ(out.rfind("Usage: vxdirsrv", 0), 0u) << out;
            EXPECT_NE(out.find("VXDIRSRV_PORTS"), std::string::npos);
            EXPECT_NE(out.find("man vxdirsrv"), std::string::npos);
            // What works from a checkout too: the pages by path, the datagrams' page.
            for (const char *named : {"man -l man/vxdirsrv.1", "man -l man/vxdirsrv-ctl.1", "docs/wire.md"})
                EXPECT_NE(out.find(named), std::string::npos) << named;
        } else {
            EXPECT_EQ(out, "vxdirsrv " VX_RELEASE " (protocol version 1.08)\n");
        }
        EXPECT_EQ(s.err_raw(), "");
        // No console, no socket, no file: the scratch directory holds only TMP.
        EXPECT_EQ(out.find("INIT: Winsock OK."), std::string::npos);
        EXPECT_FALSE(s.control(to_bytes(","), 200ms));
        size_t entries = 0;
        for ([[maybe_unused]] auto &e : fs::directory_iterator(s.dir())) ++entries;
        EXPECT_EQ(entries, 1u);
    }
}

// A table size out of range, or a lock file larger than the lock setting,
// stops the start with exit code 2 and a message on stderr.
TEST(startup, BadTableSettingsStopTheStart) {
    std::string five_locks(2 + 64 * 5, '\0');
    five_locks[0] = 5;
    for (int i = 0; i < 5; ++i) five_locks[2 + 64 * size_t(i)] = char('A' + i);
    struct bad_case {
        std::map<std::string, std::string> env;
        std::map<std::string, std::string> files;
        const char *said;
    };
    const bad_case cases[] = {
        {{{"VXDIRSRV_MAX_CONNECTIONS", "0"}}, {}, "VXDIRSRV_MAX_CONNECTIONS must be a number from 1 to 65536"},
        {{{"VXDIRSRV_MAX_CONNECTIONS", "65537"}}, {}, "VXDIRSRV_MAX_CONNECTIONS must be a number from 1 to 65536"},
        {{{"VXDIRSRV_MAX_LOCKS", "32768"}}, {}, "VXDIRSRV_MAX_LOCKS must be a number from 1 to 32767"},
        {{{"VXDIRSRV_MAX_LOCKS", "many"}}, {}, "VXDIRSRV_MAX_LOCKS must be a number from 1 to 32767"},
        {{{"VXDIRSRV_MAX_LOCKS", "3"}}, {{"locks.dat", five_locks}}, "locks.dat holds 5 locks, more than VXDIRSRV_MAX_LOCKS=3"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.said);
        server s({.letters = "v", .files = c.files, .env = c.env, .wait_ready = false});
        EXPECT_TRUE(s.wait_err(c.said, 5000ms)) << s.err_raw();
        EXPECT_TRUE(eventually([&] { return !s.running(); }, 5000ms));
        EXPECT_EQ(s.stop(), 2);
    }
    // At the setting's size the same file loads.
    server s({.letters = "v", .files = {{"locks.dat", five_locks}}, .env = {{"VXDIRSRV_MAX_LOCKS", "5"}}});
    s.type("lock F f");
    EXPECT_TRUE(s.expect_lines({"NOPE: Too many locks"}));
    EXPECT_EQ(s.stop(), 0);
}

// A quit by signal says on stderr, in one line, which signal ended the run;
// the console (stdout) stays as it was, and the exit is still clean.
TEST(startup, QuitBySignalSaysWhichOnStderr) {
    struct signal_case {
        int sig;
        const char *line;
    };
    const signal_case cases[] = {
        {SIGTERM, "vxdirsrv: quit on SIGTERM.\n"},
        {SIGINT, "vxdirsrv: quit on SIGINT.\n"},
        {SIGHUP, "vxdirsrv: quit on SIGHUP.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        server s;
        ASSERT_TRUE(s.sync());
        const size_t console = s.lines().size();
        ASSERT_EQ(kill(s.pid(), c.sig), 0);
        ASSERT_TRUE(eventually([&] { return !s.running(); }, 5000ms)) << "it went on running";
        EXPECT_EQ(s.stop(), 0);
        EXPECT_EQ(s.err_raw(), c.line);
        EXPECT_EQ(s.lines().size(), console) << "a console line was added";
    }
}
