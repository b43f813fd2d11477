// The operator channel: a Unix-domain stream socket whose lines run as if
// typed into the input line, answered with the console lines they add.
// Handled in the one loop, one message at a time, like typed characters.
#pragma once
#include <cstdint>
#include <string>

#include "shell/win.h"

// The listening socket is readable: accept the waiting operators.
constexpr unsigned WM_CTL_LISTEN = WM_USER + 16;
// An operator's connection, descriptor in w: readable (l = 0), writable
// (l = FD_WRITE), or more buffered lines to run (l = CTL_MORE).
constexpr unsigned WM_CTL_CONN = WM_USER + 17;
constexpr uint32_t CTL_MORE = 0x10000;

// Listen at path, owner-only, replacing a stale socket there. Returns false
// with the reason in why when the path is too long, is not a socket, has a
// live server behind it, or cannot be bound.
bool ctl_open(const char *path, std::string &why);
// Open the channel named by VXDIRSRV_CONTROL_SOCKET, if any; a channel that
// was asked for and cannot be had is fatal (box, exit code 1).
void ctl_start();
// WM_CTL_LISTEN and WM_CTL_CONN.
void ctl_message(unsigned m, uint32_t w, uint32_t l);
// Close every connection and the listener, and remove the socket path if it
// is still ours.
void ctl_close();
// Operators connected now.
int ctl_clients();
