// Room to grow: the table sizes chosen at start-up, the open-file limit, and
// the summary lines that replace per-host lines above the default size.
#pragma once
#include <cstdint>

// VXDIRSRV_MAX_CONNECTIONS (1 to 65536) and VXDIRSRV_MAX_LOCKS (1 to 32767)
// size the tables; unset, 65 each. False after a message on stderr when a
// value is out of range.
bool limits_from_env();
// Whether VXDIRSRV_MAX_LOCKS was given: a lock file holding more is an error.
bool locks_limit_set();

// Raise the open-file limit to its hard limit: every transfer holds a file.
void raise_nofile();

// Above the default connection limit the per-host console lines would flood
// the console and the journal.
bool hosts_quiet();
// Counted hosts: new, timed out, refused.
void hosts_note(int32_t fresh, int32_t gone, int32_t refused);
// The summary line, when something was counted and the last one is ten
// seconds old.
void hosts_summary();

// Why a transfer got no file, at most one line every ten seconds.
void file_trouble(int err);

// Datagrams the kernel dropped (total so far): one line at most a minute,
// when the count grew.
void drops_say(uint64_t total);

// Tests: forget the counters and the times of the last lines.
void limits_reset();
