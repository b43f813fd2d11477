// End-to-end: the real binary on a terminal. tmux runs it on a screen of
// 100 x 30; the tests type with send-keys, click with xterm mouse reports
// and read the screen with capture-pane.
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <initializer_list>
#include <netinet/in.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifndef VXDIRSRV_BIN
#error "VXDIRSRV_BIN must name the binary under test"
#endif

extern char **environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using clk = std::chrono::steady_clock;

// The screen's layout: title bar, eleven console rows, the input line last.
constexpr int input_row = 11;
constexpr char title[] = "KR VX DIR-SERV 1.08";
constexpr char fake_line[] = "Placeing Fake Zone. (will be removed automatically in 3 minutes)";

// Run a program to its end; its standard output, and its exit status in rc.
std::string run(const std::vector<std::string> &args, int *rc = nullptr) {
    std::vector<char *> argv;
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    pid_t pid;
    int e = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(p[1]);
    std::string out;
    char b[4096];
    for (ssize_t n; e == 0 && (n = read(p[0], b, sizeof b)) > 0;) out.append(b, size_t(n));
    close(p[0]);
    int st = 0;
    if (e == 0) waitpid(pid, &st, 0);
    if (rc) *rc = e == 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

// Poll until pred holds, five seconds at most.
template <class F> bool eventually(F pred) {
    auto end = clk::now() + 5s;
    for (;;) {
        if (pred()) return true;
        if (clk::now() >= end) return false;
        std::this_thread::sleep_for(40ms);
    }
}

// Ports from a range of its own per test process.
uint16_t port_base() { return uint16_t(20000 + (getpid() % 5000) * 3); }

// A fresh scratch directory, removed with everything in it.
struct scratch {
    fs::path dir;
    scratch() {
        std::string t = (fs::temp_directory_path() / "vxcurses-XXXXXX").string();
        dir = mkdtemp(t.data()) ? fs::path(t) : fs::path();
    }
    ~scratch() {
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
};

// One datagram from 127.0.0.1 to a port of 127.0.0.1.
void send_udp(uint16_t port, const std::string &d) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (sendto(s, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0)
        ADD_FAILURE() << "sendto " << port << ": " << strerror(errno);
    close(s);
}

// A zone post of 200 bytes whose name has 121 characters: bytes 14 to 134.
std::string long_name_post() {
    std::string d(200, '\0');
    for (size_t i = 14; i < 135; ++i) d[i] = 'X';
    return d;
}

// An xterm mouse report of button b (0 left, 2 right, 3 released) at a cell.
std::string mouse_report(int b, int x, int y) {
    return std::string("\033[M") + char(32 + b) + char(33 + x) + char(33 + y);
}

// The server on a tmux screen of its own. The pane stays after the server
// ends, so the tests see what it left on the terminal. Destroying it ends
// tmux and the server, also when a test failed half-way.
struct terminal {
    static inline int instances = 0;
    scratch tmp;
    // A tmux server of its own: one that is still going away is never reused.
    std::string sock = "vxcurses-" + std::to_string(getpid()) + "-" + std::to_string(++instances);
    uint16_t client = port_base(), zone = uint16_t(client + 1), control = uint16_t(client + 2);

    // The server with these letters; with record, every byte it writes to
    // the terminal is kept in terminal.raw (script(1) between it and tmux).
    explicit terminal(const std::string &letters = "", bool record = false) {
        unsetenv("TMUX");
        std::ofstream(tmp.dir / "run.sh") << "echo $$ > server.pid; exec '" << VXDIRSRV_BIN << "' '" << letters << "'\n";
        std::ofstream(tmp.dir / "server.sh")
            << "export VXDIRSRV_UI=curses VXDIRSRV_PORTS=" << client << ',' << zone << ',' << control << "\n"
            << (record ? "script -qfe -c 'sh run.sh' terminal.raw\n" : "sh run.sh\n")
            << "echo $? > server.rc\n";
        tmux({"new-session", "-d", "-s", "vx", "-x", "100", "-y", "30", "-c", tmp.dir.string(), "sh server.sh", ";",
              "set-option", "-g", "remain-on-exit", "on"});
    }
    ~terminal() {
        tmux({"kill-server"});
        // The server leaves with the terminal; one that does not is killed.
        pid_t pid = server_pid();
        if (pid > 0 && !eventually([&] { return !alive(pid); })) kill(pid, SIGKILL);
    }

    std::string tmux(std::vector<std::string> args) {
        args.insert(args.begin(), {"tmux", "-L", sock, "-f", "/dev/null"});
        return run(args);
    }
    std::string read(const char *name) {
        std::ifstream f(tmp.dir / name);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    pid_t server_pid() { return pid_t(atoi(read("server.pid").c_str())); }
    static bool alive(pid_t pid) {
        std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
        std::string stat;
        std::getline(f, stat);
        // A zombie waiting for its parent has ended too.
        auto at = stat.rfind(')');
        return f && at != std::string::npos && stat.size() > at + 2 && stat[at + 2] != 'Z';
    }

    std::string screen() { return tmux({"capture-pane", "-p", "-t", "vx"}); }
    std::vector<std::string> rows() {
        std::vector<std::string> v;
        std::stringstream s(screen());
        for (std::string l; std::getline(s, l);) v.push_back(l);
        v.resize(std::max<size_t>(v.size(), 30));
        return v;
    }
    std::string row(int r) { return rows()[size_t(r)]; }
    bool shows(const std::string &t) {
        return eventually([&] { return screen().find(t) != std::string::npos; });
    }
    bool hides(const std::string &t) {
        return eventually([&] { return screen().find(t) == std::string::npos; });
    }
    bool row_is(int r, const std::string &t) {
        return eventually([&] { return row(r) == t; });
    }
    void keys(std::initializer_list<const char *> k) {
        std::vector<std::string> a{"send-keys", "-t", "vx"};
        a.insert(a.end(), k.begin(), k.end());
        tmux(a);
    }
    void type(const std::string &s) { tmux({"send-keys", "-t", "vx", "-l", s}); }
    // A click: press and release of the left or the right button.
    void click(int x, int y, bool right = false) { type(mouse_report(right ? 2 : 0, x, y) + mouse_report(3, x, y)); }

    // The server's exit status once it has ended; -1 if it runs on.
    int exit_status() {
        std::string rc;
        eventually([&] { return !(rc = read("server.rc")).empty(); });
        return rc.empty() ? -1 : atoi(rc.c_str());
    }
    // Up and listening: the banner is painted after the ports are open.
    bool started() { return shows("Control port UDP " + std::to_string(control)); }
};

TEST(curses, TitleBarAndTerminalTitle) {
    terminal t;
    ASSERT_TRUE(t.started()) << t.screen();
    std::string bar = t.row(0);
    EXPECT_EQ(bar.rfind(" File", 0), 0u) << bar;
    EXPECT_NE(bar.find(title), std::string::npos) << bar;
    // The terminal's own title, as tmux keeps it for the pane.
    EXPECT_TRUE(eventually([&] {
        return t.tmux({"display-message", "-p", "-t", "vx", "#{pane_title}"}) == std::string(title) + "\n";
    }));
    // The banner stands on the rows of the console, the input line below it.
    EXPECT_EQ(t.row(1 + 5), "INIT: Winsock OK.");
    EXPECT_EQ(t.row(input_row), "");
}

TEST(curses, TypingEditsTheInputLineAndRunsCommands) {
    terminal t;
    ASSERT_TRUE(t.started()) << t.screen();
    t.keys({"fake", "Enter"});
    ASSERT_TRUE(t.shows(fake_line)) << t.screen();
    EXPECT_TRUE(t.row_is(input_row, "")) << t.screen();

    t.keys({"abcd", "BSpace"});
    EXPECT_TRUE(t.row_is(input_row, "abc")) << t.screen();
    // Tab and Escape are kept in the line and shown, never sent to the terminal.
    t.keys({"Tab", "Escape"});
    EXPECT_TRUE(t.row_is(input_row, "abc^I^[")) << t.screen();
    t.keys({"BSpace", "BSpace", "BSpace"});
    EXPECT_TRUE(t.row_is(input_row, "ab")) << t.screen();
    t.keys({"Enter"});
    EXPECT_TRUE(t.row_is(input_row, "")) << t.screen();
    EXPECT_TRUE(t.row_is(1 + 9, fake_line)) << t.screen();
}

TEST(curses, BoxesTakeTheKeysUntilAcknowledged) {
    terminal t;
    ASSERT_TRUE(t.started()) << t.screen();
    send_udp(t.zone, long_name_post());
    ASSERT_TRUE(t.shows("SECURITY WARNING!! The Zone name is too long")) << t.screen();
    std::string s = t.screen();
    EXPECT_NE(s.find(" QEL WINDOW "), std::string::npos) << s;
    EXPECT_NE(s.find("< OK >"), std::string::npos) << s;
    // CR LF breaks lines; the long name runs on in the next row, whole.
    auto rows = t.rows();
    auto warning = std::find_if(rows.begin(), rows.end(), [](const std::string &r) {
        return r.find("SECURITY WARNING") != std::string::npos;
    });
    ASSERT_LT(warning + 1, rows.end());
    EXPECT_EQ(warning->find("This would"), std::string::npos) << s;
    EXPECT_NE(warning[1].find("This would have crashed PROGRAM! A normal zone would not send this error."),
              std::string::npos)
        << s;
    size_t xs = 0;
    for (const auto &r : rows)
        if (r.find("XXXXXXXX") != std::string::npos) xs += size_t(std::count(r.begin(), r.end(), 'X'));
    EXPECT_EQ(xs, 121u) << s;

    // A letter goes to the box and is lost; Enter acknowledges it.
    t.keys({"z", "Enter"});
    ASSERT_TRUE(t.shows("SECURITY ERROR sent from IP: 127.0.0.1")) << t.screen();
    EXPECT_TRUE(t.hides("SECURITY WARNING")) << t.screen();
    t.keys({"Enter"});
    EXPECT_TRUE(t.hides("SECURITY ERROR")) << t.screen();
    EXPECT_TRUE(t.row_is(input_row, "")) << t.screen();

    // Space and a click on OK acknowledge as well.
    send_udp(t.zone, long_name_post());
    ASSERT_TRUE(t.shows("SECURITY WARNING")) << t.screen();
    t.keys({"Space"});
    ASSERT_TRUE(t.shows("SECURITY ERROR")) << t.screen();
    rows = t.rows();
    int ok_y = -1, ok_x = -1;
    for (size_t y = 0; y < rows.size(); ++y)
        if (auto x = rows[y].find("< OK >"); x != std::string::npos) ok_y = int(y), ok_x = int(x) + 2;
    ASSERT_GE(ok_y, 0);
    t.click(ok_x, ok_y);
    EXPECT_TRUE(t.hides("SECURITY ERROR")) << t.screen();

    // The console takes the keys again.
    t.keys({"q"});
    EXPECT_TRUE(t.row_is(input_row, "q")) << t.screen();
}

TEST(curses, HiddenConsoleIgnoresKeysButShowsBoxes) {
    terminal t;
    ASSERT_TRUE(t.started()) << t.screen();
    t.keys({"hide", "Enter"});
    ASSERT_TRUE(t.shows("The console is hidden. A datagram \"A\" on the control port brings it back.")) << t.screen();
    EXPECT_TRUE(t.hides("INIT: Winsock OK.")) << t.screen();

    send_udp(t.zone, long_name_post());
    ASSERT_TRUE(t.shows("SECURITY WARNING")) << t.screen();
    t.keys({"Enter"});
    ASSERT_TRUE(t.shows("SECURITY ERROR")) << t.screen();
    t.keys({"Enter"});
    ASSERT_TRUE(t.hides("SECURITY ERROR")) << t.screen();

    // Typing and the menu key do nothing while hidden.
    t.keys({"abc", "F10"});
    std::this_thread::sleep_for(300ms);
    send_udp(t.control, "A");
    ASSERT_TRUE(t.shows("INIT: Winsock OK.")) << t.screen();
    EXPECT_EQ(t.row(input_row), "");
    EXPECT_EQ(t.screen().find("Exit"), std::string::npos) << t.screen();
}

// The window is drawn only once it is shown: a visible start never puts the
// hidden text on the terminal, and a hidden start shows it once started.
TEST(curses, NothingIsDrawnBeforeTheWindowIsShown) {
    const std::string hidden = "The console is hidden.";
    {
        terminal t("", true);
        ASSERT_TRUE(t.started()) << t.screen();
        EXPECT_EQ(t.read("terminal.raw").find(hidden), std::string::npos);
    }
    {
        terminal t("h", true);
        ASSERT_TRUE(t.shows(hidden)) << t.screen();
        EXPECT_EQ(t.screen().find("INIT: Winsock OK."), std::string::npos) << t.screen();
        send_udp(t.control, "A");
        ASSERT_TRUE(t.started()) << t.screen();
        // The hidden text was drawn once, after start-up: no console text
        // reached the terminal before it.
        std::string raw = t.read("terminal.raw");
        size_t at = raw.find(hidden);
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(raw.rfind("Winsock", at), std::string::npos);
    }
}

TEST(curses, ResizeCutsLinesAndLosesNone) {
    terminal t;
    ASSERT_TRUE(t.started()) << t.screen();
    t.keys({"fake", "Enter"});
    ASSERT_TRUE(t.shows(fake_line)) << t.screen();
    t.tmux({"resize-window", "-t", "vx", "-x", "40", "-y", "14"});
    // A long line is cut at the edge, not wrapped onto the input line.
    EXPECT_TRUE(t.row_is(1 + 9, std::string(fake_line, 40))) << t.screen();
    EXPECT_EQ(t.row(input_row), "");
    t.tmux({"resize-window", "-t", "vx", "-x", "100", "-y", "30"});
    EXPECT_TRUE(t.row_is(1 + 9, fake_line)) << t.screen();
    EXPECT_TRUE(t.row_is(1 + 4, "INIT: Winsock OK.")) << t.screen();
}

TEST(curses, MenuKeyExitEndsTheServer) {
    terminal t;
    ASSERT_TRUE(t.started()) << t.screen();
    t.keys({"F10"});
    ASSERT_TRUE(eventually([&] { return t.row(2).find(" Exit ") == 1; })) << t.screen();
    // Escape closes the popup; the console has the keys again.
    t.keys({"Escape"});
    ASSERT_TRUE(t.hides("Exit")) << t.screen();
    t.keys({"a"});
    EXPECT_TRUE(t.row_is(input_row, "a")) << t.screen();

    t.keys({"F10"});
    ASSERT_TRUE(t.shows("Exit")) << t.screen();
    t.keys({"Enter"});
    EXPECT_EQ(t.exit_status(), 0);
    // The terminal is given back: the server's screen is gone from it.
    EXPECT_TRUE(t.hides("INIT: Winsock OK.")) << t.screen();
}

TEST(curses, MouseOpensThePopupAndChoosesExit) {
    terminal t;
    ASSERT_TRUE(t.started()) << t.screen();
    // The right button opens the popup where it was released, kept on the screen.
    struct at_case {
        int x, y;       // the click
        int row, col;   // where "Exit" shows
    };
    constexpr at_case at_cases[] = {
        {30, 12, 13, 32},
        {93, 29, 28, 94},
    };
    for (const auto &c : at_cases) {
        SCOPED_TRACE(testing::Message() << c.x << ',' << c.y);
        t.click(c.x, c.y, true);
        ASSERT_TRUE(eventually([&] { return t.row(c.row).find("Exit") == size_t(c.col); })) << t.screen();
        // A click elsewhere closes it and does nothing else.
        t.click(5, 20);
        ASSERT_TRUE(t.hides("Exit")) << t.screen();
    }
    EXPECT_EQ(t.row(input_row), "");

    t.click(2, 0);
    ASSERT_TRUE(eventually([&] { return t.row(2).find(" Exit ") == 1; })) << t.screen();
    t.click(3, 2);
    EXPECT_EQ(t.exit_status(), 0);
}

// A terminal that curses cannot drive is a window that cannot be created:
// the server says so and ends with status 1.
TEST(curses, UnusableTerminalEndsWithStatusOne) {
    for (const char *term : {"vx-no-such-terminal", "dumb"}) {
        SCOPED_TRACE(term);
        scratch tmp;
        std::string ports = std::to_string(port_base()) + ',' + std::to_string(port_base() + 1) + ',' +
                            std::to_string(port_base() + 2);
        int rc = -1;
        std::string out = run({"sh", "-c",
                               "cd \"$0\" && TERM=$1 VXDIRSRV_UI=curses VXDIRSRV_PORTS=$2 timeout -s KILL 10 \"$3\" "
                               "</dev/null 2>&1 >/dev/null",
                               tmp.dir.string(), term, ports, VXDIRSRV_BIN},
                              &rc);
        EXPECT_EQ(rc, 1) << out;
        EXPECT_NE(out.find("Could not Create window of type:"), std::string::npos) << out;
    }
}

} // namespace
