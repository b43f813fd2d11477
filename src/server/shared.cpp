// The tables as the shared registry changes them.
#include "server/shared.h"

#include <algorithm>
#include <cstdint>

#include "server/index.h"
#include "server/server.h"
#include "server/stats.h"

bool zone_private(const zone_ &z) { return is_test_zone(z); }

bool zone_put(const zone_ &rec) {
    int i = zone_by_name.find(std::string_view(rec.name));
    if (i >= 0) {
        zone_ &z = zone[size_t(i)];
        if (zone_private(z)) return false;
        // The name is the key: it stays as it is filed.
        z.ver = rec.ver;
        z.desc = rec.desc;
        z.password = rec.password;
        z.qels = rec.qels;
        z.port = rec.port;
        z.ip = rec.ip;
        z.live = rec.live;
        z.rev = rec.rev;
        z.unsent = false;
        z.sent = rec.sent;
        ++zones_changed;
        return true;
    }
    if (size_t(nzone) >= zone.size()) return false;
    zone[size_t(nzone)] = rec;
    zone[size_t(nzone)].unsent = false;
    zone_by_name.add(rec.name, nzone);
    ++nzone;
    ++zones_changed;
    return true;
}

bool zone_take(std::string_view name) {
    int i = zone_by_name.find(name);
    if (i < 0 || zone_private(zone[size_t(i)])) return false;
    kill_zone(zone[size_t(i)]);
    return true;
}

bool lock_put(const namelock_ &rec) {
    int i = lock_by_name.find(std::string_view(rec.name));
    if (i >= 0) {
        namelock[size_t(i)].password = rec.password;
        namelock[size_t(i)].rev = rec.rev;
        namelock[size_t(i)].unsent = false;
        return true;
    }
    // The table's spare slot holds the registry's lock while this server's
    // own is being overruled; the count stays within what locks.dat counts
    // (a signed 16-bit number), compared wide: at the largest limit the
    // table's size does not fit 16 bits.
    if (int(nnamelock) >= std::min(int(namelock.size()), int(INT16_MAX))) return false;
    namelock[size_t(nnamelock)] = rec;
    namelock[size_t(nnamelock)].unsent = false;
    lock_by_name.add(rec.name, nnamelock);
    ++nnamelock;
    return true;
}

bool lock_take(std::string_view name) {
    int i = lock_by_name.find(name);
    if (i < 0) return false;
    del_namelock(i);
    return true;
}
