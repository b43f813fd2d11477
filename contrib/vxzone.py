#!/usr/bin/env python3
"""A small client of the directory server's UDP ports, standard library only.

  vxzone.py post HOST:ZONEPORT NAME PASSWORD [--players N] [--game-port P]
                 [--version V] [--desc TEXT]
      handshake, then one zone post (the server answers a post with nothing:
      list it to see it taken)
  vxzone.py list HOST:CLIENTPORT [--min-players N]
      fetch the zone list: one line per zone, tab-separated:
      name, address:port, players, version, description
  vxzone.py echo HOST:CLIENTPORT
  vxzone.py version HOST:CONTROLPORT
      the version query, asked again until answered (so it also waits for a
      server that is starting)

Exit codes: 0 done, 1 no (complete) answer within the time bound, 2 usage.
docs/wire.md describes every byte this script sends and reads.
"""
import argparse
import socket
import struct
import sys
import time

CHUNK = 480


def addr(text):
    host, _, port = text.rpartition(":")
    if not host or not port.isdigit():
        raise argparse.ArgumentTypeError("HOST:PORT expected, got %r" % text)
    return (host, int(port))


def udp(timeout):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(timeout)
    return s


def handshake(s, where):
    # Fewer than 94 bytes: a handshake. The reply is 01 00 and our first four bytes.
    s.sendto(b"\x0a\x0b\x0c\x0d", where)
    reply, _ = s.recvfrom(64)
    return reply == b"\x01\x00\x0a\x0b\x0c\x0d"


def post_datagram(name, password, players, game_port, version, desc):
    n, p, d = name.encode(), password.encode(), desc.encode()
    if len(n) > 31 or len(p) > 31 or len(d) > 400:
        raise ValueError("name and password: at most 31 bytes; description: at most 400")
    b = bytearray(94)
    struct.pack_into(">H", b, 4, game_port)      # passed on to clients as sent: network order
    struct.pack_into("<h", b, 6, players)        # signed, little-endian
    struct.pack_into("<I", b, 10, version)       # little-endian
    b[14:14 + len(n)] = n                        # zero-terminated; the field is 32 bytes
    b[46:46 + len(p)] = p
    return bytes(b) + d + b"\x00"


def post(args):
    s = udp(args.timeout)
    try:
        if not handshake(s, args.where):
            print("vxzone: unexpected handshake reply", file=sys.stderr)
            return 1
    except socket.timeout:
        print("vxzone: no handshake reply from %s:%d" % args.where, file=sys.stderr)
        return 1
    s.sendto(post_datagram(args.name, args.password, args.players, args.game_port,
                           args.version, args.desc), args.where)
    return 0


def parse_list(data):
    # Byte 0 is 0x01, then one entry per zone until the end of the file.
    if not data or data[0] != 1:
        raise ValueError("the list does not start with 0x01")
    zones, i = [], 1
    while i < len(data):
        ip = socket.inet_ntoa(data[i:i + 4])
        port = struct.unpack_from(">H", data, i + 4)[0]
        players = struct.unpack_from("<H", data, i + 6)[0]
        version = struct.unpack_from("<I", data, i + 10)[0]
        name = data[i + 14:i + 78].split(b"\x00", 1)[0]
        end = data.index(b"\x00", i + 78)
        desc = data[i + 78:end]
        zones.append((name, ip, port, players, version, desc))
        i = end + 1
    return zones


def fetch(s, where, min_players, bound):
    tag = 0x5a
    req = struct.pack("<BB5si", tag, 3, b"\x00" * 5, min_players)  # 11 bytes
    s.sendto(req, where)
    got_reply, chunks, total = False, {}, None
    deadline = time.monotonic() + bound
    while time.monotonic() < deadline:
        try:
            d, _ = s.recvfrom(2048)
        except socket.timeout:
            # Nothing came: ask again for the first missing chunk (or the list).
            if total is None:
                s.sendto(req, where)
            else:
                # An acknowledgement of chunk -1 marks nothing and releases one chunk.
                s.sendto(struct.pack("<BBh", tag, 4, -1), where)
            continue
        if len(d) == 10 and d[1] == 4:
            got_reply = True
        elif len(d) >= 12 and d[1] == 3:
            n, length = struct.unpack_from("<I", d, 2)[0], struct.unpack_from("<I", d, 8)[0]
            total = length // CHUNK + 1
            chunks.setdefault(n, d[12:])
            # Each acknowledgement releases the next chunk.
            s.sendto(struct.pack("<BBh", tag, 4, n), where)
            if len(chunks) == total:
                s.sendto(bytes([tag, 7]), where)   # disconnect: we are done
                data = b"".join(chunks[k] for k in range(total))
                if len(data) != length:
                    raise ValueError("chunks of %d bytes for a list of %d" % (len(data), length))
                return got_reply, parse_list(data)
    return got_reply, None


def show(b):
    return b.decode("utf-8", "replace")


def list_zones(args):
    s = udp(0.25)
    got_reply, zones = fetch(s, args.where, args.min_players, args.timeout)
    if zones is None:
        print("vxzone: no complete list from %s:%d" % args.where, file=sys.stderr)
        return 1
    for name, ip, port, players, version, desc in zones:
        print("%s\t%s:%d\t%d\t%d\t%s" % (show(name), ip, port, players, version, show(desc)))
    return 0


def echo(args):
    s = udp(args.timeout)
    s.sendto(b"\x5a\x01\x01\x02\x03\x04", args.where)
    try:
        d, _ = s.recvfrom(64)
    except socket.timeout:
        print("vxzone: no echo from %s:%d" % args.where, file=sys.stderr)
        return 1
    s.sendto(b"\x5a\x07", args.where)
    print("echo" if d == b"\x5a\x02\x01\x02\x03\x04" else "unexpected: " + d.hex())
    return 0 if d == b"\x5a\x02\x01\x02\x03\x04" else 1


def version(args):
    # Asked again every tenth of a second: it also waits for a server that is starting.
    s = udp(0.1)
    deadline = time.monotonic() + args.timeout
    while time.monotonic() < deadline:
        s.sendto(b",", args.where)
        try:
            d, _ = s.recvfrom(64)
        except (socket.timeout, ConnectionRefusedError):
            continue
        print(show(d.rstrip(b"\x00")))
        return 0
    print("vxzone: no version reply from %s:%d" % args.where, file=sys.stderr)
    return 1


def main():
    ap = argparse.ArgumentParser(prog="vxzone.py", description="a client of the directory server's UDP ports")
    ap.add_argument("--timeout", type=float, default=5.0, help="seconds to wait for answers (default 5)")
    sub = ap.add_subparsers(dest="cmd", required=True)
    p = sub.add_parser("post", help="post a zone to the zone port")
    p.add_argument("where", type=addr)
    p.add_argument("name")
    p.add_argument("password")
    p.add_argument("--players", type=int, default=0)
    p.add_argument("--game-port", type=int, default=5000)
    p.add_argument("--version", type=int, default=1)
    p.add_argument("--desc", default="")
    p.set_defaults(run=post)
    p = sub.add_parser("list", help="fetch the zone list from the client port")
    p.add_argument("where", type=addr)
    p.add_argument("--min-players", type=int, default=0)
    p.set_defaults(run=list_zones)
    p = sub.add_parser("echo", help="an echo request to the client port")
    p.add_argument("where", type=addr)
    p.set_defaults(run=echo)
    p = sub.add_parser("version", help="the version query on the control port")
    p.add_argument("where", type=addr)
    p.set_defaults(run=version)
    args = ap.parse_args()
    try:
        return args.run(args)
    except ValueError as e:
        print("vxzone: %s" % e, file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())
