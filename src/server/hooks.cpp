// The server's hooks, each a no-op until a side plugs its own in.
#include "server/hooks.h"

hooks_ hooks;
