// The plain screen: console lines to stdout, boxes to stderr, stdin typed
// into the input line. For services, pipes and tests.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "shell/screen.h"
#include "shell/shown.h"
#include "shell/win.h"

namespace {

// Lines for a descriptor that must never stall the loop. A pipe or socket
// (a journal, a pager) is written without blocking: what it does not take
// waits here, up to a bound, and lines past the bound are counted and
// dropped, so a reader that stops reading cannot freeze the server. A
// terminal or a file is written as before.
struct outq {
    static constexpr size_t bound = 1 << 20;
    int fd;
    bool nb = false;
    std::string pending;
    size_t dropped = 0;

    explicit outq(int f) : fd(f) {
        struct stat st{};
        if (fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
            int fl = fcntl(fd, F_GETFL);
            nb = fl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
        }
    }
    void put(const char *prefix, const char *s) {
        size_t n = strlen(prefix) + strlen(s) + 1;
        if (pending.size() + n > bound) {
            ++dropped;
            return;
        }
        if (dropped) {
            char m[96];
            snprintf(m, sizeof m, "[%zu lines dropped: the output was not being read]\n", dropped);
            pending += m;
            dropped = 0;
        }
        pending += prefix;
        pending += s;
        pending += '\n';
        drain();
    }
    // Write what the descriptor takes now; a closed reader loses the rest.
    void drain() {
        while (!pending.empty()) {
            ssize_t r = write(fd, pending.data(), pending.size());
            if (r > 0) {
                pending.erase(0, size_t(r));
                continue;
            }
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 && nb && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            pending.clear();
        }
    }
    // At the end, give a slow reader a moment, never a hang.
    void finish() {
        for (int i = 0; i < 20 && !pending.empty(); ++i) {
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, 50) < 0) break;
            drain();
        }
    }
};

struct plain_screen final : screen {
    int in = 0;
    bool visible = false;
    outq out{1}, err{2};

    void line(const char *s) override {
        // The line as a terminal or a journal may take it (network text
        // written out), then a line feed, at once.
        out.put("", shown(s).c_str());
    }
    bool box_open(const char *text) override {
        std::string caption = std::string(appname) + ": ";
        err.put(caption.c_str(), shown_box(text).c_str());
        return false;
    }
    int output_fd() const override {
        if (!out.pending.empty()) return out.fd;
        return err.pending.empty() ? -1 : err.fd;
    }
    void output() override {
        out.drain();
        err.drain();
    }
    void end() override {
        out.finish();
        err.finish();
    }
    void show(bool v) override { visible = v; }
    int input_fd() const override { return in; }
    void input() override {
        char b[512];
        ssize_t r = read(in, b, sizeof b);
        if (r < 0 && (errno == EAGAIN || errno == EINTR)) return;
        if (r <= 0) {
            // End of stdin just stops reading it.
            in = -1;
            return;
        }
        // A hidden window takes no typing, as the terminal screen does.
        if (!visible) return;
        for (ssize_t i = 0; i < r; ++i) {
            unsigned char c = b[i];
            if (c == '\r') continue;
            post_msg(WM_CHAR, c == '\n' ? 13 : c, 0);
        }
    }
};

} // namespace

std::unique_ptr<screen> make_plain_screen() { return std::make_unique<plain_screen>(); }
