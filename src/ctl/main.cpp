// vxdirsrv-ctl: type commands to a running directory server through its
// operator channel and print the console lines they add.
//
//   vxdirsrv-ctl [-s PATH | -i NAME] COMMAND WORDS...   one command line
//   vxdirsrv-ctl [-s PATH | -i NAME]                    command lines from stdin
//
// Exit codes: 0 done, 1 cannot connect or the connection was lost, 2 usage
// (also a line the server refused to run, or a message box a command raised).
// Console lines come from the network too (zone names): control bytes are
// printed as ^X and bytes that are not valid UTF-8 as \xNN, one output line
// per console line.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "shell/ctlframe.h"
#include "shell/shown.h"

namespace {

const char *path = nullptr;
std::string instance_path;

// The control socket of the template unit's instance NAME. A name that could
// leave /run (a slash, or nothing) is refused.
const char *instance_socket(const char *name) {
    if (!*name || strchr(name, '/') || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
        fprintf(stderr, "vxdirsrv-ctl: bad instance name \"%s\"\n", name);
        exit(2);
    }
    instance_path = std::string("/run/vxdirsrv-") + name + "/control";
    return instance_path.c_str();
}

[[noreturn]] void usage(FILE *f, int code) {
    fprintf(f,
            "usage: vxdirsrv-ctl [-s PATH | -i NAME] [COMMAND WORDS...]\n"
            "Runs one command line on the running vxdirsrv, or with no command the lines\n"
            "read from stdin, and prints the console lines each adds.\n"
            "  -s PATH  the control socket (default: $%s, else %s)\n"
            "  -i NAME  the socket of instance NAME of vxdirsrv@.service (/run/vxdirsrv-NAME/control)\n"
            "The manual: man vxdirsrv-ctl (in a checkout: man -l man/vxdirsrv-ctl.1).\n",
            ctl_env, ctl_default_path);
    exit(code);
}

[[noreturn]] void lost(const char *why) {
    fprintf(stderr, "vxdirsrv-ctl: %s: %s\n", path, why);
    exit(1);
}

int connect_to(const char *p) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (strlen(p) >= sizeof a.sun_path) lost("path too long for a socket");
    strcpy(a.sun_path, p);
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) lost(strerror(errno));
    if (connect(s, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) lost(strerror(errno));
    return s;
}

void send_all(int s, const std::string &b) {
    size_t done = 0;
    while (done < b.size()) {
        ssize_t n = send(s, b.data() + done, b.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) lost(n < 0 ? strerror(errno) : "the server closed the connection");
        done += size_t(n);
    }
}

// The server's answer lines, read through one buffer.
struct reader_ {
    int s;
    std::string buf;

    // The next line without its line feed; false at the end of the connection.
    bool next(std::string &line) {
        for (;;) {
            size_t nl = buf.find('\n');
            if (nl != std::string::npos) {
                line = buf.substr(0, nl);
                buf.erase(0, nl + 1);
                return true;
            }
            char b[4096];
            ssize_t n = recv(s, b, sizeof b, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            buf.append(b, size_t(n));
        }
    }
};

// Send one command line and print its answer. Returns false when the server
// refused the line or the command raised a box.
bool run(int s, reader_ &r, const std::string &cmd) {
    send_all(s, cmd + "\n");
    bool ok = true;
    std::string line;
    for (;;) {
        if (!r.next(line))
            lost("the server closed the connection (only the server's own user and root are served)");
        if (line == ".") break;
        if (line.size() >= 2 && line[0] == '|' && line[1] == ' ') {
            std::string t = shown(ctl_text(line));
            fwrite(t.data(), 1, t.size(), stdout);
            fputc('\n', stdout);
        } else if (line.size() >= 2 && line[0] == '!' && line[1] == ' ') {
            fflush(stdout);
            fprintf(stderr, "vxdirsrv-ctl: %s\n", shown(ctl_text(line)).c_str());
            ok = false;
        } else {
            lost("the answer is not in the operator channel's form");
        }
    }
    fflush(stdout);
    return ok;
}

} // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    // Options end at the first command word: "drop -x" drops "-x".
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        std::string o = argv[i];
        if (o == "--") {
            ++i;
            break;
        }
        if (o == "-h" || o == "--help") usage(stdout, 0);
        if (o == "-s" && i + 1 < argc) {
            path = argv[++i];
        } else if (o.size() > 2 && o.compare(0, 2, "-s") == 0) {
            path = argv[i] + 2;
        } else if (o == "-i" && i + 1 < argc) {
            path = instance_socket(argv[++i]);
        } else if (o.size() > 2 && o.compare(0, 2, "-i") == 0) {
            path = instance_socket(argv[i] + 2);
        } else {
            fprintf(stderr, "vxdirsrv-ctl: bad option %s\n", argv[i]);
            usage(stderr, 2);
        }
    }
    if (!path) {
        const char *e = getenv(ctl_env);
        path = e && *e ? e : ctl_default_path;
    }

    if (i < argc) {
        std::string cmd;
        for (int k = i; k < argc; ++k) {
            if (k > i) cmd += ' ';
            cmd += argv[k];
        }
        if (cmd.find('\n') != std::string::npos) {
            fprintf(stderr, "vxdirsrv-ctl: a command line cannot hold a line feed\n");
            return 2;
        }
        int s = connect_to(path);
        reader_ r{s, {}};
        return run(s, r, cmd) ? 0 : 2;
    }

    int s = connect_to(path);
    reader_ r{s, {}};
    bool tty = isatty(0);
    bool ok = true;
    char *l = nullptr;
    size_t cap = 0;
    for (;;) {
        if (tty) {
            fputs("vxdirsrv> ", stdout);
            fflush(stdout);
        }
        ssize_t n = getline(&l, &cap, stdin);
        if (n < 0) break;
        if (n > 0 && l[n - 1] == '\n') --n;
        ok = run(s, r, std::string(l, size_t(n))) && ok;
    }
    free(l);
    if (tty) fputc('\n', stdout);
    return ok ? 0 : 2;
}
