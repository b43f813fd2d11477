// Files replaced whole: the lock file, the zones file, the ban file.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <sys/types.h>

// Replace the file at path with data, whole or not at all. The data goes to
// path + ".new" (one fixed name: a save cut short leaves at most that file,
// which the next save empties and renames away; never followed through a
// link), created with mode, flushed to disk and renamed over path; then the
// directory is flushed so the rename itself is on disk. False with errno
// set: the old file is untouched and the temporary file removed.
bool replace_file(const std::string &path, std::span<const uint8_t> data, mode_t mode);
