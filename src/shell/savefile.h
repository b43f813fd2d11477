// Files replaced whole (the lock file, the zones file, the ban file) and
// files read whole (those, ip.txt, a password file).
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <sys/types.h>

// Replace the file at path with data, whole or not at all. The data goes to
// path + ".new" (one fixed name: a save cut short leaves at most that file,
// which the next save removes), created afresh and exclusively, never
// through a link or into a FIFO or another file's hard link, with mode,
// flushed to disk and renamed over path; then the directory is flushed so
// the rename itself is on disk. False with errno set: the old file is
// untouched and the temporary file removed.
bool replace_file(const std::string &path, std::span<const uint8_t> data, mode_t mode);

// Open path for reading if it is a regular file (a link to one is
// followed), without ever waiting on it: a FIFO or a device there does not
// hold up the loop. -1 with errno set otherwise: ENOENT when nothing is
// there, EISDIR for a directory, EINVAL for any other kind of file.
int open_regular(const char *path);

// Read all of the regular file at path into out, at most most bytes (one
// more is an error, EFBIG). False with errno set: nothing there (ENOENT),
// not a regular file, or a read that failed: the file was not read, which
// says nothing of its content.
bool read_regular(const char *path, std::string &out, size_t most);

// A reason for errno from open_regular and read_regular, for a console line.
const char *read_error(int e);
