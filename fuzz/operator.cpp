// Operator typing: every input byte is one key for the input line, control
// codes, backspaces (8) and Enters (13, or a line feed) included. Each Enter
// moves the clock one second, so "verify" eventually expires test zones.
// After every key the tables must hold their invariants; after every Enter
// locks.dat must hold the lock table, whose names are unique and end in
// the one space that "lock" appends after a word, each name and password
// whole in its 32-byte field, and the ban list in memory must be the ban
// file's; every console line as an operator's terminal shows it holds no
// control byte; at the end no zone-list file exists.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "server/abuse.h"
#include "shell/console.h"
#include "shell/shown.h"

namespace {

void check_locks() {
    for (int i = 0; i < nnamelock; ++i) {
        const auto &n = namelock[size_t(i)].name;
        fz::require(n.size() >= 2 && n.back() == ' ' && n.size() <= 32);
        fz::require(namelock[size_t(i)].password.size() <= 32);
        for (int j = 0; j < i; ++j) fz::require(namelock[size_t(j)].name != n);
    }
}

// "ban" and "unban" keep the list in memory and bans.txt the same, and
// write no line that does not parse.
void check_bans() {
    std::string text;
    if (FILE *f = fopen("bans.txt", "rb")) {
        char b[4096];
        size_t n;
        while ((n = fread(b, 1, sizeof b, f)) > 0) text.append(b, n);
        fclose(f);
    }
    std::vector<prefix_> listed;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(at, nl - at);
        at = nl + 1;
        line = line.substr(0, line.find('#'));
        size_t a = line.find_first_not_of(" \t\r"), z = line.find_last_not_of(" \t\r");
        if (a == std::string::npos) continue;
        prefix_ p;
        const char *why = nullptr;
        fz::require(parse_prefix(line.substr(a, z - a + 1), p, why));
        listed.push_back(p);
    }
    prefix_set file;
    for (const auto &p : listed) {
        fz::require(ban_list().has_exact(p));
        file.add(p);
    }
    file.finish();
    fz::require(file.size() == ban_list().size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fz::begin();
    abuse_set_bans("bans.txt");
    bans_load();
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
            check_bans();
            for (int l = 0; l < 10; ++l)
                for (char ch : shown(wtext[size_t(l)].data())) fz::require(uint8_t(ch) >= 32 && ch != 127);
            ++fz::fuzz_now;
        }
    }
    // No command starts a transfer: a zone-list file that one left behind
    // stays until the end of the input, where this finds it.
    fz::require(fz::zonefiles() == 0);
    abuse_reset();
    fz::end();
    return 0;
}
