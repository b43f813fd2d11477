// locks.dat as found on disk: any bytes at all. Loading must stay within the
// table; what loads must save and load back unchanged, and the saved file
// must have the size its count gives.
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fuzz_support.h"

namespace {

struct lock_copy {
    std::string name, password;
};

std::vector<lock_copy> table() {
    std::vector<lock_copy> v;
    for (int i = 0; i < nnamelock; ++i) v.push_back({namelock[size_t(i)].name, namelock[size_t(i)].password});
    return v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fz::begin();
    int f = open("locks.dat", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    fz::require(f >= 0);
    fz::require(write(f, data, size) == ssize_t(size));
    close(f);

    load_locks();
    fz::require(nnamelock >= 0 && nnamelock <= int16_t(namelock.size()));
    auto first = table();
    // Every loaded string comes out of one 32-byte field, up to its first zero.
    for (const auto &l : first) {
        fz::require(l.name.size() <= 32 && l.name.find('\0') == std::string::npos);
        fz::require(l.password.size() <= 32 && l.password.find('\0') == std::string::npos);
    }

    save_locks();
    struct stat st{};
    fz::require(stat("locks.dat", &st) == 0);
    fz::require(st.st_size == 2 + 64 * off_t(nnamelock));

    tables_reset();
    load_locks();
    // A field of 32 bytes without a terminator reads back as the same 32
    // bytes, so every lock comes back whole, not just the shorter ones.
    auto second = table();
    fz::require(second.size() == first.size());
    for (size_t i = 0; i < first.size(); ++i) {
        fz::require(second[i].name == first[i].name);
        fz::require(second[i].password == first[i].password);
    }
    fz::check_lockfile();
    fz::end();
    return 0;
}
