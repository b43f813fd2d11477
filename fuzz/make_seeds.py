#!/usr/bin/env python3
"""Write the hand-made seed inputs of fuzz/corpus/<target>/.

The seeds are committed; run this again only after changing it:
    python3 fuzz/make_seeds.py
Each seed is one conversation in the input format of its target (see the
comment at the top of each target's source).
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(bytes(data))


# --- server: flags, then steps -------------------------------------------

def dgram(port, host, data, fail=False):
    n = 0xFF00 if fail else len(data)
    return bytes([port, host]) + struct.pack("<H", n) + bytes(data)


def client(host, data, fail=False):
    return dgram(0, host, data, fail)


def zonep(host, data):
    return dgram(1, host, data)


def control(host, data):
    return dgram(2, host, data)


def clock(sec):
    return bytes([3, sec])


def line(text):
    t = text.encode()
    return bytes([4, len(t)]) + t


def sweep():
    return bytes([5])


def notify(port, event):
    return bytes([6, port + 3 * event])


def acks(host, first, count):
    return bytes([7, host]) + struct.pack("<h", first) + bytes([count - 1])


def bulk(host, count, tag, pw, desc_half, qels=0):
    return bytes([8, host, count - 1, tag, pw, desc_half, qels & 0xFF])


def post(name, pw, qels=0, desc=b"", port=0x1234, ver=7):
    b = bytearray(94 + len(desc) + 1)
    struct.pack_into("<HhI", b, 4, port, qels, 0)
    struct.pack_into("<i", b, 10, ver)
    b[14:14 + len(name)] = name
    b[46:46 + len(pw)] = pw
    b[94:94 + len(desc)] = desc
    return bytes(b)


def echo(tag=0x11):
    return bytes([tag, 1, 0xA, 0xB, 0xC, 0xD])


def listreq(players=0):
    return bytes([0x22, 3, 0, 0, 0, 0, 0]) + struct.pack("<i", players)


def ack(n):
    return bytes([0x33, 4]) + struct.pack("<h", n)


def disconnect():
    return bytes([0x44, 7])


write("server", "post_list_ack_bye",
      bytes([0]) + zonep(20, post(b"Alpha", b"pw", 3, b"first zone"))
      + zonep(21, post(b"Beta", b"x", -1))
      + client(12, echo()) + client(12, listreq(0))
      + acks(12, 0, 1) + client(12, disconnect()))

write("server", "big_transfer",
      bytes([0]) + bulk(22, 200, 1, 1, 200) + bulk(23, 60, 2, 2, 200)
      + client(13, listreq(-5)) + acks(13, 0, 256) + acks(13, 256, 10)
      + client(13, listreq(0)) + acks(13, 3, 5))

write("server", "private_locks",
      bytes([1 | 2]) + zonep(24, post(b"Alpha one", b"xsecretx"))
      + zonep(24, post(b"Nowhere", b"")) + zonep(25, post(b"My Gamma zone", b"g"))
      + bulk(26, 5, 1, 1, 0) + line("lock Delta dpw") + zonep(26, post(b"Delta", b"dpw"))
      + line("unlock Delta") + line("verify"))

write("server", "operator_and_expiry",
      bytes([16]) + line("fake") + line("FAKE") + line("lock Alpha secret") + line("lock")
      + line("unlock Alpha") + line("drop FAKE Zone!") + line("kill") + line("hide")
      + zonep(0, post(b"Local", b"l")) + client(14, listreq(1))
      + clock(30) + clock(30) + clock(30) + clock(30) + clock(30) + clock(30) + clock(30)
      + sweep() + line("verify") + sweep())

write("server", "odd_datagrams",
      bytes([0x2c]) + control(30, b",") + control(30, b"A") + control(30, b"")
      + control(30, b",more") + zonep(31, b"\x0a\x0b\x0c\x0d") + zonep(31, b"")
      + zonep(31, bytes(600)) + client(31, bytes([1, 1]) * 300) + client(32, b"", fail=True)
      + client(32, b"") + notify(0, 2) + notify(1, 1) + notify(2, 3)
      + zonep(33, post(b"N" * 121, b"p")) + client(34, bytes([9, 1])))

# 65 connections, then eight datagrams from unknown hosts: the generator is
# seeded alike for every input, and the eighth overload draws the box.
write("server", "overload",
      bytes([0]) + b"".join(client(h, echo()) for h in range(65))
      + b"".join(client(65 + i % 5, echo()) for i in range(8))
      + client(69, listreq(0)) + clock(11) + sweep() + client(69, echo()))

# Small tables (4 connections, 3 locks): hosts come, are refused, go and
# come back; locks fill up and move.
write("server", "overload_small_tables",
      bytes([64]) + b"".join(client(h, echo()) for h in range(6))
      + client(2, disconnect()) + client(5, listreq(0)) + acks(5, 0, 3)
      + line("lock A a") + line("lock B b") + line("lock C c") + line("lock D d")
      + line("unlock A") + line("lock D d") + client(0, disconnect()) + clock(11) + sweep()
      + b"".join(client(h, echo()) for h in range(6, 10)))

# A large connection table (200): one summary line instead of per-host lines.
write("server", "overload_large_table",
      bytes([128]) + b"".join(client(h, echo()) for h in range(70))
      + clock(11) + sweep() + b"".join(client(h, echo()) for h in range(0, 70, 3))
      + clock(11) + sweep())

# A public server (flags 32 without 4) with small tables: forged hosts
# heard once fill the table and give their slots away, list requests from
# many hosts take over one another's transfers (3 at most), short datagrams
# on every port, acknowledgements of chunk -1 until the transfer's bound,
# and a host whose port moves (host 70 + h is host h at another port).
write("server", "public_forged",
      bytes([0x20 | 64]) + bulk(40, 20, 3, 3, 200)
      + b"".join(client(h, listreq(0)) for h in range(8))
      + client(9, bytes([1, 1, 2])) + client(9, bytes([1, 3, 0, 0])) + client(9, bytes([1]))
      + zonep(9, b"\x01\x02\x03") + control(9, b"")
      + client(7, ack(-1)) + acks(7, -1, 200) + client(7 + 70, echo()) + client(7, ack(0))
      + clock(11) + sweep() + b"".join(client(h, echo()) for h in range(10, 20)))

# The same with a transfer that ends after its first window and one more
# chunk for each of its chunks.
write("server", "public_send_once",
      bytes([0x20 | 8]) + bulk(41, 40, 4, 4, 150) + client(3, listreq(0))
      + acks(3, 0, 2) + acks(3, -1, 60) + client(3, listreq(0)) + acks(3, 0, 40))

# --- locks_file: the bytes of locks.dat ----------------------------------

def lockfile(pairs, count=None):
    b = bytearray(struct.pack("<h", len(pairs) if count is None else count))
    for n, p in pairs:
        b += n[:32].ljust(32, b"\0") + p[:32].ljust(32, b"\0")
    return bytes(b)


write("locks_file", "two_locks", lockfile([(b"Alpha ", b"secret"), (b"Beta ", b"")]))
write("locks_file", "full_fields", lockfile([(b"N" * 32, b"P" * 32)]))
write("locks_file", "empty", lockfile([]))
write("locks_file", "count_too_big", lockfile([(b"A ", b"a")], count=70))
write("locks_file", "negative_count", lockfile([(b"A ", b"a")], count=-1))
write("locks_file", "cut_record", lockfile([(b"A ", b"a"), (b"B ", b"b")])[:100])


# --- islocked: flags, locks, zone name, post password --------------------

def txt(s):
    return bytes([len(s)]) + s


def islocked(priv, locks, name, pw):
    b = bytes([(1 if priv else 0) | 2 * len(locks)])
    for n, p in locks:
        b += txt(n) + txt(p)
    return b + txt(name) + txt(pw)


write("islocked", "prefix", islocked(False, [(b"Alpha ", b"sec")], b"Alphabet", b"xsecx"))
write("islocked", "inner", islocked(False, [(b"Alpha ", b"sec")], b"My Alpha zone", b"no"))
write("islocked", "private_empty_lock", islocked(True, [(b"", b""), (b" ", b"")], b"Zone", b""))
write("islocked", "private_none", islocked(True, [(b"Beta ", b"b")], b"Gamma", b"b"))
write("islocked", "short_name", islocked(False, [(b"Alpha ", b"s"), (b"A", b"q")], b"Alp", b"s"))

# --- operator: keys ------------------------------------------------------

write("operator", "commands",
      b"fake\nFaKe extra\nlock Alpha secret word\nlock Alpha other\nunlock Alpha\n"
      b"unlock Alpha\nlock\nunlock\ndrop FAKE Zone!\ndrop   spaced  name \nverify\nkill\nhide\n"
      b"fakes\n fake\nfake\tx\n")
write("operator", "editing", b"lockk\x08 Be\x08eta pw\x1b\n" + b"x" * 140 + b"\n\x08\x08\n")
write("operator", "many_locks", b"".join(b"lock L%d p\n" % i for i in range(67)))
write("operator", "fake_expiry", b"fake\n" * 3 + b"verify\n" * 185)
write("operator", "bans", b"ban 10.0.0.0/8\nban 10.1.2.3\nBAN 10.1.2.3/32\nunban 10.0.0.0/8\nban 10.0.0.1/8\nunban 10.1.2.3\nban 0.0.0.0/0\nunban\nban x\n")

# --- web: zones, then counters -------------------------------------------

def webzone(name, desc, ip=b"\x7f\x00\x00\x01", port=0x1234, players=3, ver=7, live=1_000_000_185):
    return (bytes([len(name)]) + name + struct.pack("<H", len(desc)) + desc + ip
            + struct.pack("<HhiI", port, players, ver, live))


def web(zones, counters=b""):
    return bytes([len(zones)]) + b"".join(zones) + counters


write("web", "hostile_texts", web([
    webzone(b"<img src=x onerror=alert(1)>", b"<b>bold</b> & \"quotes\" \\ back"),
    webzone(b"ctl\x01\x1f\x7f\t\r\n", b"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"),
    webzone(b"bad \xff \xc0\xaf \xed\xa0\x80", b"cut \xe2\x82", players=-2, ver=-5),
    webzone(b"sep \xe2\x80\xa8 \xe2\x80\xa9", b"", live=0),
]))
write("web", "counters", web([webzone(b"Alpha", b"first")], b"\xff" * 8 + bytes(range(1, 200))))
write("web", "long_texts", web([webzone(b"N" * 120, b"D" * 400)]))
