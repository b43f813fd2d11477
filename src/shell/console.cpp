// The console: message lines, the input line, the console log and the word split.
#include "shell/console.h"

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "server/server.h"
#include "shell/screen.h"
#include "shell/win.h"

std::array<std::array<char, 128>, 11> wtext{};
char *const edt = wtext[10].data();
int qellogf = -1;

namespace {
line_sink sink = nullptr;
void *sink_ctx = nullptr;
line_sink box_sink = nullptr;
void *box_ctx = nullptr;
} // namespace

void set_line_sink(line_sink f, void *ctx) {
    sink = f;
    sink_ctx = ctx;
}

void set_box_sink(line_sink f, void *ctx) {
    box_sink = f;
    box_ctx = ctx;
}

void tell_box(const char *s) {
    if (box_sink) box_sink(s, box_ctx);
}

// Add s as the newest message line; older lines move up and the oldest is lost.
void addtext(const char *s) {
    for (int i = 0; i < 9; ++i) memcpy(wtext[i].data(), wtext[i + 1].data(), 128);
    // A line of 120 characters or more is never shown, not even in part.
    const char *t = strlen(s) < 120 ? s : "***** INTERNAL VALUE TOO BIG *****";
    strcpy(wtext[9].data(), t);
    add2log(wtext[9].data());
    if (scr) scr->line(wtext[9].data());
    if (sink) sink(wtext[9].data(), sink_ctx);
    invalidate();
}

// Append s and CR LF to the console log, unbuffered; failures are ignored.
void add2log(const char *s) {
    if (qellogf < 0) return;
    if (write(qellogf, s, strlen(s)) < 0) return;
    if (write(qellogf, "\r\n", 2) < 0) return;
}

// Open qellog.txt, emptied, once; every line goes to the file's end.
void qellog() {
    if (qellogf >= 0) return;
    // O_NONBLOCK: a FIFO nobody reads is passed over, not waited on.
    qellogf = open("qellog.txt", O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_NONBLOCK | O_CLOEXEC, 0666);
}

bool qellog_reopen() {
    int f = open("qellog.txt", O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_CLOEXEC, 0666);
    if (f < 0) return false;
    if (qellogf >= 0) close(qellogf);
    qellogf = f;
    return true;
}

void drawwin() {
    if (scr) scr->paint();
}

// A typed character edits the input line; Enter hands the line to hwut.
void key_char(uint16_t c) {
    size_t n = strlen(edt);
    if (c == 8) {
        if (n > 0) edt[n - 1] = 0;
    } else if (c == 13) {
        hwut(edt);
        edt[0] = 0;
    } else if (n < 127) {
        // Control codes such as Escape and Tab are kept like letters.
        edt[n] = char(c & 0xff);
        edt[n + 1] = 0;
    }
    invalidate();
}

void get_c(char *d, const char *s) {
    const char *sp = strchr(s, ' ');
    size_t n = sp ? size_t(sp - s) : strlen(s);
    memcpy(d, s, n);
    d[n] = 0;
}

void get_a(char *d, const char *s) {
    const char *sp = strchr(s, ' ');
    if (!sp) {
        d[0] = 0;
        return;
    }
    while (*sp == ' ') ++sp;
    strcpy(d, sp);
}

void console_reset() {
    for (auto &l : wtext) l.fill(0);
    if (qellogf >= 0) close(qellogf);
    qellogf = -1;
    sink = nullptr;
    box_sink = nullptr;
}
