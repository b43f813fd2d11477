// The terminal screen: the window drawn with curses. Row 0 is the title bar
// with the File menu, rows 1-11 the console (row 11 the input line), the last
// row the live status; the File popup and the message boxes lie on top.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

#include "shell/console.h"
#include "shell/screen.h"
#include "shell/shown.h"
#include "shell/win.h"

// curses macros such as move and timeout would collide with ordinary names.
#define NCURSES_NOMACROS
#include <curses.h>

namespace {

constexpr int console_top = 1; // console line i stands on row 1 + i
constexpr int console_rows = 11;
constexpr char file_label[] = " File ";
constexpr char exit_label[] = " Exit ";
constexpr char ok_label[] = "< OK >";
constexpr char hidden_text[] = "The console is hidden. A datagram \"A\" on the control port brings it back.";

// A resize arrives as a signal; the handler only wakes the loop through a pipe.
int winch_pipe[2] = {-1, -1};

void on_winch(int) {
    int e = errno;
    char c = 1;
    if (write(winch_pipe[1], &c, 1) < 0) { /* the pipe is full: a resize is already pending */ }
    errno = e;
}

// Terminals that take the title from an OSC 0 sequence.
bool xterm_like(const char *t) {
    if (!t) return false;
    for (const char *p : {"xterm", "rxvt", "screen", "tmux"})
        if (strncmp(t, p, strlen(p)) == 0) return true;
    return false;
}

// Cells one byte takes: a control byte shows as ^X.
int cells(unsigned char c) { return c < 32 || c == 127 ? 2 : 1; }

// Draw n bytes of s at row y from column x, cut at column right; returns the
// column after them. Control bytes show as ^X and bytes above 127 as '?',
// both in reverse video: no byte of a line reaches the terminal as it is.
int draw_bytes(int y, int x, const char *s, size_t n, int right, chtype attr = A_NORMAL) {
    if (y < 0 || y >= getmaxy(stdscr)) return x;
    right = std::min(right, getmaxx(stdscr));
    for (size_t i = 0; i < n && x < right; ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (x + cells(c) > right) break;
        if (c < 32 || c == 127) {
            mvwaddch(stdscr, y, x, '^' | (attr ^ A_REVERSE));
            waddch(stdscr, chtype(c == 127 ? '?' : c + 64) | (attr ^ A_REVERSE));
        } else if (c > 127) {
            mvwaddch(stdscr, y, x, '?' | (attr ^ A_REVERSE));
        } else {
            mvwaddch(stdscr, y, x, c | attr);
        }
        x += cells(c);
    }
    return x;
}

int draw_text(int y, int x, const std::string &s, int right, chtype attr = A_NORMAL) {
    return draw_bytes(y, x, s.data(), s.size(), right, attr);
}

// A blank area with a line frame around it.
void draw_frame(int y, int x, int h, int w) {
    for (int r = y; r < y + h; ++r) mvwhline(stdscr, r, x, ' ', w);
    mvwhline(stdscr, y, x + 1, ACS_HLINE, w - 2);
    mvwhline(stdscr, y + h - 1, x + 1, ACS_HLINE, w - 2);
    mvwvline(stdscr, y + 1, x, ACS_VLINE, h - 2);
    mvwvline(stdscr, y + 1, x + w - 1, ACS_VLINE, h - 2);
    mvwaddch(stdscr, y, x, ACS_ULCORNER);
    mvwaddch(stdscr, y, x + w - 1, ACS_URCORNER);
    mvwaddch(stdscr, y + h - 1, x, ACS_LLCORNER);
    mvwaddch(stdscr, y + h - 1, x + w - 1, ACS_LRCORNER);
}

// The lines of a box text: CR LF, or a lone CR or LF, breaks a line, and a
// line wider than the box runs on in the next one.
std::vector<std::string> box_lines(const std::string &text, int width) {
    std::vector<std::string> out(1);
    int used = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            out.emplace_back();
            used = 0;
            continue;
        }
        if (used > 0 && used + cells(c) > width) {
            out.emplace_back();
            used = 0;
        }
        out.back() += char(c);
        used += cells(c);
    }
    return out;
}

int text_cells(const std::string &s) {
    int n = 0;
    for (char c : s) n += cells(static_cast<unsigned char>(c));
    return n;
}

struct rect {
    int y = -1, x = -1, h = 0, w = 0;
    bool has(int py, int px) const { return py >= y && py < y + h && px >= x && px < x + w; }
};

struct curses_screen final : screen {
    SCREEN *term = nullptr;
    int in_fd = 0, out_fd = 1;
    int ep = -1; // epoll over the terminal and the resize pipe
    bool ended = false;
    bool visible = false;
    // Nothing is drawn before the window is first shown, a box opens or
    // start-up is done: a window drawn before it is shown would flash the
    // hidden text under a half-set title.
    bool drawable = false;
    bool osc_title = false;
    std::string name; // the window title
    std::string stat; // the live status line
    struct box_ {
        std::string text;
        bool waiting = true;
    };
    std::vector<box_> boxes; // the highest one still waiting is drawn and takes the keys
    bool menu = false;       // the File popup is open
    int menu_y = 0, menu_x = 0;
    rect ok_button, exit_item; // where the last draw put them

    ~curses_screen() override {
        end();
        if (ep >= 0) close(ep);
        if (winch_pipe[0] >= 0) {
            signal(SIGWINCH, SIG_DFL);
            close(winch_pipe[0]);
            close(winch_pipe[1]);
            winch_pipe[0] = winch_pipe[1] = -1;
        }
    }

    // Start curses on stdin and stdout; false when the terminal is unknown.
    bool start() {
        in_fd = fileno(stdin);
        out_fd = fileno(stdout);
        osc_title = xterm_like(getenv("TERM"));
        // Installed before curses starts, so curses leaves SIGWINCH to us.
        if (pipe2(winch_pipe, O_NONBLOCK | O_CLOEXEC) == 0) {
            struct sigaction sa {};
            sa.sa_handler = on_winch;
            sa.sa_flags = SA_RESTART;
            sigemptyset(&sa.sa_mask);
            sigaction(SIGWINCH, &sa, nullptr);
        }
        // The size comes from the terminal, not from LINES and COLUMNS.
        use_tioctl(TRUE);
        term = newterm(nullptr, stdout, stdin);
        if (!term) return false;
        // A terminal that cannot place the cursor (dumb) cannot show the window.
        const char *cup = tigetstr("cup");
        if (!cup || cup == reinterpret_cast<const char *>(-1)) {
            endwin();
            delscreen(term);
            term = nullptr;
            return false;
        }
        cbreak(); // Ctrl-C stays a quit request
        noecho();
        nonl();
        keypad(stdscr, TRUE);
        nodelay(stdscr, TRUE);
        set_escdelay(25);
        curs_set(0);
        mouseinterval(0);
        mousemask(BUTTON1_PRESSED | BUTTON1_RELEASED | BUTTON1_CLICKED | BUTTON3_PRESSED | BUTTON3_RELEASED |
                      BUTTON3_CLICKED,
                  nullptr);
        watch_input();
        draw();
        return true;
    }

    // One descriptor for the loop: readable on a key and on a resize.
    void watch_input() {
        ep = epoll_create1(EPOLL_CLOEXEC);
        if (ep < 0) return;
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.fd = in_fd;
        bool ok = epoll_ctl(ep, EPOLL_CTL_ADD, in_fd, &e) == 0;
        e.data.fd = winch_pipe[0];
        if (ok && winch_pipe[0] >= 0) ok = epoll_ctl(ep, EPOLL_CTL_ADD, winch_pipe[0], &e) == 0;
        if (!ok) {
            // A descriptor epoll cannot watch (a plain file): watch it as it is.
            close(ep);
            ep = -1;
        }
    }

    bool paints() const override { return true; }
    void paint() override { draw(); }

    void title(const char *s) override {
        name = s;
        if (osc_title && !ended) {
            // Only printable ASCII goes inside the escape sequence.
            std::string osc = "\033]0;";
            for (const char *p = s; *p; ++p)
                if (*p >= 32 && *p < 127) osc += *p;
            osc += '\007';
            if (write(out_fd, osc.data(), osc.size()) < 0) { /* the title is only a courtesy */ }
        }
        draw();
    }

    void show(bool v) override {
        visible = v;
        drawable = drawable || v;
        if (!v) menu = false;
        draw();
    }

    bool box_open(const char *text) override {
        if (ended) {
            // The terminal is given back: the box can only be told.
            fprintf(stderr, "%s: %s\n", appname, shown_box(text).c_str());
            return false;
        }
        boxes.push_back({text, true});
        drawable = true;
        draw();
        return true;
    }
    bool box_waiting() const override { return !boxes.empty() && boxes.back().waiting; }
    void box_close() override {
        if (!boxes.empty()) boxes.pop_back();
        draw();
    }

    void ready() override {
        drawable = true;
        draw();
    }

    int input_fd() const override { return ended ? -1 : ep >= 0 ? ep : in_fd; }

    // Take every key and mouse event that waits, and a resize.
    void input() override {
        if (ended) return;
        if (ep >= 0) forget_hangup();
        char b[64];
        bool resized = false;
        while (winch_pipe[0] >= 0 && read(winch_pipe[0], b, sizeof b) > 0) resized = true;
        if (resized) resize();
        for (int c; (c = wgetch(stdscr)) != ERR;) key(c);
    }

    // A terminal that hung up stays readable for ever: stop watching it.
    void forget_hangup() {
        epoll_event ev[2];
        int n = epoll_wait(ep, ev, 2, 0);
        for (int i = 0; i < n; ++i)
            if (ev[i].data.fd == in_fd && (ev[i].events & (EPOLLHUP | EPOLLERR)))
                epoll_ctl(ep, EPOLL_CTL_DEL, in_fd, nullptr);
    }

    // The highest box still waiting: keys acknowledge it.
    box_ *waiting_box() {
        for (auto b = boxes.rbegin(); b != boxes.rend(); ++b)
            if (b->waiting) return &*b;
        return nullptr;
    }

    void ack(box_ &b) {
        b.waiting = false;
        // The box's own loop wakes on the repaint and closes it.
        invalidate();
    }

    static bool is_enter(int c) { return c == KEY_ENTER || c == '\n' || c == '\r'; }

    // One key: to the box, else to the popup, else to the console.
    void key(int c) {
        // curses queues KEY_RESIZE after resizing itself: only draw anew.
        if (c == KEY_RESIZE) return redraw();
        if (c == KEY_MOUSE) return mouse();
        if (box_ *b = waiting_box()) {
            if (is_enter(c) || c == ' ' || c == 27) ack(*b);
            return;
        }
        // A hidden window takes no typing.
        if (!visible) return;
        if (menu) {
            if (is_enter(c) || c == 'x' || c == 'X') choose_exit();
            else if (c == 27 || c == KEY_F(10)) close_menu();
            return;
        }
        if (c == KEY_F(10)) return open_menu(console_top, 0);
        if (is_enter(c)) post_msg(WM_CHAR, 13, 0);
        else if (c == KEY_BACKSPACE || c == 127 || c == 8) post_msg(WM_CHAR, 8, 0);
        else if (c >= 0 && c < 256) post_msg(WM_CHAR, uint16_t(c), 0);
        // Other function keys mean nothing here.
    }

    // A released button: OK of the box, the popup, File, or the right button.
    void mouse() {
        MEVENT ev{};
        if (getmouse(&ev) != OK) return;
        bool left = ev.bstate & (BUTTON1_RELEASED | BUTTON1_CLICKED);
        bool right = ev.bstate & (BUTTON3_RELEASED | BUTTON3_CLICKED);
        if (!left && !right) return;
        if (box_ *b = waiting_box()) {
            if (left && ok_button.has(ev.y, ev.x)) ack(*b);
            return;
        }
        if (!visible) return;
        if (menu) {
            // A click elsewhere only closes the popup.
            if (left && exit_item.has(ev.y, ev.x)) choose_exit();
            else close_menu();
            return;
        }
        if (left && ev.y == 0 && ev.x < int(strlen(file_label))) return open_menu(console_top, 0);
        // Client coordinates start below the title bar.
        if (right && ev.y >= console_top)
            post_msg(WM_RBUTTONUP, 0, uint32_t(ev.x) | uint32_t(ev.y - console_top) << 16);
    }

    // The File popup at a position of the console.
    void popup(int x, int y) override { open_menu(y + console_top, x); }

    void open_menu(int y, int x) {
        menu = true;
        menu_y = y;
        menu_x = x;
        draw();
    }
    void close_menu() {
        menu = false;
        draw();
    }
    void choose_exit() {
        close_menu();
        post_msg(WM_COMMAND, IDM_EXIT, 0);
    }

    void status(const char *text) override {
        std::string s = text ? text : "";
        if (s == stat) return;
        stat = std::move(s);
        draw();
    }

    // Take the terminal's new size.
    void resize() {
        winsize ws{};
        if (ioctl(out_fd, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) resizeterm(ws.ws_row, ws.ws_col);
        redraw();
    }

    // Forget what the terminal shows and draw everything anew.
    void redraw() {
        if (ended) return;
        clearok(curscr, TRUE);
        draw();
    }

    void end() override {
        if (ended || !term) return;
        ended = true;
        endwin();
    }

    // Draw the whole screen from wtext and the screen's own state; curses
    // sends only the cells that changed.
    void draw() {
        if (ended || !term || !drawable) return;
        werase(stdscr);
        draw_bar();
        if (visible) {
            for (int i = 0; i < console_rows; ++i)
                draw_bytes(console_top + i, 0, wtext[i].data(), strnlen(wtext[i].data(), wtext[i].size()), COLS);
        } else {
            draw_bytes(console_top, 0, hidden_text, strlen(hidden_text), COLS);
        }
        int last = getmaxy(stdscr) - 1;
        if (!stat.empty() && last >= console_top + console_rows) draw_text(last, 0, stat, COLS);
        if (menu) draw_menu();
        if (box_ *b = waiting_box()) draw_box(*b);
        wrefresh(stdscr);
    }

    // Row 0: File at the left, the title in the middle, in reverse video.
    void draw_bar() {
        mvwhline(stdscr, 0, 0, ' ' | A_REVERSE, COLS);
        int n = int(strlen(file_label));
        draw_bytes(0, 0, file_label, size_t(n), COLS, menu ? A_NORMAL : A_REVERSE);
        int x = std::max(n + 1, (COLS - text_cells(name)) / 2);
        draw_text(0, x, name, COLS, A_REVERSE);
    }

    // The File popup: a frame around its one item, kept on the screen.
    void draw_menu() {
        int w = int(strlen(exit_label)) + 2, h = 3;
        int y = std::clamp(menu_y, 0, std::max(0, LINES - h));
        int x = std::clamp(menu_x, 0, std::max(0, COLS - w));
        draw_frame(y, x, h, w);
        draw_bytes(y + 1, x + 1, exit_label, strlen(exit_label), x + w - 1, A_REVERSE);
        exit_item = {y + 1, x + 1, 1, w - 2};
    }

    // A box in the middle: caption on the frame, the text, the OK button.
    void draw_box(const box_ &b) {
        std::string cap = std::string(" ") + appname + " ";
        int longest = 0;
        for (const auto &l : box_lines(b.text, 1 << 20)) longest = std::max(longest, text_cells(l));
        int w = std::min(COLS, std::max({longest + 4, text_cells(cap) + 4, 12}));
        auto lines = box_lines(b.text, std::max(1, w - 4));
        int room = std::max(0, LINES - 4);
        if (int(lines.size()) > room) lines.resize(size_t(room));
        int h = int(lines.size()) + 4;
        int y = std::max(0, (LINES - h) / 2), x = std::max(0, (COLS - w) / 2);
        draw_frame(y, x, h, w);
        draw_text(y, x + std::max(1, (w - text_cells(cap)) / 2), cap, x + w - 1, A_BOLD);
        for (size_t i = 0; i < lines.size(); ++i) draw_text(y + 1 + int(i), x + 2, lines[i], x + w - 2);
        int ok_w = int(strlen(ok_label));
        int ok_x = x + std::max(1, (w - ok_w) / 2);
        draw_bytes(y + h - 2, ok_x, ok_label, size_t(ok_w), x + w - 1, A_REVERSE);
        ok_button = {y + h - 2, ok_x, 1, ok_w};
    }
};

} // namespace

std::unique_ptr<screen> make_curses_screen() {
    auto s = std::make_unique<curses_screen>();
    if (!s->start()) return nullptr;
    return s;
}
