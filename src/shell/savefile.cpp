// Files replaced whole through a temporary file and a rename, and files
// read whole that must be regular files.
#include "shell/savefile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Write all of data to f; false on any failure.
bool write_all(int f, std::span<const uint8_t> data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t r = write(f, data.data() + done, data.size() - done);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        if (r == 0) {
            errno = EIO;
            return false;
        }
        done += size_t(r);
    }
    return true;
}

// The directory of a path, for flushing a rename in it.
std::string dir_of(const std::string &p) {
    size_t k = p.rfind('/');
    if (k == std::string::npos) return ".";
    if (k == 0) return "/";
    return p.substr(0, k);
}

} // namespace

bool replace_file(const std::string &path, std::span<const uint8_t> data, mode_t mode) {
    std::string tmp = path + ".new";
    // Whatever holds the name (a save cut short, a FIFO, a link, a hard
    // link to another file) goes first; the file is then created anew and
    // only by us. A directory stays, and the save fails.
    if (unlink(tmp.c_str()) != 0 && errno != ENOENT && errno != EISDIR && errno != EPERM) return false;
    int f = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (f < 0) return false;
    // The mode is set on the open file: the umask takes nothing from it.
    bool ok = fchmod(f, mode) == 0 && write_all(f, data) && fsync(f) == 0;
    int e = ok ? 0 : errno;
    if (close(f) != 0 && ok) {
        ok = false;
        e = errno;
    }
    if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        e = errno;
    }
    if (!ok) {
        unlink(tmp.c_str());
        errno = e ? e : EIO;
        return false;
    }
    int d = open(dir_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d >= 0) {
        fsync(d);
        close(d);
    }
    return true;
}

int open_regular(const char *path) {
    // O_NONBLOCK: opening a FIFO with no writer would wait for one.
    int f = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (f < 0) return -1;
    struct stat st {};
    if (fstat(f, &st) != 0 || !S_ISREG(st.st_mode)) {
        int e = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        close(f);
        errno = e;
        return -1;
    }
    return f;
}

bool read_regular(const char *path, std::string &out, size_t most) {
    out.clear();
    int f = open_regular(path);
    if (f < 0) return false;
    char b[65536];
    for (;;) {
        ssize_t r = read(f, b, sizeof b);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            int e = errno;
            close(f);
            out.clear();
            errno = e;
            return false;
        }
        if (r == 0) break;
        out.append(b, size_t(r));
        if (out.size() > most) {
            close(f);
            out.clear();
            errno = EFBIG;
            return false;
        }
    }
    close(f);
    return true;
}

const char *read_error(int e) {
    if (e == EINVAL) return "not a regular file";
    return strerror(e);
}
