// The operator channel end to end: the real server in plain mode with a
// control socket, commands typed through vxdirsrv-ctl and through raw
// connections, peers of another user, the socket path's life, and the
// systemd unit.
#include <grp.h>
#include <sys/un.h>

#include "harness.h"
#include "shell/ctlframe.h"

#ifndef VXDIRSRV_CTL_BIN
#error "VXDIRSRV_CTL_BIN must name the client under test"
#endif

using namespace e2e;

namespace {

const char sockname[] = "ctl.sock";

// A server whose control socket is ctl.sock in its scratch directory.
options with_channel(const std::string &letters = "v") {
    options o;
    o.letters = letters;
    o.env["VXDIRSRV_CONTROL_SOCKET"] = sockname;
    return o;
}

struct ctl_result {
    int code = -1;
    std::string out, err;
};

std::vector<std::string> split_lines(const std::string &s) {
    std::vector<std::string> v;
    size_t at = 0;
    for (size_t p; (p = s.find('\n', at)) != std::string::npos; at = p + 1) v.push_back(s.substr(at, p - at));
    if (at < s.size()) v.push_back(s.substr(at) + "<no LF>");
    return v;
}

// A child process that is killed and reaped however the test ends.
struct child_guard {
    pid_t pid = -1;
    ~child_guard() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // The exit code, 128 + signal, or -1 when it did not end within the bound.
    int wait(ms bound) {
        auto end = clk::now() + bound;
        int st = 0;
        while (pid > 0) {
            pid_t r = waitpid(pid, &st, WNOHANG);
            if (r == pid) {
                pid = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            if (clk::now() >= end) return -1;
            usleep(5000);
        }
        return -1;
    }
};

// Run vxdirsrv-ctl with args in dir, stdin from input; bounded in time.
ctl_result run_ctl(const fs::path &dir, const std::vector<std::string> &args, const std::string &input = "") {
    ctl_result r;
    int pin[2], pout[2], perr[2];
    if (pipe2(pin, O_CLOEXEC) || pipe2(pout, O_CLOEXEC) || pipe2(perr, O_CLOEXEC)) {
        ADD_FAILURE() << "pipe";
        return r;
    }
    std::vector<std::string> a{VXDIRSRV_CTL_BIN};
    a.insert(a.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::string cwd = dir.string();
    child_guard c;
    c.pid = fork();
    if (c.pid == 0) {
        dup2(pin[0], 0);
        dup2(pout[1], 1);
        dup2(perr[1], 2);
        if (chdir(cwd.c_str()) != 0) _exit(126);
        unsetenv("VXDIRSRV_CONTROL_SOCKET");
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(pin[0]);
    close(pout[1]);
    close(perr[1]);
    if (!input.empty() && write(pin[1], input.data(), input.size()) != ssize_t(input.size()))
        ADD_FAILURE() << "cannot feed stdin";
    close(pin[1]);
    pollfd p[2] = {{pout[0], POLLIN, 0}, {perr[0], POLLIN, 0}};
    std::string *to[2] = {&r.out, &r.err};
    auto end = clk::now() + 10s;
    int open = 2;
    while (open > 0 && clk::now() < end) {
        if (poll(p, 2, 100) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (p[i].fd < 0 || !p[i].revents) continue;
            char b[4096];
            ssize_t n = read(p[i].fd, b, sizeof b);
            if (n > 0) {
                to[i]->append(b, size_t(n));
            } else {
                close(p[i].fd);
                p[i].fd = -1;
                --open;
            }
        }
    }
    for (auto &x : p)
        if (x.fd >= 0) close(x.fd);
    r.code = c.wait(5s);
    if (r.code < 0) ADD_FAILURE() << "vxdirsrv-ctl did not end";
    return r;
}

// A raw connection to a Unix socket path; -1 with errno set on failure.
int unix_connect(const fs::path &p) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, p.c_str(), sizeof a.sun_path - 1);
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        int e = errno;
        close(s);
        errno = e;
        return -1;
    }
    return s;
}

// Everything the peer sends until it closes, or until the bound passes.
std::string read_to_end(int s, ms bound = 5000ms) {
    std::string all;
    auto end = clk::now() + bound;
    pollfd p{s, POLLIN, 0};
    while (clk::now() < end) {
        if (poll(&p, 1, 100) <= 0) continue;
        char b[4096];
        ssize_t n = recv(s, b, sizeof b, 0);
        if (n <= 0) break;
        all.append(b, size_t(n));
    }
    return all;
}

// locks.dat as name and password pairs.
std::vector<std::pair<std::string, std::string>> locks_in(const std::string &f) {
    std::vector<std::pair<std::string, std::string>> v;
    if (f.size() < 2) return v;
    size_t count = uint8_t(f[0]) | uint8_t(f[1]) << 8;
    if (f.size() != 2 + 64 * count) {
        ADD_FAILURE() << "locks.dat of " << f.size() << " bytes for " << count << " locks";
        return v;
    }
    for (size_t i = 0; i < count; ++i) {
        const char *r = f.data() + 2 + 64 * i;
        v.emplace_back(std::string(r, strnlen(r, 32)), std::string(r + 32, strnlen(r + 32, 32)));
    }
    return v;
}

size_t count_of(const std::vector<std::string> &v, const std::string &s) { return size_t(std::count(v.begin(), v.end(), s)); }

using lines = std::vector<std::string>;

struct ctl_case {
    std::vector<std::string> args;
    int code;
    lines out;       // what vxdirsrv-ctl prints, and what the console adds
    const char *err; // a text its stderr must hold, or nullptr for none
};

const std::string fake_line = "Placeing Fake Zone. (will be removed automatically in 3 minutes)";

const ctl_case ctl_cases[] = {
    {{"lock", "Alpha", "pw"}, 0, {"Name set locked!"}, nullptr},
    {{"LOCK", "Beta", "x y"}, 0, {"Name set locked!"}, nullptr},
    {{"unlock", "Beta"}, 0, {"Name set unlocked!"}, nullptr},
    {{"unlock", "Beta"}, 0, {"Name is not locked!"}, nullptr},
    // A bare lock is a usage line and locks nothing.
    {{"lock"}, 0, {"Usage: lock WORD [PASSWORD]"}, nullptr},
    {{"fake"}, 0, {fake_line}, nullptr},
    {{"drop", "FAKE Zone!"}, 0, {"ZONE DROPPED:", "FAKE Zone!"}, nullptr},
    {{"drop", "FAKE Zone!"}, 0, {"ZONE NOT FOUND:", "FAKE Zone!"}, nullptr},
    {{"drop", "   My Zone  "}, 0, {"ZONE NOT FOUND:", "My Zone  "}, nullptr},
    {{"verify"}, 0, {"Checking for timed out connections."}, nullptr},
    {{"kill"}, 0, {"No longer Available! (why would you do this anyway?)"}, nullptr},
    // Words that are no command run and say nothing.
    {{"fakes", "now"}, 0, {}, nullptr},
    // 127 characters run; the name itself is too long for a console line.
    {{"drop", std::string(122, 'n')}, 0, {"ZONE NOT FOUND:", "***** INTERNAL VALUE TOO BIG *****"}, nullptr},
    // 128 do not.
    {{"drop", std::string(123, 'n')}, 2, {}, "line too long: 128 characters, at most 127; not run"},
};

} // namespace

// Each command through vxdirsrv-ctl answers the console lines it added,
// which are also on stdout in the same order; the trace log shows one
// hwut per line run; locks.dat holds what lock and unlock left.
// A scratch directory of the test's own, removed at its end.
struct scratch {
    fs::path dir;
    scratch() {
        char t[] = "/tmp/vx-ctl.XXXXXX";
        if (!mkdtemp(t)) throw std::runtime_error("mkdtemp");
        dir = t;
    }
    ~scratch() { fs::remove_all(dir); }
};

TEST(ctl, CommandsAnswerTheirConsoleLines) {
    server s(with_channel("vl"));
    ASSERT_TRUE(fs::is_socket(s.dir() / sockname));
    size_t m = s.mark();
    lines console;
    int runs = 0;
    for (const auto &c : ctl_cases) {
        std::string shown = c.args[0] + (c.args.size() > 1 ? " " + c.args[1].substr(0, 20) : "");
        SCOPED_TRACE(shown);
        auto r = run_ctl(s.dir(), [&] {
            std::vector<std::string> a{"-s", sockname};
            a.insert(a.end(), c.args.begin(), c.args.end());
            return a;
        }());
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_EQ(split_lines(r.out), c.out);
        if (c.err)
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        else
            EXPECT_EQ(r.err, "");
        console.insert(console.end(), c.out.begin(), c.out.end());
        if (c.code == 0) ++runs;
    }
    ASSERT_TRUE(s.sync());
    const auto &all = s.lines();
    EXPECT_EQ(lines(all.begin() + long(m), all.end()), console);

    EXPECT_EQ(locks_in(s.file("locks.dat")), (std::vector<std::pair<std::string, std::string>>{{"Alpha ", "pw"}}));
    auto trace = crlf_split(s.file("prolog.txt"));
    EXPECT_EQ(count_of(trace, "hwut(char *s)"), size_t(runs));
    EXPECT_EQ(count_of(trace, "END hwut(char *s)"), size_t(runs));
}

// Without a command, vxdirsrv-ctl runs the lines of stdin in order on one
// connection; a refused line does not stop the others but sets exit code 2.
TEST(ctl, StdinLinesRunInOrder) {
    server s(with_channel());
    auto r = run_ctl(s.dir(), {"-s", sockname}, "lock Gamma g\n\nunlock Gamma\nfake " + std::string(130, 'x') + "\nkill\n");
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(split_lines(r.out),
              (lines{"Name set locked!", "Name set unlocked!", "No longer Available! (why would you do this anyway?)"}));
    EXPECT_NE(r.err.find("line too long: 135 characters"), std::string::npos) << r.err;
    EXPECT_FALSE(s.has_line_since(0, fake_line));
    EXPECT_EQ(locks_in(s.file("locks.dat")).size(), 0u);
}

// The framing on the wire: lines sent ahead run one after the other, a CR
// before the line feed is dropped, a last line without a line feed still
// runs, a zero byte refuses the line; the server closes after the last answer.
TEST(ctl, RawConnectionFraming) {
    server s(with_channel());
    int c = unix_connect(s.dir() / sockname);
    ASSERT_GE(c, 0) << strerror(errno);
    std::string batch = std::string("kill\r\nno such\nkill\0x\n", 21) + "unlock Nobody";
    ASSERT_EQ(send(c, batch.data(), batch.size(), 0), ssize_t(batch.size()));
    shutdown(c, SHUT_WR);
    std::string all = read_to_end(c);
    close(c);
    EXPECT_EQ(all, "| No longer Available! (why would you do this anyway?)\n"
                   ".\n"
                   ".\n"
                   "! line holds a zero byte; not run\n"
                   ".\n"
                   "| Name is not locked!\n"
                   ".\n");
}

// vxdirsrv-ctl's own failures: no server there, bad usage.
TEST(ctl, ClientExitCodes) {
    scratch tidy;
    const fs::path &dir = tidy.dir;

    auto r = run_ctl(dir, {"-s", "missing.sock", "verify"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("missing.sock: No such file or directory"), std::string::npos) << r.err;

    // A socket file with nobody listening.
    {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::string p = (dir / "dead.sock").string();
        strcpy(a.sun_path, p.c_str());
        int s = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        close(s);
    }
    r = run_ctl(dir, {"-s", "dead.sock", "verify"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("dead.sock: Connection refused"), std::string::npos) << r.err;

    for (auto args : {std::vector<std::string>{"-x", "verify"}, std::vector<std::string>{"-s"}}) {
        SCOPED_TRACE(args[0]);
        r = run_ctl(dir, args);
        EXPECT_EQ(r.code, 2);
        EXPECT_NE(r.err.find("usage: vxdirsrv-ctl"), std::string::npos) << r.err;
    }
}

// The socket is owner-only; a peer of another user that gets through
// anyway (the mode loosened) is closed without a word and runs nothing;
// the owner is still served.
TEST(ctl, OtherUsersAreRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    server s(with_channel());
    fs::path p = s.dir() / sockname;
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
    // Let the other user reach the socket file at all.
    ASSERT_EQ(chmod(s.dir().c_str(), 0711), 0);
    size_t m = s.mark();

    // As uid 65534: connect, send a lock, report what came back.
    auto as_nobody = [&](const char *what) {
        int pipefd[2];
        EXPECT_EQ(pipe2(pipefd, O_CLOEXEC), 0);
        child_guard c;
        c.pid = fork();
        if (c.pid == 0) {
            std::string r;
            if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
                r = "setuid failed";
            } else {
                int sock = unix_connect(p);
                if (sock < 0) {
                    r = std::string("connect: ") + strerror(errno);
                } else {
                    std::string line = std::string(what) + "\n";
                    if (send(sock, line.data(), line.size(), MSG_NOSIGNAL) < 0) { /* closed already */ }
                    r = "answer: [" + read_to_end(sock) + "]";
                }
            }
            if (write(pipefd[1], r.data(), r.size()) < 0) _exit(2);
            _exit(0);
        }
        close(pipefd[1]);
        std::string got;
        char b[512];
        pollfd pf{pipefd[0], POLLIN, 0};
        auto end = clk::now() + 8s;
        while (clk::now() < end && poll(&pf, 1, 100) >= 0) {
            if (!pf.revents) continue;
            ssize_t n = read(pipefd[0], b, sizeof b);
            if (n <= 0) break;
            got.append(b, size_t(n));
        }
        close(pipefd[0]);
        EXPECT_EQ(c.wait(5s), 0);
        return got;
    };

    EXPECT_EQ(as_nobody("lock Evil e"), "connect: Permission denied");
    ASSERT_EQ(chmod(p.c_str(), 0666), 0);
    EXPECT_EQ(as_nobody("lock Evil e"), "answer: []");

    auto r = run_ctl(s.dir(), {"-s", sockname, "kill"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "No longer Available! (why would you do this anyway?)\n");
    ASSERT_TRUE(s.sync());
    const auto &all = s.lines();
    EXPECT_EQ(lines(all.begin() + long(m), all.end()), lines{"No longer Available! (why would you do this anyway?)"});
    EXPECT_FALSE(s.has_file("locks.dat"));
}

// A stale socket is replaced; a live one, or a path that is no socket, is
// left alone and the second server ends with exit code 1; a clean quit
// removes the path, and only when it is still the server's own.
TEST(ctl, SocketPathLifecycle) {
    scratch tidy;
    const fs::path &dir = tidy.dir;
    fs::path p = dir / "control";
    {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        strcpy(a.sun_path, p.c_str());
        int s = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        close(s); // left behind, as by a server that was killed
    }
    options o = with_channel();
    o.env["VXDIRSRV_CONTROL_SOCKET"] = p.string();
    server first(o);
    auto r = run_ctl(dir, {"-s", p.string(), "kill"});
    EXPECT_EQ(r.code, 0) << r.err;

    // A second server on the same path.
    options o2 = o;
    o2.wait_ready = false;
    server second(o2);
    EXPECT_TRUE(eventually([&] { return !second.running(); }, 5000ms));
    EXPECT_EQ(second.stop(), 1);
    EXPECT_NE(second.err_raw().find("another server is listening there"), std::string::npos) << second.err_raw();
    r = run_ctl(dir, {"-s", p.string(), "kill"});
    EXPECT_EQ(r.code, 0) << "the first server lost its socket: " << r.err;

    // A plain file is never taken for a socket.
    fs::path f = dir / "notes";
    { std::ofstream(f) << "keep me"; }
    options o3 = with_channel();
    o3.env["VXDIRSRV_CONTROL_SOCKET"] = f.string();
    o3.wait_ready = false;
    server third(o3);
    EXPECT_TRUE(eventually([&] { return !third.running(); }, 5000ms));
    EXPECT_EQ(third.stop(), 1);
    EXPECT_NE(third.err_raw().find("not a socket"), std::string::npos) << third.err_raw();
    EXPECT_EQ(slurp(f), "keep me");

    // Clean quit: exit code 0 and the path is gone.
    EXPECT_EQ(first.stop(), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(p)));
}

// Network text as the console shows it: every byte a zone name may hold
// that would move a terminal's cursor, start an escape sequence, ring or
// split a journal record, one row each.
struct hostile_case {
    std::string bytes; // inside a zone name, between "A" and "Z"
    std::string shown; // as an operator's terminal gets it
};
const hostile_case hostile_cases[] = {
    {"\x1b[2J\x1b[31m", "^[[2J^[[31m"},
    {"\x1b]0;owned\x07", "^[]0;owned^G"},
    {"\r", "^M"},
    {"\n", "^J"},
    {"\r\nZONE DROPPED:\n", "^M^JZONE DROPPED:^J"},
    {"\x07", "^G"},
    {"\x08\x09\x0b\x0c", "^H^I^K^L"},
    {"\x01\x1f", "^A^_"},
    {"\x7f", "^?"},
    // Bytes that are not UTF-8: lone continuation bytes, 8-bit CSI, a
    // Latin-1 letter, bytes never in UTF-8, an overlong slash, a surrogate,
    // a sequence cut short.
    {"\x80\x9b" "31m", "\\x80\\x9b31m"},
    {"caf\xe9", "caf\\xe9"},
    {"\xff\xfe\xc0\xaf", "\\xff\\xfe\\xc0\\xaf"},
    {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
    {"\xe2\x82", "\\xe2\\x82"},
    // UTF-8 that a terminal obeys or that reorders or breaks the line: C1
    // CSI, a right-to-left override, a line separator, an isolate.
    {"\xc2\x9b" "31m", "\\xc2\\x9b31m"},
    {"\xe2\x80\xae" "evil", "\\xe2\\x80\\xaeevil"},
    {"\xe2\x80\xa8", "\\xe2\\x80\\xa8"},
    {"\xe2\x81\xa6", "\\xe2\\x81\\xa6"},
    // Other UTF-8 stays readable.
    {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xae", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xae"},
    {"plain ^ and \\ text", "plain ^ and \\ text"},
};

// A stand-in for the server: answers the first line of one connection
// with the given framing, then closes. A child process, ended by the guard.
struct fake_channel {
    child_guard child;
    fake_channel(const fs::path &p, const std::string &answer) {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        strcpy(a.sun_path, p.c_str());
        int l = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (l < 0 || bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(l, 1) != 0) {
            ADD_FAILURE() << "fake channel: " << strerror(errno);
            return;
        }
        child.pid = fork();
        if (child.pid == 0) {
            alarm(10);
            int c = accept(l, nullptr, nullptr);
            char b[256];
            for (int i = 0; i < 100 && c >= 0; ++i) {
                ssize_t n = recv(c, b, sizeof b, 0);
                if (n <= 0 || memchr(b, '\n', size_t(n))) break;
            }
            if (c >= 0 && send(c, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) _exit(1);
            _exit(0);
        }
        close(l);
    }
};

// Plain mode's stdout, vxdirsrv-ctl's stdout and stderr, and plain mode's
// box on stderr all show the same written-out form, one line per console
// line; the console log keeps the bytes as they came.
TEST(ctl, NetworkTextReachesOperatorsWrittenOut) {
    server s(with_channel("vl"));
    udp z("127.0.0.9");
    std::string log_want;
    for (size_t i = 0; i < std::size(hostile_cases); ++i) {
        const auto &c = hostile_cases[i];
        SCOPED_TRACE("row " + std::to_string(i) + ": " + c.shown);
        const std::string name = "A" + c.bytes + "Z", seen = "A" + c.shown + "Z";

        // Plain mode: a posted name.
        z.send(s.port.zone, zone_post{.name = name, .password = "pw"}.build());
        EXPECT_TRUE(s.expect_lines({"ZONE POSTED:", seen}));
        log_want += "ZONE POSTED:\r\n" + name + "\r\n";

        // vxdirsrv-ctl against the server: a command line cannot hold a line feed.
        if (name.find('\n') == std::string::npos) {
            auto r = run_ctl(s.dir(), {"-s", sockname, "drop", name});
            EXPECT_EQ(r.code, 0) << r.err;
            EXPECT_EQ(split_lines(r.out), (lines{"ZONE DROPPED:", seen}));
            EXPECT_TRUE(s.expect_lines({"ZONE DROPPED:", seen}));
            log_want += "ZONE DROPPED:\r\n" + name + "\r\n";
        }

        // vxdirsrv-ctl given the text in an answer line and in an error line.
        std::string answer;
        ctl_put(answer, '|', name);
        ctl_put(answer, '!', name);
        answer += ".\n";
        scratch tidy;
        fake_channel f(tidy.dir / "fake.sock", answer);
        auto r = run_ctl(tidy.dir, {"-s", "fake.sock", "verify"});
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.out, seen + "\n");
        EXPECT_EQ(r.err, "vxdirsrv-ctl: " + seen + "\n");
        EXPECT_EQ(f.child.wait(5s), 0);
    }
    // A name too long for the table raises a box that shows it.
    std::string long_name = std::string(110, 'x');
    for (const auto &c : hostile_cases) long_name += c.bytes;
    size_t from = s.err_raw().size();
    z.send(s.port.zone, zone_post{.name = long_name, .password = "pw"}.build());
    EXPECT_TRUE(s.wait_err("SECURITY ERROR sent from IP: 127.0.0.9\n"));
    std::string box = s.err_raw().substr(from);
    std::string long_seen = std::string(110, 'x');
    for (const auto &c : hostile_cases) long_seen += c.shown;
    EXPECT_NE(box.find("\n" + long_seen + "\n"), std::string::npos) << box;
    // The box's own lines end in CR LF; no other control byte gets through.
    for (char bad : {'\x1b', '\x07', '\x7f', '\x80'})
        EXPECT_EQ(box.find(bad), std::string::npos) << "byte " << int(uint8_t(bad)) << " reached stderr";

    ASSERT_TRUE(s.sync());
    std::string log = s.file("qellog.txt");
    EXPECT_NE(log.find(log_want), std::string::npos) << "the console log is no longer byte for byte";
}

// A message box raised by a command run through the channel is an error of
// that command: vxdirsrv-ctl prints it and exits 2. Here locks.dat cannot be
// replaced (a directory holds its place).
TEST(ctl, BoxOfACommandIsItsError) {
    server s(with_channel());
    fs::create_directory(s.dir() / "locks.dat");
    { std::ofstream(s.dir() / "locks.dat" / "keep") << "x"; }
    auto r = run_ctl(s.dir(), {"-s", sockname, "lock", "Haven", "pw"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(split_lines(r.out), (lines{"Name set locked!"}));
    EXPECT_EQ(r.err, "vxdirsrv-ctl: Could not write locks file\n");

    // Several lines: the failed one sets the exit code, the others still run.
    r = run_ctl(s.dir(), {"-s", sockname}, "kill\nunlock Haven\nkill\n");
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(split_lines(r.out), (lines{"No longer Available! (why would you do this anyway?)", "Name set unlocked!",
                                         "No longer Available! (why would you do this anyway?)"}));
    EXPECT_EQ(r.err, "vxdirsrv-ctl: Could not write locks file\n");

    // The framing: the box is a "!" line among the command's "|" lines.
    int c = unix_connect(s.dir() / sockname);
    ASSERT_GE(c, 0) << strerror(errno);
    std::string line = "lock Other pw\n";
    ASSERT_EQ(send(c, line.data(), line.size(), 0), ssize_t(line.size()));
    shutdown(c, SHUT_WR);
    EXPECT_EQ(read_to_end(c), "| Name set locked!\n! Could not write locks file\n.\n");
    close(c);

    // Once the file can be written the same command succeeds.
    fs::remove_all(s.dir() / "locks.dat");
    r = run_ctl(s.dir(), {"-s", sockname, "lock", "Haven", "pw"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
}

// The quit leaves alone a path that another program has put in its place.
TEST(ctl, QuitKeepsAReplacedPath) {
    server s(with_channel());
    fs::path p = s.dir() / sockname;
    ASSERT_TRUE(fs::is_socket(p));
    fs::remove(p);
    { std::ofstream(p) << "someone else's"; }
    EXPECT_EQ(s.stop(), 0);
    EXPECT_EQ(slurp(p), "someone else's");
}

// The units as the build configures them pass systemd-analyze verify, with
// the program they start where they say and the manual page they name, and
// wait for the server's readiness and pings; the template reads the packaged
// settings, then keeps each instance's settings, state and socket apart.
TEST(ctl, UnitFilesVerify) {
    if (system("command -v systemd-analyze >/dev/null 2>&1") != 0) GTEST_SKIP() << "no systemd-analyze";
    // The checkout, named by the build: __FILE__ is relative to the build
    // directory when a compiler cache rewrites paths.
    fs::path src = VX_SOURCE_DIR;
    const std::string exec = std::string("ExecStart=") + VX_BINDIR + "/vxdirsrv";
    struct unit_case {
        const char *file, *verify_as;
        std::vector<std::string> lines;
    };
    const unit_case cases[] = {
        {"vxdirsrv.service",
         "vxdirsrv.service",
         {"Environment=VXDIRSRV_CONTROL_SOCKET=%t/vxdirsrv/control", "EnvironmentFile=-/etc/vxdirsrv/vxdirsrv.env",
          "StateDirectory=vxdirsrv", "WorkingDirectory=%S/vxdirsrv", "RuntimeDirectory=vxdirsrv"}},
        {"vxdirsrv@.service",
         "vxdirsrv@alpha.service",
         {"Environment=VXDIRSRV_CONTROL_SOCKET=%t/vxdirsrv-%i/control",
          "EnvironmentFile=-/etc/vxdirsrv/vxdirsrv.env\nEnvironmentFile=-/etc/vxdirsrv/%i.env",
          "StateDirectory=vxdirsrv-%i", "WorkingDirectory=%S/vxdirsrv-%i", "RuntimeDirectory=vxdirsrv-%i"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        std::string unit = slurp(fs::path(VX_UNIT_DIR) / c.file);
        ASSERT_FALSE(unit.empty());
        std::vector<std::string> want{exec, "Environment=VXDIRSRV_UI=plain", "Restart=on-failure", "NoNewPrivileges=yes",
                                      "PrivateTmp=yes", "ProtectSystem=strict", "Type=notify", "WatchdogSec=30s"};
        want.insert(want.end(), c.lines.begin(), c.lines.end());
        for (const auto &w : want) EXPECT_NE(unit.find("\n" + w + "\n"), std::string::npos) << "the unit lacks " << w;

        scratch tidy;
        const fs::path &dir = tidy.dir;
        size_t at = unit.find(exec);
        ASSERT_NE(at, std::string::npos);
        unit.replace(at, exec.size(), std::string("ExecStart=") + VXDIRSRV_BIN);
        { std::ofstream(dir / c.verify_as) << unit; }
        fs::create_directories(dir / "man/man1");
        fs::copy_file(src / "man/vxdirsrv.1", dir / "man/man1/vxdirsrv.1");
        std::string cmd = "cd " + dir.string() + " && MANPATH=" + (dir / "man").string() +
                          " SYSTEMD_LOG_COLOR=0 systemd-analyze verify ./" + c.verify_as + " >out.txt 2>&1";
        int rc = system(cmd.c_str());
        std::string said = slurp(dir / "out.txt");
        EXPECT_EQ(rc, 0) << said;
        // Unknown or misspelt settings are only warnings: none may be said.
        EXPECT_EQ(said, "");
    }
}

// -i NAME reaches instance NAME's socket below /run; a name that would
// leave it is refused before anything is tried.
TEST(ctl, InstanceNamesTheTemplateSocket) {
    scratch tidy;
    auto r = run_ctl(tidy.dir, {"-i", "vx-none-such", "verify"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("/run/vxdirsrv-vx-none-such/control: No such file or directory"), std::string::npos) << r.err;
    for (const char *bad : {"../x", "a/b", "", ".."}) {
        SCOPED_TRACE(bad);
        r = run_ctl(tidy.dir, {"-i", bad, "verify"});
        EXPECT_EQ(r.code, 2);
        EXPECT_NE(r.err.find("bad instance name"), std::string::npos) << r.err;
    }
}
