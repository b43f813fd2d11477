// hiredis's event hooks on the loop's watches.
#include "cluster/link.h"

#include <hiredis/async.h>

#include "cluster/cluster.h"
#include "shell/win.h"

namespace {

link_ &of(void *data) { return *static_cast<link_ *>(data); }

void add_read(void *d) {
    link_ &k = of(d);
    k.reading = true;
    if (k.fd >= 0) sock_rearm_read(k.fd);
}
void del_read(void *d) { of(d).reading = false; }
void add_write(void *d) {
    link_ &k = of(d);
    k.writing = true;
    if (k.fd >= 0) sock_want_write(k.fd);
}
void del_write(void *d) { of(d).writing = false; }
// hiredis is done with the context: it is freed right after this.
void cleanup(void *d) {
    link_ &k = of(d);
    if (k.fd >= 0) unwatch_fd(k.fd);
    k = link_{};
}

} // namespace

void link_attach(link_ &k, redisAsyncContext *ac) {
    k.ac = ac;
    k.fd = ac->c.fd;
    k.reading = k.writing = false;
    watch_fd(k.fd, WM_REDIS);
    ac->ev.data = &k;
    ac->ev.addRead = add_read;
    ac->ev.delRead = del_read;
    ac->ev.addWrite = add_write;
    ac->ev.delWrite = del_write;
    ac->ev.cleanup = cleanup;
}

void link_ready(link_ &k, uint32_t l) {
    if (!k.ac) return;
    if (l & FD_WRITE) {
        if (k.writing) redisAsyncHandleWrite(k.ac);
        // hiredis asks for write readiness once and expects to keep it
        // until it says otherwise; the loop's is for one notification.
        if (k.ac && k.writing) sock_want_write(k.fd);
        return;
    }
    // A read nobody wants (a hang-up while connecting) is left posted until
    // hiredis asks to read, so it is not reported over and over.
    if (!k.reading) return;
    sock_rearm_read(k.fd);
    redisAsyncHandleRead(k.ac);
}

void link_close(link_ &k) {
    if (k.ac) redisAsyncFree(k.ac);
    k = link_{};
}
