// The zone registry and the zone port: handshakes, posts, expiry and drop.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "server/abuse.h"
#include "server/hooks.h"
#include "server/index.h"
#include "server/public.h"
#include "server/server.h"
#include "server/stats.h"
#include "server/trace.h"
#include "shell/clock.h"
#include "shell/console.h"
#include "shell/net.h"

namespace {

// Text fields of a post.
char *post_text(size_t at) { return reinterpret_cast<char *>(&pack[at]); }

constexpr size_t at_name = 14, at_password = 46, at_desc = 94;

// A post refused by the per-address zone cap, told as a lock refusal is.
void cap_denied(const char *n) {
    addtext("ZONE DENIED:");
    addtext(n);
    prolog2("END new_zone() (exit denied by zone cap)");
}

// The zone a post would make, for the shared registry; pack is left as it is.
zone_ post_record() {
    zone_ z;
    uint32_t a = ipx.sin.sin_addr.s_addr;
    z.ip = a == evilip ? myip : a;
    z.port = get16(pack, 4);
    z.qels = int16_t(get16(pack, 6));
    z.ver = int32_t(get32(pack, 10));
    z.name = post_text(at_name);
    z.password = std::string(post_text(at_password)).substr(0, 400);
    size_t i = 0;
    while (i < 400 && pack[at_desc + i] != 0) ++i;
    z.desc = i == 0 ? std::string(nodesc) : std::string(post_text(at_desc), i);
    z.live = now() + 185;
    return z;
}

} // namespace

// One zone-port datagram.
//   handshake: 0A 0B 0C 0D           -> 01 00 0A 0B 0C 0D
//   post:      94 to 512 bytes, see new_zone
void recv_zone(int w) {
    prolog2("recv_zone(SOCKET w)");
    net_err e;
    int r = io->recv(w, pack.data(), 512, ipx, e);
    savestatus("ZONE PACKET RECIEVED");
    // A datagram over 512 bytes is a failed receive here.
    if (r < 0) {
        if (e == NET_MSGSIZE) {
            ++stats.received[SP_ZONE][SK_OTHER];
            stats.bytes_received[SP_ZONE] += 512;
        }
        return;
    }
    ++stats.received[SP_ZONE][r >= 94 ? SK_POST : SK_HANDSHAKE];
    stats.bytes_received[SP_ZONE] += uint64_t(r);
    // Bytes the datagram did not supply read as zero, never as an earlier
    // peer's; this also terminates the datagram at its length.
    memset(pack.data() + r, 0, size_t(513 - r));
    if (r >= 94) {
        new_zone();
        prolog2("END recv_zone(SOCKET w) (exit zone entry)");
        return;
    }
    // A public server ignores a handshake shorter than the four bytes its
    // reply carries back.
    if (pub.drop_short && r < handshake_min_len) {
        ++stats.short_ignored;
        prolog2("END recv_zone(SOCKET w) (exit too short)");
        return;
    }
    // The reply is built in place: bytes 2-3 move first, so nothing is lost.
    memmove(&pack[4], &pack[2], 2);
    memmove(&pack[2], &pack[0], 2);
    pack[0] = 1;
    pack[1] = 0;
    io->send(w, pack.data(), 6, ipx);
    stat_sent(SP_ZONE, 6);
    prolog2("END recv_zone(SOCKET w) (exit connection)");
}

// A zone post: port at 4, players at 6, version at 10, then the name at 14,
// the password at 46 and the description at 94, each up to its zero byte.
void new_zone() {
    prolog2("new_zone()");
    const char *n = post_text(at_name);
    const char *pw = post_text(at_password);
    if (strlen(n) > 120) {
        // The sender is taken before the box: nested handlers may change ipx.
        ++stats.refused[SR_NAME_TOO_LONG];
        char from[64];
        snprintf(from, sizeof from, "SECURITY ERROR sent from IP: %s", dotted(ipx.sin.sin_addr.s_addr));
        okbox("SECURITY WARNING!! The Zone name is too long\r\nThis would have crashed PROGRAM! A normal zone would "
              "not send this error.\r\nMOST LIKELY CAUSE: Hacker. Zone name:",
              n);
        okbox(from);
        return;
    }
    // With a shared registry every decision goes there too, which decides
    // it once for all servers; the post's password is cleared below.
    std::string whole_pw;
    bool sharing = hooks.registry_on();
    if (sharing) whole_pw = pw;
    // A refused post goes as it came (the shared buffer still holds it).
    auto refused = [&] {
        if (sharing) hooks.post_decided(false, post_record(), whole_pw);
    };
    zone_ *z = find_zone(n);
    bool created = false;
    if (z) {
        if (z->password != pw) {
            ++stats.refused[SR_CONFLICT];
            addtext("ZONE CONFLICT:");
            addtext(n);
            prolog2("END new_zone() (exit conflict)");
            refused();
            return;
        }
        // A refresh that would move the zone to a full address.
        if (zone_cap_refuses(z)) {
            cap_denied(n);
            refused();
            return;
        }
    } else {
        if (nzone > maxzone) {
            ++stats.refused[SR_TABLE_FULL];
            addtext("TOO MANY ZONES POSTED!!!");
            prolog2("END new_zone() (exit TOO many zones posted)");
            refused();
            return;
        }
        if (zone_cap_refuses(nullptr)) {
            cap_denied(n);
            refused();
            return;
        }
        if (islocked(n)) {
            addtext("ZONE DENIED:");
            addtext(n);
            prolog2("END new_zone() (exit denied from lock)");
            refused();
            return;
        }
        z = &zone[nzone];
        created = true;
    }
    copy_zone(*z);
    if (created) {
        addtext("ZONE POSTED:");
        addtext(z->name.c_str());
        zone_by_name.add(z->name, nzone);
        ++nzone;
    } else {
        addtext("ZONE UPDATED:");
        addtext(z->name.c_str());
    }
    if (sharing) hooks.post_decided(true, *z, whole_pw);
    prolog2("END new_zone()");
}

// Fill z from the post in pack and its sender in ipx.
void copy_zone(zone_ &z) {
    prolog2("{");
    ++zones_changed;
    uint32_t a = ipx.sin.sin_addr.s_addr;
    // A zone server on this machine is listed under the advertised address.
    z.ip = a == evilip ? myip : a;
    z.port = get16(pack, 4);
    z.qels = int16_t(get16(pack, 6));
    z.ver = int32_t(get32(pack, 10));
    z.name = makenew(post_text(at_name));
    z.password = makenew(post_text(at_password));
    prolog2("IN");
    size_t i = 0;
    while (i < 400 && pack[at_desc + i] != 0) ++i;
    pack[at_desc + i] = 0;
    if (i == 0) {
        z.desc = nodesc;
    } else {
        prolog2("WAY IN");
        prolog2("WAY OUT");
        z.desc.assign(post_text(at_desc), i);
    }
    prolog2("OUT");
    z.live = now() + 185;
    // The password does not stay in the shared buffer.
    memset(&pack[at_password], 0, 32);
    prolog2("}");
}

zone_ *find_zone(const char *s) {
    prolog2("find_zone(char *s)");
    int i = zone_by_name.find(std::string_view(s));
    if (i >= 0) {
        prolog2("END find_zone(char *s) (exit found zone)");
        return &zone[size_t(i)];
    }
    prolog2("END find_zone(char *s) (exit not found)");
    return nullptr;
}

// Remove z: the last zone moves into its slot.
void kill_zone(zone_ &z) {
    prolog2("kill_zone(zone_ *z)");
    ++zones_changed;
    int32_t i = int32_t(&z - zone.data());
    zone_by_name.drop(std::string_view(z.name), i);
    --nzone;
    if (&z != &zone[nzone]) {
        zone_by_name.moved(std::string_view(zone[nzone].name), nzone, i);
        z = std::move(zone[nzone]);
    }
    zone[nzone] = zone_{};
    prolog2("END kill_zone(zone_ *z)");
}

// Remove every zone whose time has passed. The zone moved into a freed slot
// is looked at only by the next sweep.
void killto_zones() {
    prolog2("killto_zones()");
    time_t t = now();
    for (int i = 0; i < nzone; ++i) {
        if (zone[i].live < t) {
            addtext("Zone Removed:");
            addtext(zone[i].name.c_str());
            hooks.zone_gone(zone[i], false);
            kill_zone(zone[i]);
        }
    }
    prolog2("END killto_zones()");
}

// The operator's "drop": the name must match exactly, spaces included.
void drop_zone(const char *s) {
    prolog2("drop_zone(char *s)");
    if (zone_ *z = find_zone(s)) {
        hooks.zone_gone(*z, true);
        kill_zone(*z);
        addtext("ZONE DROPPED:");
    } else {
        addtext("ZONE NOT FOUND:");
    }
    addtext(s);
    prolog2("END drop_zone(char *s)");
}
