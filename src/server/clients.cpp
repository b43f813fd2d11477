// Client connections on the client port: one per host address, ten seconds
// of life per datagram.
//   echo:       xx 01 a b c d            -> xx 02 a b c d
//   list:       xx 03 . . . . . p p p p  -> xx 04 (bytes 2-9 as sent), then chunks
//   ack:        xx 04 n n                -> next chunk
//   disconnect: xx 07
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <unistd.h>
#include <utility>

#include "server/index.h"
#include "server/limits.h"
#include "server/public.h"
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

// A public server's hosts heard once and transfers whose host sent only
// its list request, oldest first, as (address, serial of the connection).
// An entry that no longer fits its connection is passed over.
using once_queue = std::deque<std::pair<uint32_t, uint64_t>>;
once_queue once_hosts, once_xfers;
uint64_t serial = 0;

// The connection an entry names, when it still has heard one datagram and
// has (or has no) transfer as asked; else -1.
int once_slot(const std::pair<uint32_t, uint64_t> &e, bool transfer) {
    int i = con_by_ip.find(e.first);
    if (i < 0) return -1;
    const con_ &c = con[size_t(i)];
    if (c.since != e.second || c.heard != 1 || (c.f.get() >= 0) != transfer) return -1;
    return i;
}

// The oldest entry that still fits, taken from the queue when take(i)
// says so; entries that no longer fit go. -1 when none does or take says no.
template <class F> int take_once(once_queue &q, bool transfer, int except, F take) {
    while (!q.empty()) {
        int i = once_slot(q.front(), transfer);
        if (i < 0 || i == except) {
            q.pop_front();
            continue;
        }
        if (!take(i)) return -1;
        q.pop_front();
        return i;
    }
    return -1;
}

// Entries of hosts gone or heard again go, so the queue stays within a few
// times the table however many hosts come and go.
void trim(once_queue &q, bool transfer) {
    if (q.size() <= 2 * con.size() + 64) return;
    once_queue kept;
    for (auto &e : q)
        if (once_slot(e, transfer) >= 0) kept.push_back(e);
    q.swap(kept);
}

} // namespace

bool transfer_room(int thecur) {
    if (!pub.max_transfers || ntransfers < pub.max_transfers) return true;
    // The oldest transfer nobody acknowledged gives way; its host, heard
    // once and now without a transfer, may give its slot away too. To a
    // host heard once itself only when it is two seconds old (at least one):
    // a flood of one-off requests then makes at most the bound of files a
    // second, and a real client has a second to acknowledge. A host heard
    // twice (a client asking again) need not wait.
    const bool proven = con[size_t(thecur)].heard >= 2;
    const time_t t = now();
    int i = take_once(once_xfers, true, thecur, [&](int j) { return proven || t - con[size_t(j)].xfer_at >= 2; });
    if (i < 0) {
        ++stats.transfers_refused;
        return false;
    }
    ++stats.transfers_abandoned;
    free_con(i);
    if (pub.evict_once) {
        once_hosts.push_back({con[size_t(i)].ip.sin.sin_addr.s_addr, con[size_t(i)].since});
        trim(once_hosts, false);
    }
    return true;
}

// A public server noted a transfer whose host has sent one datagram.
void transfer_started(int thecur) {
    con_ &c = con[size_t(thecur)];
    c.xfer_at = now();
    if (!pub.max_transfers || c.heard != 1) return;
    once_xfers.push_back({c.ip.sin.sin_addr.s_addr, c.since});
    trim(once_xfers, true);
}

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
    // A public server ignores a datagram shorter than what its type reads.
    if (pub.drop_short && r < client_min_len(pack[1])) {
        ++stats.short_ignored;
        prolog2("END recvreq() (exit too short)");
        return;
    }
    int cur = find_ip(ipx);
    if (cur < 0) {
        // A public server's full table gives the slot of the least recently
        // heard host that sent one datagram only and holds no transfer: a
        // forged source rarely sends twice.
        if (ncon > maxcon && pub.evict_once) {
            int old = take_once(once_hosts, false, -1, [](int) { return true; });
            if (old >= 0) {
                ++stats.hosts_evicted;
                kill_con(old);
            }
        }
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
    con_ &c = con[size_t(cur)];
    if (c.heard < 2) ++c.heard;
    // A public server answers at the port of the host's latest datagram: a
    // player whose NAT moved keeps its transfer.
    if (pub.latest_port) c.ip.sin.sin_port = ipx.sin.sin_port;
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
    c.img.reset();
    c.file.clear();
    c.ip = a;
    c.heard = 0;
    c.since = ++serial;
    c.sent = 0;
    con_by_ip.add(a.sin.sin_addr.s_addr, ncon);
    if (pub.evict_once) {
        once_hosts.push_back({a.sin.sin_addr.s_addr, c.since});
        trim(once_hosts, false);
    }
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
    c.img.reset();
    --ntransfers;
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
    public_summary();
    prolog2("END killto_users()");
}

void kill_timeouts() {
    prolog2("kill_timeouts()");
    killto_zones();
    killto_users();
    prolog2("END kill_timeouts()");
}
