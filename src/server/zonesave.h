// The warm restart: the zone table kept in a file (VXDIRSRV_ZONES_FILE) and
// loaded back at start-up, so a restart does not empty the zone list.
#pragma once
#include <string>

// Whether the zone table is kept in a file.
bool zones_kept();
// The file's path; empty when off.
const std::string &zones_path();
// Take the file's path from the environment; unset or empty: off.
void zones_file_from_env();
// Load the zones that have not expired, each tested as a new post is, and
// say on one console line how many were loaded and refused.
void zones_load();
// Save now when the table changed (zones_changed moved) since the last save (the loop's tick
// asks at most every five seconds; a clean quit asks once more).
void zones_save_due(bool now_anyway);
// Tests: the path, forgetting the state of the last save.
void zones_file_set(const std::string &path);
