// The page's history: one sample a minute of the zones listed and their
// players, for the last 24 hours, in a fixed ring. On with the public web
// listener unless VXDIRSRV_HISTORY=0; kept beside the zones file, when there
// is one, so a restart does not empty it.
#pragma once
#include <array>
#include <cstdint>
#include <ctime>
#include <string>

constexpr int history_interval = 60;
constexpr size_t maxsample = 1440; // 24 hours of minutes

// One minute: its first second, the zones listed and their players then.
// A slot never filled has time 0.
struct sample_ {
    int64_t time = 0;
    uint32_t zones = 0;
    uint64_t players = 0;
};

// Read VXDIRSRV_HISTORY; wanted says whether the public listener is. A bad
// value ends the program with exit code 2 and a message on stderr.
void history_from_env(bool wanted);
bool history_on();
// Load the file (when the zones file is kept) and start sampling from the
// loop's tick.
void history_start();
// The loop's tick: a sample when a new minute has begun on the clock.
void history_tick();
// Put one sample for the minute of t; a clock that went back forgets the
// samples past it.
void history_add(time_t t, uint32_t zones, uint64_t players);
// {"interval": 60, "samples": [{"time": T, "zones": N, "players": N}, ...]},
// the last 24 hours before the newest sample, oldest first.
void history_json(std::string &out);
// Moves with every sample taken or loaded.
uint64_t history_gen();
// Save what the file does not hold yet; stop sampling.
void history_stop();
// The file beside the zones file: "<zones file>.history"; empty when none.
std::string history_path();
// Tests: an empty ring, off, no file.
void history_reset();
