// The three tables, the shared buffer and the two string helpers.
#include "server/tables.h"

#include <cstdlib>
#include <unistd.h>

#include "server/stats.h"
#include "shell/console.h"

std::array<zone_, maxzone + 2> zone;
int16_t nzone = 0;
std::array<con_, maxcon + 2> con;
int16_t ncon = 0;
std::array<namelock_, maxlock + 2> namelock;
int16_t nnamelock = 0;

std::array<uint8_t, 800> pack{};
ip_ ipx;
ip_ vorkip;
sock_ sock, serv, vork;
int32_t players = 0;
uint32_t myip = 0, evilip = 0;
int16_t privatemode = 0;
char buff[128];

const char version[] = "1.08";
const char release[] = VX_RELEASE;
const char nodesc[] = "NO DESCRIPTION!";

void fd_::reset(int nfd) {
    if (fd >= 0) close(fd);
    fd = nfd;
}

// Copy at most 400 characters of the source; the source is cut there too.
std::string makenew(char *sourcestring) {
    int i = 0;
    while (i < 400 && sourcestring[i] != 0) ++i;
    sourcestring[i] = 0;
    return std::string(sourcestring, size_t(i));
}

// A missing pointer ends the program after the operator has seen why.
void nonull(const void *s) {
    if (s) return;
    addtext("NULL VALUE memory error! Report imediatly!");
    okbox("NULL VALUE memory error! Report imediatly!");
    exit(1);
}

void tables_reset() {
    for (auto &z : zone) z = zone_{};
    for (auto &c : con) c = con_{};
    for (auto &l : namelock) l = namelock_{};
    nzone = ncon = nnamelock = 0;
    pack.fill(0);
    ipx = vorkip = ip_{};
    players = 0;
    myip = evilip = 0;
    privatemode = 0;
    stats_reset();
}
