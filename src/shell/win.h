// The window vocabulary shared by the shell and the directory server: message
// numbers, the message record, the shell globals and the loop's entry points.
#pragma once
#include <cstdint>

// Message numbers as the windowing system numbers them.
constexpr unsigned WM_CREATE = 1;
constexpr unsigned WM_DESTROY = 2;
constexpr unsigned WM_PAINT = 15;
constexpr unsigned WM_QUIT = 18;
constexpr unsigned WM_CHAR = 258;
constexpr unsigned WM_COMMAND = 273;
constexpr unsigned WM_TIMER = 275;
constexpr unsigned WM_RBUTTONUP = 517;
constexpr unsigned WM_USER = 1024;
// Socket notifications: client 1024, zone 1025, control 1026.
constexpr unsigned WM_SOCK(unsigned n) { return WM_USER + n; }

// Socket events in the low 16 bits of a notification's l.
constexpr uint32_t FD_READ = 1;
constexpr uint32_t FD_WRITE = 2;

// SIGUSR1: reopen the log files.
constexpr unsigned WM_REOPEN = WM_USER + 22;

// "E&xit" of the File menu.
constexpr uint16_t IDM_EXIT = 101;

// One window message: number, word parameter, long parameter.
struct msg {
    unsigned m = 0;
    uint32_t w = 0; // a descriptor, a character or a command number: 32 bits
    uint32_t l = 0;
};

// Shell globals.
extern const char *command; // command-line text after the program name
extern char appname[80];    // caption of every box; "QEL WINDOW" once running

// Entry and window procedure.
int WINMAIN(const char *cmdline);
void app();
long VORK_CALLBACK_MYWC(unsigned m, uint32_t w, uint32_t l);
void kill_app();

// The window: visibility and title, kept by the shell and drawn by the screen.
void show_window(bool visible);
bool window_visible();
void set_title(const char *s);
void invalidate(); // the console wants repainting

// The event loop (loop.cpp).
void run_app();
bool get_msg(msg &q); // false once the quit message is taken
void dispatch(const msg &q);
void post_msg(unsigned m, uint32_t w, uint32_t l);
void post_quit();

// Socket readiness, as the asynchronous select delivers it: one read
// notification while a datagram waits, re-armed by the next receive; one write
// notification after registering and after a send that would have blocked.
void sock_select(int fd, unsigned m);
void sock_rearm_read(int fd);
void sock_repost_read(int fd); // more datagrams were taken: notify again at once
void sock_want_write(int fd);

// The sweep timer.
void set_timer(int period_ms);

// Extra descriptors watched by the loop (operator channel): when fd is
// readable the loop posts message m with the descriptor in w.
void watch_fd(int fd, unsigned m);
void unwatch_fd(int fd);

// A guest library's clock (the web side): when() gives the monotonic
// millisecond at which message m is due, or -1 for never; the loop wakes
// then and posts m once, with 0 in w.
void add_deadline(int64_t (*when)(), unsigned m);

// Run at the end of every turn of the loop: every message posted so far is
// handled, and the loop is about to ask the deadlines and wait (the shared
// registry sends the turn's changes together).
void add_turn_end(void (*f)());

// SIGINT, SIGTERM and SIGHUP become a quit request handled in the loop,
// SIGUSR1 the message WM_REOPEN; SIGPIPE and SIGXFSZ are ignored (a failed
// write is a failed write).
void loop_signals();
// The signal that asked the loop to quit, 0 when none did.
int quit_signal();
// Hook run by the loop a few times a second at most, never per datagram
// (the live status line).
void set_idle_hook(void (*f)());
// More hooks of the same kind, run in every mode whatever the traffic (files
// watched for changes, summaries, the zone table's saves).
void add_tick(void (*f)());
void loop_reset(); // tests: forget queue, sockets and timer
