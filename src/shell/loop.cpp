// The message loop: one queue of posted messages, fed by socket readiness,
// the sweep timer, the keyboard and signals, delivered one at a time.
#include <cerrno>
#include <csignal>
#include <deque>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <vector>

#include "shell/clock.h"
#include "shell/net.h"
#include "shell/screen.h"
#include "shell/win.h"

namespace {

struct watch_ {
    int fd;
    unsigned m;
    bool sock;        // a datagram socket (read and write events) or a plain descriptor
    bool read_posted; // a read notification waits or is being handled
    bool want_write;
};

struct deadline_ {
    int64_t (*when)();
    unsigned m;
    bool posted;
    int64_t at; // when() as asked before this turn's wait; -1: none
};

std::deque<msg> queue;
std::vector<deadline_> deadlines;
std::vector<void (*)()> turn_ends;
std::vector<watch_> watches;
int timer_period = 0;
int64_t next_tick = 0;
bool timer_posted = false;
bool paint_wanted = false;
int sigfd[2] = {-1, -1};
// What the signals asked for; the pipe only wakes the loop, so a full pipe
// loses nothing.
volatile sig_atomic_t quit_asked = 0;
volatile sig_atomic_t reopen_asked = 0;
void (*idle_hook)() = nullptr;
std::vector<void (*)()> ticks; // more hooks of the same kind
int64_t next_idle = 0;

int quit_sig = 0; // the first quit signal taken from the pipe

// The byte written is the signal's number, for the line that says which
// signal ended the server.
void on_signal(int s) {
    int e = errno;
    if (s == SIGUSR1)
        reopen_asked = 1;
    else
        quit_asked = 1;
    char c = char(s);
    if (write(sigfd[1], &c, 1) < 0) { /* the pipe is full: the loop wakes anyway */ }
    errno = e;
}

watch_ *find_watch(int fd) {
    for (auto &w : watches)
        if (w.fd == fd) return &w;
    return nullptr;
}

// Wait at most timeout_ms for something to happen and post what did.
void collect(int timeout_ms) {
    for (auto f : turn_ends) f();
    // Every datagram of this turn leaves before the loop waits.
    net_flush();
    static std::vector<pollfd> p;
    p.clear();
    if (sigfd[0] >= 0) p.push_back({sigfd[0], POLLIN, 0});
    int in = scr ? scr->input_fd() : -1;
    if (in >= 0) p.push_back({in, POLLIN, 0});
    int out = scr ? scr->output_fd() : -1;
    if (out >= 0) p.push_back({out, POLLOUT, 0});
    size_t first = p.size();
    for (auto &w : watches) {
        short ev = 0;
        if (!w.read_posted) ev |= POLLIN;
        if (w.want_write) ev |= POLLOUT;
        // A descriptor waited on for nothing is left out: a hung-up peer
        // would make poll report POLLHUP at once, over and over.
        p.push_back({ev ? w.fd : -1, ev, 0});
    }
    if (timer_period > 0) {
        int64_t left = next_tick - mono_ms();
        if (left < 0) left = 0;
        if (timeout_ms < 0 || left < timeout_ms) timeout_ms = int(left);
    }
    if (idle_hook || !ticks.empty()) {
        int64_t left = next_idle - mono_ms();
        if (left < 0) left = 0;
        if (timeout_ms < 0 || left < timeout_ms) timeout_ms = int(left);
    }
    // Asked once a turn: nothing runs between the wait and the check after it.
    for (auto &d : deadlines) {
        d.at = d.posted ? -1 : d.when();
        if (d.at < 0) continue;
        int64_t left = d.at - mono_ms();
        if (left < 0) left = 0;
        if (timeout_ms < 0 || left < timeout_ms) timeout_ms = int(left);
    }
    int r = poll(p.data(), p.size(), timeout_ms);
    int64_t t = mono_ms();
    for (auto &d : deadlines) {
        if (d.at < 0 || t < d.at) continue;
        d.posted = true;
        queue.push_back({d.m, 0, 0});
    }
    if (timer_period > 0 && t >= next_tick) {
        if (!timer_posted) {
            queue.push_back({WM_TIMER, 0, 0});
            timer_posted = true;
        }
        next_tick += timer_period;
        if (next_tick <= t) next_tick = t + timer_period;
    }
    if ((idle_hook || !ticks.empty()) && t >= next_idle) {
        next_idle = t + 250;
        if (idle_hook) idle_hook();
        for (auto f : ticks) f();
    }
    if (r <= 0) return;
    size_t i = 0;
    if (sigfd[0] >= 0) {
        if (p[i].revents & POLLIN) {
            char b[16];
            ssize_t n;
            while ((n = read(sigfd[0], b, sizeof b)) > 0)
                for (ssize_t k = 0; k < n; ++k)
                    if (b[k] != SIGUSR1 && !quit_sig) quit_sig = b[k];
            if (reopen_asked) {
                reopen_asked = 0;
                queue.push_back({WM_REOPEN, 0, 0});
            }
            if (quit_asked) {
                quit_asked = 0;
                queue.push_back({WM_COMMAND, IDM_EXIT, 0});
            }
        }
        ++i;
    }
    if (in >= 0) {
        if (p[i].revents & (POLLIN | POLLHUP | POLLERR)) scr->input();
        ++i;
    }
    if (out >= 0) {
        if (p[i].revents) scr->output();
        ++i;
    }
    // A watch may be dropped by nothing here, so indices stay in step.
    for (size_t k = 0; k < watches.size() && first + k < p.size(); ++k) {
        auto &w = watches[k];
        short re = p[first + k].revents;
        if (!re) continue;
        if ((re & (POLLIN | POLLERR | POLLHUP)) && !w.read_posted) {
            w.read_posted = true;
            queue.push_back({w.m, uint32_t(w.fd), w.sock ? FD_READ : 0});
        }
        if ((re & POLLOUT) && w.want_write) {
            w.want_write = false;
            queue.push_back({w.m, uint32_t(w.fd), FD_WRITE});
        }
    }
}

} // namespace

bool get_msg(msg &q) {
    for (;;) {
        if (!queue.empty()) {
            q = queue.front();
            queue.pop_front();
            if (q.m == WM_TIMER) timer_posted = false;
            for (auto &d : deadlines)
                if (q.m == d.m && q.w == 0) d.posted = false;
            if (q.m == WM_QUIT) {
                net_flush();
                return false;
            }
            return true;
        }
        // A repaint goes out when nothing else waits.
        bool paint = paint_wanted && scr && scr->paints();
        collect(paint ? 0 : -1);
        if (queue.empty() && paint) {
            paint_wanted = false;
            q = {WM_PAINT, 0, 0};
            return true;
        }
    }
}

void dispatch(const msg &q) { VORK_CALLBACK_MYWC(q.m, q.w, q.l); }

void run_app() {
    if (scr) scr->ready();
    msg q;
    while (get_msg(q)) dispatch(q);
}

void post_msg(unsigned m, uint32_t w, uint32_t l) { queue.push_back({m, w, l}); }

void post_quit() { queue.push_back({WM_QUIT, 0, 0}); }

void invalidate() { paint_wanted = true; }

void sock_select(int fd, unsigned m) {
    watches.push_back({fd, m, true, false, false});
    // A freshly registered socket can send at once.
    queue.push_back({m, uint32_t(fd), FD_WRITE});
}

void sock_rearm_read(int fd) {
    if (auto *w = find_watch(fd)) w->read_posted = false;
}

void sock_repost_read(int fd) {
    if (auto *w = find_watch(fd)) {
        w->read_posted = true;
        queue.push_back({w->m, uint32_t(fd), FD_READ});
    }
}

void sock_want_write(int fd) {
    if (auto *w = find_watch(fd)) w->want_write = true;
}

void watch_fd(int fd, unsigned m) { watches.push_back({fd, m, false, false, false}); }

void unwatch_fd(int fd) {
    auto *w = find_watch(fd);
    if (!w) return;
    unsigned m = w->m;
    std::erase_if(watches, [fd](const watch_ &x) { return x.fd == fd; });
    // A notification still queued for the descriptor would name a closed one.
    std::erase_if(queue, [fd, m](const msg &q) { return q.w == uint32_t(fd) && q.m == m; });
}

void add_deadline(int64_t (*when)(), unsigned m) { deadlines.push_back({when, m, false, -1}); }

void add_turn_end(void (*f)()) { turn_ends.push_back(f); }

void set_timer(int period_ms) {
    timer_period = period_ms;
    next_tick = mono_ms() + period_ms;
}

void set_idle_hook(void (*f)()) {
    idle_hook = f;
    next_idle = mono_ms();
}

void add_tick(void (*f)()) {
    if (ticks.empty() && !idle_hook) next_idle = mono_ms();
    ticks.push_back(f);
}

void loop_signals() {
    if (sigfd[0] < 0 && pipe2(sigfd, O_NONBLOCK | O_CLOEXEC) != 0) sigfd[0] = sigfd[1] = -1;
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) sigaction(s, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
}

int quit_signal() { return quit_sig; }

void loop_reset() {
    quit_sig = 0;
    queue.clear();
    watches.clear();
    timer_period = 0;
    timer_posted = false;
    paint_wanted = false;
    idle_hook = nullptr;
    deadlines.clear();
    turn_ends.clear();
    ticks.clear();
}
