// IPv4 datagram sockets: the receive and send that the server handlers use,
// behind a seam so the handlers run in-process under test.
#pragma once
#include <cstdint>
#include <netinet/in.h>
#include <string>

// One IPv4 socket address.
struct ip_ {
    sockaddr_in sin{};
};

// Receive outcomes besides a byte count.
enum net_err { NET_OK = 0, NET_WOULDBLOCK, NET_MSGSIZE, NET_ERROR };

struct netio {
    virtual ~netio() = default;
    // One datagram from s into buf, at most n bytes; the sender into from.
    // Returns the byte count, or -1 with err set; on NET_MSGSIZE the first n
    // bytes are in buf.
    virtual int recv(int s, uint8_t *buf, int n, ip_ &from, net_err &err) = 0;
    // The first n bytes of buf as one datagram from s to to. Not examined.
    virtual void send(int s, const uint8_t *buf, int n, const ip_ &to) = 0;
    // The sender of the next datagram waiting on s, which stays waiting;
    // false when none waits. A layer that cannot look ahead says none.
    virtual bool peek(int, ip_ &) { return false; }
    // Take the next datagram waiting on s and drop it unread.
    virtual void skip(int) {}
};

// Datagrams received and sent by the real sockets (live status rates).
extern uint64_t net_rx, net_tx;

// Datagrams the kernel dropped on our sockets because their receive buffers
// were full, as the last datagrams received told.
uint64_t net_drops();

// Send the datagrams queued by the real sockets; the loop calls it before
// it waits and when it ends.
void net_flush();

// Whether the queued datagrams to one address may leave as one segmented
// send: on at start, off for good once the kernel refuses one.
bool net_segmenting();
void net_segmenting(bool on);

// The datagram layer in use: the real sockets, or a test's capture.
extern netio *io;
netio *real_io();

// Create a non-blocking UDP socket registered with the loop for message m and
// bind it to port on every local address. Returns the descriptor (also when
// binding failed, as the socket stays usable for nothing), or -1 when no
// socket can be created; why gets the reason of a failure.
int udp_open(uint16_t port, unsigned m, std::string &why);

// Whether the socket layer can be had at all (a UDP socket can be created).
bool net_available();

// Dotted-decimal text of an address in network order (static buffer).
const char *dotted(uint32_t addr_net);
