// Operator typing: every input byte is one key for the input line, control
// codes, backspaces (8) and Enters (13, or a line feed) included. Each Enter
// moves the clock one second, so "verify" eventually expires test zones.
// After every key the tables must hold their invariants; after every Enter
// locks.dat must hold the lock table, whose names are unique and end in
// the one space that "lock" appends; at the end no zone-list file exists.
#include <cstring>

#include "fuzz_support.h"
#include "shell/console.h"

namespace {

void check_locks() {
    for (int i = 0; i < nnamelock; ++i) {
        const auto &n = namelock[size_t(i)].name;
        fz::require(!n.empty() && n.back() == ' ');
        for (int j = 0; j < i; ++j) fz::require(namelock[size_t(j)].name != n);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fz::begin();
    for (size_t i = 0; i < size; ++i) {
        uint16_t c = data[i] == '\n' ? 13 : data[i];
        fz::key(c);
        fz::require(strlen(edt) <= 127);
        fz::require(ncon == 0);
        fz::check_tables(false);
        if (c == 13) {
            fz::require(edt[0] == 0);
            fz::check_lockfile();
            check_locks();
            ++fz::fuzz_now;
        }
    }
    // No command starts a transfer: a zone-list file that one left behind
    // stays until the end of the input, where this finds it.
    fz::require(fz::zonefiles() == 0);
    fz::end();
    return 0;
}
