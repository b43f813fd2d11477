// vxecho: the physical baseline of one core for the directory server.
//
// One UDP socket, one thread, poll(); each wake-up receives one datagram and
// sends one reply, the way the directory server handles one notification per
// datagram. The reply is the server's echo reply: the first 6 bytes of the
// datagram with byte 1 set to 2 (bytes the datagram did not supply are
// whatever the buffer held before).
//
//   vxecho PORT [ADDR]      ADDR defaults to 127.0.0.1
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t stop = 0;

void on_signal(int) { stop = 1; }

int usage(const char *me, int rc) {
    fprintf(rc ? stderr : stdout, "usage: %s PORT [ADDR]\n"
                                  "  UDP echo baseline: every datagram gets its first 6 bytes back, byte 1 set to 2.\n",
            me);
    return rc;
}

} // namespace

int main(int argc, char **argv) {
    if (argc >= 2 && (!strcmp(argv[1], "--help") || !strcmp(argv[1], "-h"))) return usage(argv[0], 0);
    if (argc < 2 || argc > 3) return usage(argv[0], 2);
    char *end = nullptr;
    long port = strtol(argv[1], &end, 10);
    if (*end || port <= 0 || port > 65535) return usage(argv[0], 2);
    const char *addr = argc == 3 ? argv[2] : "127.0.0.1";

    int s = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) {
        perror("vxecho: socket");
        return 1;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    if (inet_pton(AF_INET, addr, &a.sin_addr) != 1) return usage(argv[0], 2);
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        perror("vxecho: bind");
        return 1;
    }

    // Signals end the loop through EINTR; no SA_RESTART.
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    unsigned char pack[800] = {};
    unsigned long long n = 0;
    while (!stop) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, -1) < 0) {
            if (errno == EINTR) continue;
            perror("vxecho: poll");
            return 1;
        }
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t r = recvfrom(s, pack, 512, 0, reinterpret_cast<sockaddr *>(&from), &fl);
        if (r <= 0) continue;
        pack[1] = 2;
        sendto(s, pack, 6, 0, reinterpret_cast<sockaddr *>(&from), fl);
        ++n;
    }
    fprintf(stderr, "vxecho: %llu datagrams echoed\n", n);
    return 0;
}
