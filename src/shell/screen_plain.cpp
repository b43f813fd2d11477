// The plain screen: console lines to stdout, boxes to stderr, stdin typed
// into the input line. For services, pipes and tests.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "shell/screen.h"
#include "shell/win.h"

namespace {

struct plain_screen final : screen {
    int in = 0;
    bool visible = false;

    void line(const char *s) override {
        // The exact bytes of the line, then a line feed, at once.
        fputs(s, stdout);
        fputc('\n', stdout);
        fflush(stdout);
    }
    bool box_open(const char *text) override {
        fprintf(stderr, "%s: %s\n", appname, text);
        fflush(stderr);
        return false;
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
