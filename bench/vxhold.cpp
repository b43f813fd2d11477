// vxhold: hold many idle keep-alive HTTP connections open against the web
// side, from distinct loopback addresses (a few per address, as the server
// allows), each sending one small request every few seconds so that the
// server's idle time-out never closes it. Runs until its duration ends.
//
//   vxhold PORT CONNECTIONS [PER_ADDRESS (30)] [SECONDS (60)]
//
// Prints "vxhold open=N answered=N" once every connection has its first
// answer (or after five seconds), then stays quiet until it ends.
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using clk = std::chrono::steady_clock;

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: vxhold PORT CONNECTIONS [PER_ADDRESS] [SECONDS]\n");
        return 2;
    }
    int port = atoi(argv[1]), n = atoi(argv[2]);
    int per = argc > 3 ? atoi(argv[3]) : 30;
    double secs = argc > 4 ? atof(argv[4]) : 60;
    if (port <= 0 || n <= 0 || per <= 0) return 2;
    const char req[] = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        // 127.0.5.1, 127.0.5.2, ...: per connections on each.
        a.sin_addr.s_addr = htonl(0x7f000500u + 1u + unsigned(i / per));
        if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return 1;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(port));
        if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            perror("vxhold: connect");
            return 1;
        }
        fds.push_back(s);
    }
    auto end = clk::now() + std::chrono::duration<double>(secs);
    auto next = clk::now();
    bool said = false;
    int answered = 0;
    auto said_by = clk::now() + std::chrono::seconds(5);
    std::vector<pollfd> p;
    while (clk::now() < end) {
        if (clk::now() >= next) {
            for (int s : fds)
                if (send(s, req, sizeof req - 1, MSG_NOSIGNAL) < 0) {}
            next = clk::now() + std::chrono::seconds(4);
        }
        p.clear();
        for (int s : fds) p.push_back({s, POLLIN, 0});
        if (poll(p.data(), p.size(), 100) > 0)
            for (auto &q : p) {
                if (!(q.revents & POLLIN)) continue;
                char b[4096];
                ssize_t r = recv(q.fd, b, sizeof b, MSG_DONTWAIT);
                if (r > 0 && !said) ++answered;
            }
        if (!said && (answered >= n || clk::now() >= said_by)) {
            printf("vxhold open=%zu answered=%d\n", fds.size(), answered);
            fflush(stdout);
            said = true;
        }
    }
    for (int s : fds) close(s);
    return 0;
}
