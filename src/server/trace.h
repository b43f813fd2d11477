// The trace log prolog.txt and the status snapshot status.txt.
#pragma once

extern int prologfile;

void startlog();
// Both return at once while the trace log is closed, without a call.
void prolog_line(const char *s);
void status_write(const char *req);
inline void prolog2(const char *s) {
    if (prologfile >= 0) prolog_line(s);
}
void wr(int f, const char *s);
inline void savestatus(const char *req) {
    if (prologfile >= 0) status_write(req);
}
// SIGUSR1: reopen the open logs under their names and say so on the console.
void reopen_logs();

// Tests: close the trace log.
void trace_reset();
