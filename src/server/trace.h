// The trace log prolog.txt and the status snapshot status.txt.
#pragma once

extern int prologfile;

void startlog();
void prolog2(const char *s);
void wr(int f, const char *s);
void savestatus(const char *req);
// SIGUSR1: reopen the open logs under their names and say so on the console.
void reopen_logs();

// Tests: close the trace log.
void trace_reset();
