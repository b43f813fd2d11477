// Entry, the main window and its window procedure.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "server/livestatus.h"
#include "server/server.h"
#include "shell/console.h"
#include "shell/ctlchan.h"
#include "shell/net.h"
#include "shell/screen.h"
#include "shell/win.h"

const char *command = "";
char appname[80] = "Unnamed Program";
screen *scr = nullptr;

namespace {
std::unique_ptr<screen> the_screen;
bool visible = false;

// After the screen, one line on stderr says which signal ended the run, so a
// journal shows that the server stopped; the console and its log stay silent.
void end_screen() {
    if (scr) scr->end();
    if (int s = quit_signal()) {
        const char *n = sigabbrev_np(s);
        fprintf(stderr, "vxdirsrv: quit on SIG%s.\n", n ? n : "?");
    }
}

// VXDIRSRV_UI chooses the screen; unset, curses when both ends are a terminal.
bool want_curses() {
    const char *ui = getenv("VXDIRSRV_UI");
    if (ui && strcmp(ui, "plain") == 0) return false;
    if (ui && strcmp(ui, "curses") == 0) return true;
    return isatty(0) && isatty(1);
}

// The class needs nothing registered where there is no windowing system.
void VORK_WINCLASS_mywc() {}

// Create the window: here, start the screen. A terminal that cannot start is
// a window that cannot be created.
void new_fixwinxx(const char *ws) {
    the_screen = want_curses() ? make_curses_screen() : make_plain_screen();
    if (!the_screen) {
        fprintf(stderr, "%s: Could not Create window of type:\r\n%s\n", appname, ws);
        // A failure is not reported as success to a service manager.
        exit(1);
    }
    scr = the_screen.get();
    atexit(end_screen);
    scr->title(appname);
    VORK_CALLBACK_MYWC(WM_CREATE, 0, 0);
}

// Start the socket layer: here, check that a datagram socket can be had.
void init_sockets() {
    if (!net_available()) {
        okbox("Could not find compatible winsock.dll", "Too bad! :(");
        exit(1);
    }
    addtext("INIT: Winsock OK.");
}

} // namespace

int WINMAIN(const char *cmdline) {
    command = cmdline;
    app();
    return 0;
}

void app() {
    strcpy(appname, "QEL WINDOW");
    VORK_WINCLASS_mywc();
    new_fixwinxx("vorkevilwinclass");
    init_sockets();
    loop_signals();
    ctl_start();
    live_status_start();
    qelon();
    ctl_close();
}

// Six messages, and the operator channel's two, are handled here and then
// offered to beav; the rest go to beav first and, unhandled, to the default
// handling (which does nothing).
long VORK_CALLBACK_MYWC(unsigned m, uint32_t w, uint32_t l) {
    switch (m) {
    case WM_CREATE:
        break;
    case WM_DESTROY:
        kill_app();
        break;
    case WM_PAINT:
        drawwin();
        break;
    case WM_CHAR:
        key_char(w);
        break;
    case WM_COMMAND:
        if (w == IDM_EXIT) kill_app();
        break;
    case WM_RBUTTONUP:
        if (scr) scr->popup(int(l & 0xffff), int(l >> 16));
        break;
    case WM_CTL_LISTEN:
    case WM_CTL_CONN:
        // The operator channel, handled like typed characters.
        ctl_message(m, w, l);
        break;
    default:
        beav(m, w, l);
        return 0;
    }
    beav(m, w, l);
    return 0;
}

void kill_app() { post_quit(); }

void show_window(bool v) {
    visible = v;
    if (scr) scr->show(v);
    invalidate();
}

bool window_visible() { return visible; }

void set_title(const char *s) {
    if (scr) scr->title(s);
}
