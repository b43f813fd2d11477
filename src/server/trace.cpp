// Diagnostics kept with process logging on: the trace log prolog.txt and the
// status snapshot status.txt.
#include "server/trace.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include "server/tables.h"
#include "shell/clock.h"
#include "shell/console.h"
#include "shell/net.h"

int prologfile = -1;

// Open prolog.txt, emptied, and write its header. Every write goes to the
// file's end, wherever that is now: a log cut short by logrotate's
// copytruncate goes on from its new end instead of leaving a hole.
void startlog() {
    // O_NONBLOCK: a FIFO nobody reads is passed over, not waited on.
    prologfile = open("prolog.txt", O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_NONBLOCK | O_CLOEXEC, 0666);
    prolog2("PROCESS LOGGING STARTED");
    prolog2("=======================");
    prolog2("");
}

// One trace line, two unbuffered writes.
void prolog_line(const char *s) {
    wr(prologfile, s);
}

void wr(int f, const char *s) {
    if (write(f, s, strlen(s)) < 0) return;
    if (write(f, "\r\n", 2) < 0) return;
}

// Rewrite status.txt: fourteen lines, only while the trace log is open.
// The snapshot is written over the old one from its start and the file cut
// to its length: the same bytes as emptying it first, without the disk
// flush that emptying a file forces on every datagram.
void status_write(const char *req) {
    int f = open("status.txt", O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
    if (f < 0) return;
    char b[1024];
    int n = 0;
    auto line = [&](const char *fmt, auto... v) {
        int k = snprintf(b + n, sizeof b - size_t(n) - 2, fmt, v...);
        if (k < 0) return;
        n += k < int(sizeof b) - n - 2 ? k : int(sizeof b) - n - 3;
        b[n++] = '\r';
        b[n++] = '\n';
    };
    line("%s", "CURRENT STATUS of KR VX Dir-Serv VERSION:");
    line("%s", version);
    line("%s", "==============");
    line("USER CONNECTIONS: %i", int(ncon));
    line("ZONES POSTED: %i", int(nzone));
    line("LOCKS: %i", int(nnamelock));
    line("POINT OF EXECUTION: %.100s", req);
    line("PACKET REQUEST BYTES: %i, %i", int(pack[0]), int(pack[1]));
    line("LAST IP to send packet: %s", dotted(ipx.sin.sin_addr.s_addr));
    line("LAST PORT: %i", int(ntohs(ipx.sin.sin_port)));
    line("UP TIME: %.2f seconds.", double(uptime_ms()) / 1000);
    line("UP TIME: %.2f minutes.", double(uptime_ms()) / 1000 / 60);
    line("UP TIME: %.2f hours.", double(uptime_ms()) / 1000 / 60 / 60);
    line("UP TIME: %.2f days.", double(uptime_ms()) / 1000 / 60 / 60 / 24);
    if (pwrite(f, b, size_t(n), 0) == n && ftruncate(f, n) == 0) {}
    close(f);
}

// SIGUSR1: open the trace log and the console log again under their names,
// so a log renamed away by logrotate is followed by a new one. A log that
// cannot be opened keeps the old descriptor, and the console says why.
void reopen_logs() {
    if (prologfile < 0 && qellogf < 0) {
        addtext("No log files to reopen (letter l is off).");
        return;
    }
    bool ok = true;
    if (prologfile >= 0) {
        int f = open("prolog.txt", O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_CLOEXEC, 0666);
        if (f >= 0) {
            close(prologfile);
            prologfile = f;
        } else {
            snprintf(buff, sizeof buff, "prolog.txt not reopened: %.80s", strerror(errno));
            addtext(buff);
            ok = false;
        }
    }
    if (qellogf >= 0 && !qellog_reopen()) {
        snprintf(buff, sizeof buff, "qellog.txt not reopened: %.80s", strerror(errno));
        addtext(buff);
        ok = false;
    }
    if (ok) addtext("Log files reopened.");
}

void trace_reset() {
    if (prologfile >= 0) close(prologfile);
    prologfile = -1;
}
