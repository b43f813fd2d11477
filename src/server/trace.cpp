// Diagnostics kept with process logging on: the trace log prolog.txt and the
// status snapshot status.txt.
#include "server/trace.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include "server/tables.h"
#include "shell/clock.h"
#include "shell/net.h"

int prologfile = -1;

// Open prolog.txt, emptied, and write its header.
void startlog() {
    prologfile = open("prolog.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    prolog2("PROCESS LOGGING STARTED");
    prolog2("=======================");
    prolog2("");
}

// One trace line, two unbuffered writes.
void prolog2(const char *s) {
    if (prologfile < 0) return;
    wr(prologfile, s);
}

void wr(int f, const char *s) {
    if (write(f, s, strlen(s)) < 0) return;
    if (write(f, "\r\n", 2) < 0) return;
}

// Rewrite status.txt: fourteen lines, only while the trace log is open.
void savestatus(const char *req) {
    if (prologfile < 0) return;
    int f = open("status.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (f < 0) return;
    char b[128];
    wr(f, "CURRENT STATUS of KR VX Dir-Serv VERSION:");
    wr(f, version);
    wr(f, "==============");
    snprintf(b, sizeof b, "USER CONNECTIONS: %i", int(ncon));
    wr(f, b);
    snprintf(b, sizeof b, "ZONES POSTED: %i", int(nzone));
    wr(f, b);
    snprintf(b, sizeof b, "LOCKS: %i", int(nnamelock));
    wr(f, b);
    snprintf(b, sizeof b, "POINT OF EXECUTION: %s", req);
    wr(f, b);
    snprintf(b, sizeof b, "PACKET REQUEST BYTES: %i, %i", int(pack[0]), int(pack[1]));
    wr(f, b);
    snprintf(b, sizeof b, "LAST IP to send packet: %s", dotted(ipx.sin.sin_addr.s_addr));
    wr(f, b);
    snprintf(b, sizeof b, "LAST PORT: %i", int(ntohs(ipx.sin.sin_port)));
    wr(f, b);
    snprintf(b, sizeof b, "UP TIME: %.2f seconds.", double(uptime_ms()) / 1000);
    wr(f, b);
    snprintf(b, sizeof b, "UP TIME: %.2f minutes.", double(uptime_ms()) / 1000 / 60);
    wr(f, b);
    snprintf(b, sizeof b, "UP TIME: %.2f hours.", double(uptime_ms()) / 1000 / 60 / 60);
    wr(f, b);
    snprintf(b, sizeof b, "UP TIME: %.2f days.", double(uptime_ms()) / 1000 / 60 / 60 / 24);
    wr(f, b);
    close(f);
}

void trace_reset() {
    if (prologfile >= 0) close(prologfile);
    prologfile = -1;
}
