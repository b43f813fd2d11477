// Files replaced whole through a temporary file and a rename.
#include "shell/savefile.h"

#include <cerrno>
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
    int f = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (f < 0) return false;
    // The mode is set on the open file: an old temporary file keeps none of its own.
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
