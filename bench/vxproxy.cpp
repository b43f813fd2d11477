// vxproxy: the tests' TCP fault proxy as a program, for the soaks in shell:
// it listens on a spare loopback port, forwards every connection to
// 127.0.0.1:UPSTREAM, and takes its commands (tests/e2e/proxy_core.h lists
// them: hold all, release, cut, delay ...) one a line on a Unix socket.
//
//   vxproxy serve UPSTREAM CONTROL [--target-file F]
//                                    prints "port N" once it listens, then
//                                    runs until SIGTERM; with F, each new
//                                    connection goes to the port F names
//                                    (one number a line, read then), else
//                                    to UPSTREAM: a primary that moved
//   vxproxy ctl CONTROL WORDS...     one command; prints its answer; exit
//                                    code 0 when it is "ok...", 1 otherwise
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/un.h>

#include "../tests/e2e/proxy_core.h"

namespace {

int unix_socket(const char *path, bool listening) {
    sockaddr_un a{};
    if (strlen(path) >= sizeof a.sun_path) return -1;
    a.sun_family = AF_UNIX;
    strcpy(a.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (listening) {
        unlink(path);
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(fd, 4) == 0) return fd;
    } else if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
        return fd;
    }
    close(fd);
    return -1;
}

int serve(int upstream, const char *control, const char *target_file) {
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(lfd, 64) != 0 ||
        getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &n) != 0) {
        perror("vxproxy: listen");
        return 1;
    }
    int cfd = unix_socket(control, true);
    if (cfd < 0) {
        fprintf(stderr, "vxproxy: cannot listen on %s: %s\n", control, strerror(errno));
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    proxy_detail::state s;
    s.lfd = lfd;
    s.ctl_listen = cfd;
    s.upstream = uint16_t(upstream);
    if (target_file) s.target_file = target_file;
    proxy_detail::set_nonblock(lfd);
    printf("port %d\n", ntohs(a.sin_port));
    fflush(stdout);
    proxy_detail::run(s);
    perror("vxproxy: poll");
    return 1;
}

int ctl(const char *control, int argc, char **argv) {
    std::string line;
    for (int i = 0; i < argc; ++i) line += (i ? " " : "") + std::string(argv[i]);
    int fd = unix_socket(control, false);
    if (fd < 0) {
        fprintf(stderr, "vxproxy: cannot reach %s: %s\n", control, strerror(errno));
        return 1;
    }
    line += "\n";
    if (write(fd, line.data(), line.size()) != ssize_t(line.size())) return 1;
    std::string got;
    int64_t end = proxy_detail::now_ms() + 10000;
    while (got.find('\n') == std::string::npos) {
        int64_t left = end - proxy_detail::now_ms();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, int(left)) != 1) break;
        char b[256];
        ssize_t k = read(fd, b, sizeof b);
        if (k <= 0) break;
        got.append(b, size_t(k));
    }
    close(fd);
    got = got.substr(0, got.find('\n'));
    printf("%s\n", got.empty() ? "no answer" : got.c_str());
    return got.rfind("ok", 0) == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 4 && strcmp(argv[1], "serve") == 0) return serve(atoi(argv[2]), argv[3], nullptr);
    if (argc == 6 && strcmp(argv[1], "serve") == 0 && strcmp(argv[4], "--target-file") == 0)
        return serve(atoi(argv[2]), argv[3], argv[5]);
    if (argc >= 4 && strcmp(argv[1], "ctl") == 0) return ctl(argv[2], argc - 3, argv + 3);
    fprintf(stderr, "usage: vxproxy serve UPSTREAM_PORT CONTROL_SOCKET [--target-file F] | vxproxy ctl CONTROL_SOCKET COMMAND...\n");
    return 2;
}
