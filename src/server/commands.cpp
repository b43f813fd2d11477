// The operator's commands, typed into the input line.
#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <vector>

#include "server/abuse.h"
#include "server/index.h"
#include "server/server.h"
#include "server/stats.h"
#include "server/trace.h"
#include "shell/clock.h"
#include "shell/console.h"
#include "shell/screen.h"
#include "shell/win.h"

// The test zone's password, port and address. Its address is the server's
// own advertised one and its port the standard zone port 4991 (whatever
// VXDIRSRV_PORTS says), so no stale values of the slot reach clients.
constexpr char fake_password[] = "~";
constexpr uint16_t fake_port = 4991;

namespace {

struct cmd_ {
    const char *name;
    void (*exec)(const char *arg);
};

void cmd_fake(const char *) {
    addtext("Placeing Fake Zone. (will be removed automatically in 3 minutes)");
    fakeqels();
}
void cmd_kill(const char *) { addtext("No longer Available! (why would you do this anyway?)"); }
void cmd_hide(const char *) { show_window(false); }
void cmd_verify(const char *) {
    addtext("Checking for timed out connections.");
    kill_timeouts();
}
void cmd_crash(const char *) { crashme(); }

constexpr cmd_ cmd_table[] = {
    {"fake", cmd_fake},       {"kill", cmd_kill},     {"hide", cmd_hide},          {"lock", lock_zone},
    {"unlock", unlock_name},  {"drop", drop_zone},    {"verify", cmd_verify},      {"crash", cmd_crash},
    {"ban", ban_cmd},         {"unban", unban_cmd},
};

} // namespace

// Split the line into command word and argument and run the command whose
// word equals it, ignoring case; anything else does nothing.
void hwut(const char *s) {
    prolog2("hwut(char *s)");
    std::vector<char> cmd(strlen(s) + 1), arg(strlen(s) + 1);
    get_c(cmd.data(), s);
    get_a(arg.data(), s);
    for (const auto &c : cmd_table) {
        if (strcasecmp(cmd.data(), c.name) == 0) {
            c.exec(arg.data());
            break;
        }
    }
    prolog2("END hwut(char *s)");
}

bool is_test_zone(const zone_ &z) { return z.name == "FAKE Zone!" && z.password == fake_password; }

// Place the test zone in slot nzone, without lookup or lock test.
void fakeqels() {
    prolog2("fakeqels()");
    if (nzone >= int(zone.size())) {
        // Never past the table: all 258 slots are in use.
        addtext("Fake Zone not placed: the zone table is full.");
        prolog2("END fakeqels()");
        return;
    }
    zone_ &z = zone[size_t(nzone)];
    z.ver = 134;
    z.name = "FAKE Zone!";
    z.desc = "This zone is insane\r\nIt contains qels!! :)";
    // GCC 12 at -O3 reports a -Wrestrict overlap inside std::string's
    // assignment of a one-character literal here (GCC bug 105329, a false
    // positive: the source is a constant, the target a record's own string).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
    z.password = fake_password;
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    z.qels = 1;
    uint16_t p = htons(fake_port);
    memcpy(&z.port, &p, 2);
    z.ip = myip;
    z.live = now() + 180;
    zone_by_name.add(z.name, nzone);
    ++nzone;
    ++zones_changed;
    prolog2("END fakeqels()");
}

// End the process abnormally on purpose, so an operator can test a
// supervisor's restart. The logs are written unbuffered and are current.
void crashme() {
    if (scr) scr->end();
    signal(SIGABRT, SIG_DFL);
    abort();
}
