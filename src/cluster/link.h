// One asynchronous Redis connection driven by the loop: hiredis says which
// of read and write it wants, the loop watches the descriptor, and the
// readiness comes back as WM_REDIS with the descriptor in w.
#pragma once
#include <cstdint>

struct redisAsyncContext;

struct link_ {
    redisAsyncContext *ac = nullptr; // none once hiredis has let it go
    int fd = -1;
    bool reading = false;
    bool writing = false;
};

// Hand ac's events to the loop; link_ready then passes them back.
void link_attach(link_ &k, redisAsyncContext *ac);
// The loop says k's descriptor is ready: l is FD_WRITE or a read.
void link_ready(link_ &k, uint32_t l);
// Close the connection now; every waiting command's callback is called with
// no reply first. Never from inside a hiredis callback.
void link_close(link_ &k);
