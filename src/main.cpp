// The program: the command line joined as one text, handed to WINMAIN.
#include <cstdio>
#include <cstring>
#include <string>

#include "cluster/cluster.h"
#include "server/hooks.h"
#include "server/tables.h"
#include "shell/win.h"
#include "web/web.h"

namespace {

// Printed whole on stdout by --help, as a raw string so its line breaks and quotes stand exactly
// as written.
constexpr char usage_text[] = R"(Usage: vxdirsrv [LETTERS]
       vxdirsrv --help | --version

The Voidmere directory server. Each letter counts wherever it stands on the
command line, in any word:
  v   manual verify mode: time-outs are swept only by the "verify" command
  h   start hidden: the console shows again on a datagram "A" to the control port
  p   private mode: only zone names that match a name lock are admitted
  l   process logging: prolog.txt, status.txt and qellog.txt

Environment:
  VXDIRSRV_UI              curses or plain (default: curses on a terminal)
  VXDIRSRV_PORTS           client,zone,control UDP ports (default 4990,4991,4988)
  VXDIRSRV_CONTROL_SOCKET  path of the operator channel (vxdirsrv-ctl)
  VXDIRSRV_BUDGET_ADDR     outbound bytes per second to one address
  VXDIRSRV_BUDGET_TOTAL    outbound bytes per second in all
  VXDIRSRV_MAX_CONNECTIONS client hosts the connection table takes (default 65)
  VXDIRSRV_MAX_LOCKS       name locks the lock table takes (default 65)
  VXDIRSRV_ZONES_FILE      keep the zone table in this file across restarts
  VXDIRSRV_BANS            the ban file (addresses and prefixes; ban, unban)
  VXDIRSRV_RATE_PER_ADDR   datagrams per second one address may send
  VXDIRSRV_ZONES_PER_ADDR  zones one address may hold listed
  VXDIRSRV_TRUSTED         ADDR[/LEN],... exempt from the rate and the zone cap
  VXDIRSRV_PUBLIC          1: the protections for a public address, each with a
                           default its own setting overrides (0 or empty: off):
    VXDIRSRV_DROP_SHORT      1: ignore datagrams shorter than their type reads
    VXDIRSRV_TRANSFER_SENDS  8: a transfer ends after 5 + 8 x its chunks sent
    VXDIRSRV_EVICT_ONCE      1: a full table gives a host heard once to a new one
    VXDIRSRV_MAX_TRANSFERS   a quarter of the table, at most 1024: transfers
                             (zone-list files) in progress at once
    VXDIRSRV_LATEST_PORT     1: answer at the port of the host's latest datagram
    VXDIRSRV_BUDGET_ADDR     65536, VXDIRSRV_RATE_PER_ADDR 300,
    VXDIRSRV_ZONES_PER_ADDR  16
  VXDIRSRV_HTTP            ADDR:PORT of the public web side (/, /zones.json, /healthz)
  VXDIRSRV_METRICS         ADDR:PORT of the metrics listener (/metrics, /healthz)
  VXDIRSRV_HTTP_PER_ADDR   web connections one client address may hold (default 8)
  VXDIRSRV_JSON_FILE       a file the zone list is written to as JSON
  VXDIRSRV_REDIS           ADDR:PORT[/DB] or unix:PATH of the Redis shared by several servers
  VXDIRSRV_CLUSTER         the shared registry's name (its keys' prefix in Redis)
  VXDIRSRV_REDIS_PASSWORD_FILE  a file whose first line is the Redis password
  VXDIRSRV_REDIS_USER      the Redis ACL user that password belongs to
  VXDIRSRV_REDIS_SENTINELS ADDR:PORT[,ADDR:PORT...] of the Redis Sentinels that name
                           the primary (and follow its failovers), instead of VXDIRSRV_REDIS
  VXDIRSRV_REDIS_MASTER    NAME[/DB]: the primary's name as the Sentinels know it
  VXDIRSRV_SENTINEL_PASSWORD_FILE  a file whose first line is the Sentinels' password
  TMP                      directory of the zone-list files

Files live in the current directory (ip.txt, locks.dat, the logs).
SIGTERM, SIGINT and SIGHUP quit cleanly; stderr's last line names the signal.
The manual: man vxdirsrv; the operator channel: man vxdirsrv-ctl (in a
checkout: man -l man/vxdirsrv.1, man -l man/vxdirsrv-ctl.1). The datagrams:
docs/wire.md, in the checkout and in the installed documentation.
)";

// The web side and the shared registry plug into the server's hooks before
// it starts; each still does nothing while its settings leave it off.
void plug_sides() {
    // Each assignment fills a hook the server calls later, so none of this may run after WINMAIN
    // starts the server.
    hooks.web.from_env = web_from_env;
    hooks.web.start = web_start;
    // The web side's message handler takes one word, so the lambda adapts it to the hook's
    // two-argument shape and drops the second value.
    hooks.web.message = [](uint32_t w, uint32_t) { web_message(w); };
    hooks.web.stop = web_stop;
    hooks.registry.from_env = cluster_from_env;
    hooks.registry.start = cluster_start;
    hooks.registry.message = cluster_message;
    hooks.registry.stop = cluster_stop;
    hooks.registry_on = cluster_on;
    // A lambda rather than a copy: reg_stats.up is read each time the server asks, so it follows
    // the registry's state as it changes.
    hooks.registry_up = [] { return reg_stats.up; };
    // The server's table events (a decided post, a removed zone, a lock set or removed) reach the
    // registry side through these four hooks.
    hooks.post_decided = reg_post;
    hooks.zone_gone = reg_zone_gone;
    hooks.lock_set = reg_lock;
    hooks.lock_removed = reg_unlock;
}

} // namespace

// Answers --help or --version and exits, or else joins the arguments into one command text and
// runs the server on it.
int main(int argc, char **argv) {
    // A word that is exactly --help or --version answers and starts nothing;
    // any other word keeps its letters.
    for (int i = 1; i < argc; ++i)
        if (strcmp(argv[i], "--help") == 0) {
            // The --help pass runs before the --version pass, so "vxdirsrv --version --help"
            // prints the usage and not the version.
            fputs(usage_text, stdout);
            return 0;
        }
    for (int i = 1; i < argc; ++i)
        if (strcmp(argv[i], "--version") == 0) {
            // Both values come from outside this file; nothing is started and 0 is returned.
            printf("vxdirsrv %s (protocol version %s)\n", release, version);
            return 0;
        }
    // Words are joined with one space each and no quoting, so arguments "v" and "hp" become "v
    // hp"; an argument holding spaces cannot be told apart from separate words.
    std::string cmd;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) cmd += ' ';
        cmd += argv[i];
    }
    // The hooks must be in place before WINMAIN, which starts the server that calls them.
    plug_sides();
    // WINMAIN's return value becomes the process's exit status.
    return WINMAIN(cmd.c_str());
}
