// The shared registry: several directory servers keep one registry of zones
// and name locks in Redis, so a zone posted to any of them is listed by all.
// Off unless VXDIRSRV_REDIS and VXDIRSRV_CLUSTER are set; then every change
// this server makes is also sent to the registry, whose script decides it
// once for all servers, and every change another server makes comes back
// over Redis's Pub/Sub. The server never waits for Redis: it decides each
// post itself at once, and the registry's answer, when it differs, is
// applied afterwards with one console line.
#pragma once
#include <cstdint>
#include <string>

#include "server/hooks.h"
#include "server/tables.h"

// --- settings and life ---

// Read the settings; a bad one ends the program with exit code 2 and a
// message on stderr.
void cluster_from_env();
bool cluster_on();
// After the tables and the zone file are loaded: load the registry (waiting
// at most a few seconds, before the loop runs), then keep in step from the loop.
void cluster_start();
void cluster_message(uint32_t w, uint32_t l);
void cluster_stop();

// --- what the server tells it through its hooks (server/hooks.h, plugged in
// by main.cpp); each does nothing when the registry is off ---

// A post reached its decision here: accepted (a new zone or a refresh) or
// refused. rec is the zone as the post gives it; pw the post's whole
// password text, which the lock test and the conflict test read.
void reg_post(bool accepted, const zone_ &rec, const std::string &pw);
// Zone z leaves the table here: an expiry (removed only if nothing newer
// came meanwhile) or the operator's drop or a ban (removed whatever came).
void reg_zone_gone(const zone_ &z, bool whatever);
// Lock n was set or changed here; the lock named name was removed here.
void reg_lock(int n);
void reg_unlock(const namelock_ &l);

// --- monitoring ---
struct reg_stats_ {
    bool up = false;       // connected and in step with the registry
    uint64_t sent = 0;     // changes sent to the registry
    uint64_t received = 0; // changes learnt from the other servers
};
extern reg_stats_ reg_stats;
