// Start-up, the three sockets, the control port and the event dispatch.
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "server/abuse.h"
#include "server/hooks.h"
#include "server/limits.h"
#include "server/index.h"
#include "server/public.h"
#include "server/server.h"
#include "server/stats.h"
#include "server/supervise.h"
#include "server/zonesave.h"
#include "server/trace.h"
#include "shell/budget.h"
#include "shell/clock.h"
#include "shell/console.h"
#include "shell/net.h"
#include "shell/savefile.h"
#include "shell/win.h"

namespace {

struct ports_ {
    uint16_t client = 4990, zone = 4991, control = 4988;
};

// VXDIRSRV_PORTS=client,zone,control moves the three ports.
ports_ server_ports() {
    ports_ p;
    const char *e = getenv("VXDIRSRV_PORTS");
    if (!e || !*e) return p;
    unsigned a, b, c;
    char tail;
    if (sscanf(e, "%u,%u,%u%c", &a, &b, &c, &tail) != 3 || !a || !b || !c || a > 65535 || b > 65535 || c > 65535) {
        fprintf(stderr, "vxdirsrv: VXDIRSRV_PORTS must be three ports as client,zone,control (got \"%s\")\n", e);
        exit(2);
    }
    p.client = uint16_t(a);
    p.zone = uint16_t(b);
    p.control = uint16_t(c);
    return p;
}

// Open one port; a port that cannot be bound is said on the console.
int open_port(uint16_t port, unsigned m, stat_port which) {
    std::string why;
    int s = udp_open(port, m, why);
    port_bound[which] = s >= 0 && why.empty();
    if (!why.empty()) {
        snprintf(buff, sizeof buff, "UDP port %u not open: %.80s", unsigned(port), why.c_str());
        addtext(buff);
    }
    return s;
}

// The control port: "," asks for the version, "A" shows the window.
void control_request(int w) {
    net_err e;
    int r = io->recv(w, pack.data(), 1, vorkip, e);
    savestatus("EXTRA PORT REQUEST");
    // A longer datagram counts as arrived: its first byte is in pack.
    if (r < 0 && e != NET_MSGSIZE) return;
    // Only the first byte is read, so only that one is counted.
    bool any = r != 0;
    stats.bytes_received[SP_CONTROL] += any ? 1 : 0;
    ++stats.received[SP_CONTROL][!any ? SK_OTHER : pack[0] == ',' ? SK_VERSION : pack[0] == 'A' ? SK_SHOW : SK_OTHER];
    if (!any) return;
    if (pack[0] == ',') {
        snprintf(buff, sizeof buff, "VORK %s", version);
        io->send(w, reinterpret_cast<const uint8_t *>(buff), 10, vorkip);
        stat_sent(SP_CONTROL, 10);
    }
    if (pack[0] == 'A') show_window(true);
}

} // namespace

bool has_letter(char c) { return strchr(command, c) != nullptr; }

// The server's own advertised address from ip.txt; 127.0.0.1 without one.
void find_myip() {
    uint32_t a = htonl(INADDR_LOOPBACK);
    // Only a regular file: a FIFO there would hold up the start.
    int f = open_regular("ip.txt");
    if (f >= 0) {
        char t[21];
        ssize_t r = read(f, t, 20);
        close(f);
        if (r > 0) {
            t[r] = 0;
            // An address followed by a line end, as an editor saves it.
            char *p = t;
            while (*p == ' ' || *p == '\t') ++p;
            p[strcspn(p, " \t\r\n")] = 0;
            in_addr x{};
            if (*p && inet_aton(p, &x)) a = x.s_addr;
        }
    }
    myip = a;
    evilip = htonl(INADDR_LOOPBACK);
}

void qelon() {
    ports_ p = server_ports();
    // Before any table is filled: every table's hash is keyed by it.
    hash_seed_init();
    if (!budget_from_env() || !abuse_from_env() || !limits_from_env() || !public_from_env(maxcon + 1)) exit(2);
    hooks.web.from_env();
    hooks.registry.from_env();
    started_at = now();
    raise_nofile();
    zones_file_from_env();
    snprintf(buff, sizeof buff, "KR Voidmere Directory Server Version %s", version);
    addtext(buff);
    snprintf(buff, sizeof buff, "Zone servers post on UDP %u, game clients ask on UDP %u.", unsigned(p.zone),
             unsigned(p.client));
    addtext(buff);
    snprintf(buff, sizeof buff, "Control port UDP %u. Commands: fake lock unlock drop verify hide.",
             unsigned(p.control));
    addtext(buff);
    addtext("");
    snprintf(buff, sizeof buff, "KR VX DIR-SERV %s", version);
    set_title(buff);
    find_myip();
    sock.s = open_port(p.client, WM_SOCK(0), SP_CLIENT);
    serv.s = open_port(p.zone, WM_SOCK(1), SP_ZONE);
    vork.s = open_port(p.control, WM_SOCK(2), SP_CONTROL);
    hooks.web.start();
    if (has_letter('v'))
        addtext("Running in manual \"verify\" mode.");
    else
        set_timer(10000);
    if (!has_letter('h')) show_window(true);
    if (has_letter('p')) {
        addtext("Server Loaded in Private mode.");
        privatemode = 1;
    }
    if (has_letter('l')) {
        addtext("Process Logging activated.");
        startlog();
        qellog();
    }
    load_locks();
    abuse_start();
    zones_load();
    hooks.registry.start();
    savestatus("STARTUP");
    // Ports bound, tables and registry loaded: the service is up.
    supervise_ready();
    run_app();
    supervise_stopping();
    hooks.registry.stop();
    zones_save_due(true);
    hooks.web.stop();
    savestatus("EXIT");
    server_quit();
}

// Close and delete the zone-list files of transfers still running, so a
// clean quit leaves nothing behind in TMP.
void server_quit() {
    for (int i = 0; i < ncon; ++i) {
        if (con[i].f.get() < 0) continue;
        con[i].f.reset();
        con[i].img.reset();
        unlink(con[i].file.c_str());
        con[i].file.clear();
    }
}

// The server's dispatch: the sweep timer and the three sockets.
int beav(unsigned m, uint32_t w, uint32_t l) {
    switch (m) {
    case WM_TIMER:
        prolog2("CASE WM_TIMER:");
        savestatus("TIMER");
        kill_timeouts();
        zonefile_names_retry();
        drops_say(net_drops());
        return 0;
    case WM_SOCK(0):
        // Banned and over-rate datagrams go before anything sees them.
        if ((l & 0xffff) == FD_READ && abuse_screening() && abuse_drop(w)) return 0;
        prolog2("CASE WM_SOCK(0):");
        if ((l & 0xffff) == FD_READ) recvreq();
        return 0;
    case WM_SOCK(1):
        if ((l & 0xffff) == FD_READ && abuse_screening() && abuse_drop(w)) return 0;
        prolog2("CASE WM_SOCK(1):");
        if ((l & 0xffff) == FD_READ) recv_zone(w);
        return 0;
    case WM_SOCK(2):
        // The control port receives whatever the event.
        if (abuse_screening() && abuse_drop(w)) return 0;
        prolog2("CASE WM_SOCK(2):");
        control_request(w);
        return 0;
    case WM_WEB:
        hooks.web.message(w, l);
        return 0;
    case WM_REDIS:
        hooks.registry.message(w, l);
        return 0;
    case WM_REOPEN:
        reopen_logs();
        return 0;
    default:
        return 1;
    }
}
