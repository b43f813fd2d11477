// Client connections on the client port: one per host address, ten seconds
// of life per datagram.
//   echo:       xx 01 a b c d            -> xx 02 a b c d
//   list:       xx 03 . . . . . p p p p  -> xx 04 (bytes 2-9 as sent), then chunks
//   ack:        xx 04 n n                -> next chunk
//   disconnect: xx 07
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "server/index.h"
#include "server/limits.h"
#include "server/server.h"
#include "server/stats.h"
#include "server/trace.h"
#include "shell/clock.h"
#include "shell/console.h"
#include "shell/net.h"

namespace {

// The kind of a client datagram by its type byte.
stat_kind client_kind(uint8_t type) {
    switch (type) {
    case 1: return SK_ECHO;
    case 3: return SK_LIST;
    case 4: return SK_ACK;
    case 7: return SK_DISCONNECT;
    default: return SK_OTHER;
    }
}

} // namespace

void recvreq() {
    prolog2("recvreq()");
    net_err e;
    int r = io->recv(sock.s, pack.data(), 512, ipx, e);
    // An oversized datagram is cut to its first 512 bytes and handled.
    if (r < 0 && e == NET_MSGSIZE) r = 512;
    // Bytes the datagram did not supply read as zero, never as an earlier peer's.
    if (r >= 0) memset(pack.data() + r, 0, size_t(512 - r));
    savestatus("USER PACKET RECIEVED");
    if (r < 0) return;
    stats.bytes_received[SP_CLIENT] += uint64_t(r);
    ++stats.received[SP_CLIENT][r < 2 ? SK_OTHER : client_kind(pack[1])];
    if (r == 0) return;
    int cur = find_ip(ipx);
    if (cur < 0) {
        if (ncon > maxcon) {
            ++stats.hosts_refused;
            if (hosts_quiet()) {
                // A large table counts its refusals into the summary line.
                hosts_note(0, 0, 1);
                hosts_summary();
                prolog2("END recvreq() (exit too many users)");
                return;
            }
            addtext("USERS Overloaded! Too many users!");
            // About one overload in thirty, the same ones after every start:
            // the generator is never seeded.
            int draw = (rand() & 0x7fff) * 30 / 32768;
            if (draw == 20)
                okbox("USERS Overloaded! Too many users!",
                      "Raise the limit or add a directory server; tell the Voidmere operators.");
            prolog2("END recvreq() (exit too many users)");
            return;
        }
        cur = new_ip(ipx);
    }
    gotfrom(cur);
    prolog2("END recvreq() (exit user online)");
}

// A host is known by its IPv4 address alone, whatever its port.
int find_ip(const ip_ &q) {
    prolog2("find_ip(ip_ &q)");
    int i = con_by_ip.find(q.sin.sin_addr.s_addr);
    if (i >= 0) {
        prolog2("END find_ip(ip_ &q) (exit found ip)");
        return i;
    }
    prolog2("END find_ip(ip_ &q) (exit ip not found)");
    return -1;
}

int new_ip(const ip_ &a) {
    prolog2("new_ip(ip_ &a)");
    con_ &c = con[ncon];
    c.f.reset();
    c.file.clear();
    c.ip = a;
    con_by_ip.add(a.sin.sin_addr.s_addr, ncon);
    ++ncon;
    tellcon();
    if (hosts_quiet()) {
        hosts_note(1, 0, 0);
        hosts_summary();
    }
    prolog2("END new_ip(ip_ &a)");
    return ncon - 1;
}

void tellcon() {
    prolog2("tellcon()");
    // A large table says its count in the summary line instead.
    if (!hosts_quiet()) {
        char b[64];
        snprintf(b, sizeof b, "%i Connections established.", int(ncon));
        addtext(b);
    }
    prolog2("END tellcon()");
}

// One datagram of a known connection; every reply goes to the address and
// port the connection was made from.
void gotfrom(int thecur) {
    prolog2("gotfrom(int thecur)");
    con_ &c = con[thecur];
    switch (pack[1]) {
    case 1:
        pack[1] = 2;
        io->send(sock.s, pack.data(), 6, c.ip);
        stat_sent(SP_CLIENT, 6);
        break;
    case 3:
        players = int32_t(get32(pack, 7));
        pack[1] = 4;
        // The list reply goes out before any zone-list file exists.
        io->send(sock.s, pack.data(), 10, c.ip);
        stat_sent(SP_CLIENT, 10);
        send_zones(thecur);
        break;
    case 4: {
        int n = int16_t(get16(pack, 2));
        if (c.f.get() >= 0 && n >= 0 && n <= c.len / 480) c.packs[size_t(n)] = 1;
        if (find_miss(c) == -1) {
            if (c.f.get() >= 0) ++stats.transfers_completed;
            free_con(thecur);
        } else {
            send_1(thecur);
        }
        break;
    }
    case 7:
        kill_con(thecur);
        prolog2("END gotfrom(int thecur) (exit disconnected)");
        return;
    default:
        break;
    }
    letlive(thecur);
    prolog2("END gotfrom(int thecur) (exit request)");
}

void letlive(int cur) {
    prolog2("letlive(int cur)");
    con[cur].live = now() + 10;
    prolog2("END letlive(int cur)");
}

// End the connection's transfer: flags, file and its name go; the
// connection stays.
void free_con(int thecur) {
    prolog2("free_con(int thecur)");
    con_ &c = con[thecur];
    if (c.f.get() < 0) {
        prolog2("END free_con(int thecur) (exit zone file not opened)");
        return;
    }
    c.packs.reset();
    c.f.reset();
    unlink(c.file.c_str());
    c.file.clear();
    zonefile_free(c);
    prolog2("END free_con(int thecur) (exit closed the file and deleted)");
}

// Remove a connection; the last one moves into its slot.
void kill_con(int ded) {
    prolog2("kill_con(int ded)");
    if (ded < 0 || ded >= ncon) {
        prolog2("END kill_con(int ded) (exit KILLCON OUT of bounds)");
        return;
    }
    // A connection that goes with its list half sent leaves the transfer unfinished.
    if (con[size_t(ded)].f.get() >= 0) ++stats.transfers_abandoned;
    free_con(ded);
    con_by_ip.drop(con[size_t(ded)].ip.sin.sin_addr.s_addr, ded);
    --ncon;
    if (ded != ncon) {
        con_by_ip.moved(con[size_t(ncon)].ip.sin.sin_addr.s_addr, ncon, ded);
        con[size_t(ded)] = std::move(con[size_t(ncon)]);
    }
    con[size_t(ncon)] = con_{};
    tellcon();
    prolog2("END kill_con(int ded)");
}

// Remove silent connections. The one moved into a freed slot is looked at
// only by the next sweep.
void killto_users() {
    prolog2("killto_users()");
    time_t t = now();
    for (int i = 0; i < ncon; ++i) {
        if (con[i].live < t) {
            if (hosts_quiet())
                hosts_note(0, 1, 0);
            else
                addtext("USER Timed out.");
            kill_con(i);
        }
    }
    if (hosts_quiet()) hosts_summary();
    prolog2("END killto_users()");
}

void kill_timeouts() {
    prolog2("kill_timeouts()");
    killto_zones();
    killto_users();
    prolog2("END kill_timeouts()");
}
