// The sync (see sync.h), and the removals made out of step that it carries.
#include "cluster/sync.h"

#include <cstdio>
#include <hiredis/hiredis.h>
#include <memory>
#include <string_view>
#include <unordered_set>

#include "cluster/apply.h"
#include "cluster/connect.h"
#include "cluster/records.h"
#include "cluster/send.h"
#include "server/abuse.h"
#include "server/index.h"
#include "server/server.h"
#include "server/shared.h"

namespace reg {

// Removals made out of step, for the next sync.
static std::vector<gone_> gone;
// Names marked unsent when the sync in flight was sent.
static std::vector<std::string> sync_zones, sync_locks;

static std::string rules_text() {
    char b[48];
    snprintf(b, sizeof b, "p=%d maxlocks=%d ", privatemode ? 1 : 0, int(maxlock));
    return std::string(b) + abuse_rules_text();
}

// One removal per name is enough: the latest base, and "whatever" if any was.
void gone_add(char kind, const std::string &name, int64_t base, bool whatever) {
    for (auto &g : gone)
        if (g.kind == kind && g.name == name) {
            if (base > g.base) g.base = base;
            g.whatever = g.whatever || whatever;
            return;
        }
    gone.push_back({kind, name, base, whatever});
}

// A name removed and then set again here while out of step: the removal
// is overtaken. Returns the base the removal had, or -1.
int64_t gone_take(char kind, const std::string &name) {
    for (size_t i = 0; i < gone.size(); ++i)
        if (gone[i].kind == kind && gone[i].name == name) {
            int64_t b = gone[i].base;
            gone.erase(gone.begin() + long(i));
            return b;
        }
    return -1;
}

// The sync's arguments: our floor and rules, then what we removed, locked
// and hold, each with the number it was based on.
std::vector<std::string> sync_args(const char *op) {
    ++conn_seq;
    auto a = script_call(op);
    a.push_back(std::to_string(top_rev));
    a.push_back(epoch);
    a.push_back(rules_text());
    a.push_back(privatemode ? "1" : "0");
    a.push_back(std::to_string(abuse_cap()));
    a.push_back(std::to_string(int(maxlock)));
    int nz = 0;
    for (int i = 0; i < nzone; ++i)
        if (!zone_private(zone[size_t(i)])) ++nz;
    a.push_back(std::to_string(nz));
    a.push_back(std::to_string(int(nnamelock)));
    a.push_back(std::to_string(gone.size()));
    for (auto &g : gone) {
        a.push_back(std::string(1, g.kind));
        a.push_back(g.name);
        a.push_back(std::to_string(g.base));
        a.push_back(g.whatever ? "1" : "0");
    }
    sync_zones.clear();
    sync_locks.clear();
    for (int i = 0; i < nnamelock; ++i) {
        namelock_ &l = namelock[size_t(i)];
        a.push_back(l.name);
        a.push_back(std::to_string(l.rev));
        a.push_back(l.unsent ? "1" : "0");
        a.push_back(l.password);
        if (l.unsent) sync_locks.push_back(l.name);
        l.unsent = false;
    }
    for (int i = 0; i < nzone; ++i) {
        zone_ &z = zone[size_t(i)];
        if (zone_private(z)) continue;
        a.push_back(z.name);
        a.push_back(std::to_string(z.rev));
        a.push_back(z.unsent ? "1" : "0");
        a.push_back(zone_rec(z));
        a.push_back(cap_exempt(z.ip) ? "1" : "0");
        if (z.unsent) sync_zones.push_back(z.name);
        z.unsent = false;
    }
    return a;
}

// The sync did not come back: what it carried is ours to send again.
void sync_lost(std::vector<gone_> carried) {
    for (auto &n : sync_zones)
        if (zone_ *z = shared_zone(n)) z->unsent = true;
    for (auto &n : sync_locks)
        if (namelock_ *l = shared_lock(n)) l->unsent = true;
    sync_zones.clear();
    sync_locks.clear();
    auto later = std::move(gone);
    gone = std::move(carried);
    for (auto &g : later) gone_add(g.kind, g.name, g.base, g.whatever);
}

void send_sync() {
    // The turn's changes go first, on the connection they were made for.
    flush_changes();
    auto q = std::make_unique<req_>();
    q->kind = req_::R_SYNC;
    auto a = sync_args("sync");
    sync_carried = std::move(gone);
    gone.clear();
    resync = false;
    send(std::move(q), a);
}

// {ok, rev, zones, locks, overruled, mode, epoch} or {settings, theirs}.
// False when the server must not join.
bool take_sync(const redisReply *r, bool said) {
    if (!r || r->type != REDIS_REPLY_ARRAY || r->elements < 2) {
        fall_back(r && r->type == REDIS_REPLY_ERROR ? std::string(r->str, r->len) : "an unreadable answer to the sync");
        return false;
    }
    if (str(r->element[0]) == "settings") {
        std::string s = "REGISTRY: not joining cluster ";
        s.append(where.cluster).append(": its settings (").append(str(r->element[1]));
        s.append(") differ from ours (").append(rules_text()).append("); running alone.");
        say(s);
        return false;
    }
    if (str(r->element[0]) == "stale") {
        fall_back("another connection of ours took over");
        return false;
    }
    if (r->elements < 7 || str(r->element[0]) != "ok") {
        fall_back("an unreadable answer to the sync");
        return false;
    }
    int64_t rev = num(r->element[1]);
    seen(rev);
    snap_rev = rev;
    aside.clear();
    // Rebuilt: the registry's numbers are of a new history, ours of the old.
    bool force = str(r->element[5]) != "step";
    epoch = str(r->element[6]);
    const redisReply *zs = r->element[2], *ls = r->element[3], *ov = r->element[4];
    // Ours that the registry lacks go first (unless they changed here
    // after the sync left), so that a table filled while alone has room
    // for the registry's.
    std::unordered_set<std::string_view> names;
    for (size_t i = 0; zs->type == REDIS_REPLY_ARRAY && i + 1 < zs->elements; i += 2) names.insert(str(zs->element[i]));
    for (int i = 0; i < nzone;) {
        zone_ &z = zone[size_t(i)];
        if (!zone_private(z) && !z.unsent && (z.rev <= rev || force) && !names.count(z.name)) {
            kill_zone(z);
            continue;
        }
        ++i;
    }
    bool full = false;
    for (size_t i = 0; zs->type == REDIS_REPLY_ARRAY && i + 1 < zs->elements; i += 2) {
        std::string_view n = str(zs->element[i]);
        if (!apply_zone(n, str(zs->element[i + 1]), force) && zone_by_name.find(n) < 0 && nzone >= int16_t(zone.size()))
            full = true;
    }
    names.clear();
    bool locks_changed = false;
    for (size_t i = 0; ls->type == REDIS_REPLY_ARRAY && i + 1 < ls->elements; i += 2) names.insert(str(ls->element[i]));
    for (int i = 0; i < nnamelock;) {
        namelock_ &l = namelock[size_t(i)];
        if (!l.unsent && (l.rev <= rev || force) && !names.count(l.name)) {
            del_namelock(i);
            locks_changed = true;
            continue;
        }
        ++i;
    }
    for (size_t i = 0; ls->type == REDIS_REPLY_ARRAY && i + 1 < ls->elements; i += 2) {
        std::string_view n = str(ls->element[i]);
        bool took = apply_lock(n, str(ls->element[i + 1]), force);
        locks_changed |= took;
        if (!took && !shared_lock(n) && lock_table_full()) full = true;
    }
    // What did not fit now comes with a later sync, when there is room.
    if (full) resync = true;
    for (size_t i = 0; ov->type == REDIS_REPLY_ARRAY && i + 2 < ov->elements; i += 3) {
        if (str(ov->element[i]).empty()) continue;
        std::string why = "refused (";
        why.append(str(ov->element[i + 2])).append(")");
        overruled(str(ov->element[i])[0], str(ov->element[i + 1]), why);
    }
    sync_zones.clear();
    sync_locks.clear();
    sync_carried.clear();
    if (locks_changed) save_locks();
    if (said) {
        int nz = 0;
        for (int i = 0; i < nzone; ++i)
            if (!zone_private(zone[size_t(i)])) ++nz;
        char counts[64];
        snprintf(counts, sizeof counts, ": %d zones, %d locks.", nz, int(nnamelock));
        std::string s = "REGISTRY: ";
        if (!joined)
            s.append("joined cluster ").append(where.cluster).append(" at ");
        else
            s.append("back at ");
        say(s.append(where.text).append(counts));
        joined = true;
    }
    return true;
}

} // namespace reg
