// What the server tells the sides that run in its loop beside it (the web
// side and the shared registry) and what it asks of them. The server knows
// them only through these pointers; each does nothing (or says no) until a
// side plugs its own in, which the program does before the loop starts
// (main.cpp). In-process tests that leave them alone get a server alone.
#pragma once
#include <cstdint>
#include <string>

#include "server/tables.h"
#include "shell/win.h"

// A web listener's descriptor is ready (w) or the web side's time is due (w = 0).
constexpr unsigned WM_WEB = WM_USER + 18;
// A Redis connection's descriptor is ready (w, l) or the registry's time is due (w = 0).
constexpr unsigned WM_REDIS = WM_USER + 19;

// A side's life, in the order the server calls it.
struct side_ {
    // Read its settings, before anything opens; a bad one ends the program.
    void (*from_env)() = [] {};
    // Open what the settings ask for.
    void (*start)() = [] {};
    // Its loop message (WM_WEB, WM_REDIS).
    void (*message)(uint32_t w, uint32_t l) = [](uint32_t, uint32_t) {};
    // Close everything it opened.
    void (*stop)() = [] {};
};

struct hooks_ {
    side_ web;
    side_ registry;

    // --- the server's changes, told to the shared registry ---

    // Whether the registry is on: a post's record is kept for it only then.
    bool (*registry_on)() = [] { return false; };
    // Connected and in step with the registry (the status line).
    bool (*registry_up)() = [] { return false; };
    // A post reached its decision here: accepted (a new zone or a refresh)
    // or refused. rec is the zone as the post gives it; pw the post's whole
    // password text.
    void (*post_decided)(bool accepted, const zone_ &rec, const std::string &pw) =
        [](bool, const zone_ &, const std::string &) {};
    // Zone z leaves the table here: an expiry (whatever false) or the
    // operator's drop or a ban (whatever true).
    void (*zone_gone)(const zone_ &z, bool whatever) = [](const zone_ &, bool) {};
    // Lock n was set or changed here.
    void (*lock_set)(int n) = [](int) {};
    // The lock l was removed here.
    void (*lock_removed)(const namelock_ &l) = [](const namelock_ &) {};
};

extern hooks_ hooks;
