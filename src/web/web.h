// The read-only web side: the zone list as a page and as JSON, health and
// metrics for monitoring, and the zone list as a file. Off unless the
// operator sets VXDIRSRV_HTTP, VXDIRSRV_METRICS or VXDIRSRV_JSON_FILE; the
// HTTP library runs inside the loop, its one descriptor among the loop's.
#pragma once
#include <cstdint>
#include <string>

#include "server/hooks.h"

// ADDR:PORT as an IPv4 address and port in network order; false with the
// reason in why when it is not one.
bool web_addr(const char *s, uint32_t &addr, uint16_t &port, std::string &why);
// Read the three settings; a bad one ends the program with exit code 2 and
// a message on stderr.
void web_from_env();
// Open what the settings ask for; a port that cannot be bound is a console line.
void web_start();
// WM_WEB.
void web_message(uint32_t w);
// Close the listeners and their connections.
void web_stop();
