// The three tables, the shared buffer and the two string helpers.
#include "server/tables.h"

#include <cstdlib>
#include <unistd.h>

#include "server/index.h"
#include "server/server.h"
#include "server/stats.h"
#include "shell/console.h"

int32_t maxcon = 64;
int16_t maxlock = 64;
std::array<zone_, maxzone + 2> zone;
int16_t nzone = 0;
std::vector<con_> con(size_t(maxcon) + 2);
int32_t ncon = 0;
int32_t ntransfers = 0;
std::vector<namelock_> namelock(size_t(maxlock) + 2);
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

void tables_size(int32_t conns, int32_t locks) {
    maxcon = conns - 1;
    maxlock = int16_t(locks - 1);
    // Fresh vectors of exactly this size: the memory follows the setting.
    std::vector<con_>(size_t(conns) + 1).swap(con);
    std::vector<namelock_>(size_t(locks) + 1).swap(namelock);
    ncon = nnamelock = 0;
    ntransfers = 0;
    index_rebuild();
}

void tables_reset() {
    for (auto &z : zone) z = zone_{};
    nzone = 0;
    tables_size(65, 65);
    pack.fill(0);
    ipx = vorkip = ip_{};
    players = 0;
    myip = evilip = 0;
    privatemode = 0;
    stats_reset();
    zonefile_images_reset();
}
