// Malformed input against the real binary: datagrams of every awkward length
// and type on the three ports, texts that run on past their fields, hostile
// bytes, full tables, and damaged lock files.
//
// Before a probe the shared datagram buffer is filled with 0xEE by a peer of
// its own, so a reply that carries bytes its datagram did not supply shows
// them. Every probe is followed by a datagram whose answer is known:
// what arrives ahead of that answer is everything the probe brought.
#include "harness.h"

using namespace e2e;

namespace {

constexpr uint8_t dirt_byte = 0xee;

std::string hex(const bytes &b) {
    std::string s;
    char t[4];
    for (uint8_t c : b) {
        snprintf(t, sizeof t, "%02x ", c);
        s += t;
    }
    return s;
}

std::vector<std::string> hex_all(const std::vector<bytes> &v) {
    std::vector<std::string> s;
    for (auto &b : v) s.push_back(hex(b));
    return s;
}

// Fills the server's shared datagram buffer with 0xEE: a 600-byte echo
// request (cut to 512 and handled) from a host of its own.
class dirt {
  public:
    explicit dirt(server &s) : s_(s) {}
    ::testing::AssertionResult operator()() {
        bytes b(600, dirt_byte);
        b[1] = 1;
        d_.send(s_.port.client, b);
        auto r = d_.recv();
        if (!r || *r != bytes{dirt_byte, 2, dirt_byte, dirt_byte, dirt_byte, dirt_byte})
            return ::testing::AssertionFailure() << "no echo reply to the dirt: " << (r ? hex(*r) : "nothing");
        return ::testing::AssertionSuccess();
    }

  private:
    server &s_;
    udp d_{"127.0.0.250"};
};

// What the server's port sends to c ahead of the datagram want.
std::optional<std::vector<bytes>> answers_before(const udp &c, uint16_t port, const bytes &want) {
    std::vector<bytes> got;
    auto end = clk::now() + 3000ms;
    while (got.size() < 64 && clk::now() < end) {
        sockaddr_in from{};
        auto r = c.recv(std::chrono::duration_cast<ms>(end - clk::now()), &from);
        if (!r) break;
        // Not from the server: a stray of some other test on this machine.
        if (ntohs(from.sin_port) != port) continue;
        if (*r == want) return got;
        got.push_back(*r);
    }
    std::string seen;
    for (auto &b : got) seen += "\n  " + hex(b);
    ADD_FAILURE() << "no " << hex(want) << "; came:" << seen;
    return std::nullopt;
}

// What c was sent in answer to everything it sent before: c sends an echo
// request of its own and takes what arrives ahead of the echo reply.
std::optional<std::vector<bytes>> client_answers(const udp &c, uint16_t port) {
    static uint32_t seq = 0;
    bytes e{0xb0, 1, 0, 0, 0, 0};
    put32(e, 2, ++seq);
    c.send(port, e);
    bytes want = e;
    want[1] = 2;
    return answers_before(c, port, want);
}

// The same on the zone port, with a handshake.
std::optional<std::vector<bytes>> zone_answers(const udp &z, uint16_t port) {
    static uint8_t seq = 0;
    ++seq;
    z.send(port, {0xb1, seq, 0xb2, 0xb3});
    bytes want{1, 0, 0xb1, seq, 0xb2, 0xb3};
    return answers_before(z, port, want);
}

// The bytes of the zone-list entry of a zone posted from addr.
bytes entry_of(const char *addr, const zone_post &z, const std::string &desc) {
    bytes e(14 + 64, 0);
    uint32_t ip = addr_of(addr);
    memcpy(&e[0], &ip, 4);
    put16(e, 4, z.port);
    put16(e, 6, uint16_t(z.players));
    put16(e, 8, 1);
    put32(e, 10, uint32_t(z.ver));
    memcpy(&e[14], z.name.data(), std::min<size_t>(64, z.name.size()));
    e.insert(e.end(), desc.begin(), desc.end());
    e.push_back(0);
    return e;
}

// GCC 12 at -O3 sees past the ends of these small vectors, which grow by
// insert and are written below their size (false -Warray-bounds and
// -Wstringop-overflow/overread reports; clean at -O2 and with clang).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif
bytes data_chunk(uint8_t tag0, uint32_t n, const bytes &file) {
    bytes b{tag0, 3, 0, 0, 0, 0, 0, 0x0a, 0, 0, 0, 0};
    put32(b, 2, n);
    put32(b, 8, uint32_t(file.size()));
    size_t at = size_t(n) * 480;
    b.insert(b.end(), file.begin() + long(at), file.begin() + long(std::min(file.size(), at + 480)));
    return b;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Acknowledge chunks 0 to 7 in order: each of the first seven brings the
// next chunk, the eighth ends the transfer.
void ack_all_eight(const udp &t, uint16_t port, const bytes &file) {
    for (uint32_t n = 0; n < 8; ++n) {
        t.send(port, ack(int(n)));
        if (n == 7) break;
        auto d = t.recv();
        ASSERT_TRUE(d.has_value());
        EXPECT_EQ(hex(*d), hex(data_chunk(tag, n + 1, file)));
    }
}

std::vector<list_entry> zone_list(server &s) {
    udp c(fresh_host());
    auto r = fetch_list(c, s.port.client, INT32_MIN);
    EXPECT_EQ(r.error, "");
    return parse_list(r.file).value_or(std::vector<list_entry>{});
}

// Eight zones of 479 bytes each: a list of 3833 bytes in chunks 0 to 7.
struct eight_zones {
    std::vector<zone_post> posts;
    bytes file{1};
    eight_zones() {
        for (int i = 0; i < 8; ++i) {
            std::string desc(400, char('a' + i));
            posts.push_back({.name = "Big " + std::to_string(i), .password = "pw", .desc = desc, .ver = i});
            auto e = entry_of("127.0.0.20", posts.back(), desc);
            file.insert(file.end(), e.begin(), e.end());
        }
    }
    ::testing::AssertionResult post(server &s) const {
        udp zs("127.0.0.20");
        for (auto &p : posts)
            if (auto r = post_ok(s, zs, p); !r) return r;
        return ::testing::AssertionSuccess();
    }
};

} // namespace

// ---------------------------------------------------------------------------
// Zone port.

// Up to 93 bytes a handshake, answered with the bytes it supplied and zeros;
// 94 to 512 a post whose texts end with the datagram; longer ones nothing.
TEST(zoneport, LengthsAroundEveryLimit) {
    struct length_case {
        const char *what;
        bytes datagram;
        bytes reply;      // empty: none
        std::string name; // empty: nothing posted
        std::string desc;
    };
    auto post = [](size_t len, const std::string &name, char desc_from) {
        bytes b(len, 0);
        memcpy(&b[14], name.data(), name.size());
        for (size_t i = 94; i < len; ++i) b[i] = uint8_t(desc_from + (i - 94) % 26);
        return b;
    };
    std::string run_on(400, 0);
    for (size_t i = 0; i < 400; ++i) run_on[i] = char('a' + i % 26);
    bytes b93(93, 0x33);
    b93[0] = 0x21, b93[1] = 0x22, b93[2] = 0x23, b93[3] = 0x24;
    const length_case cases[] = {
        {"empty", {}, {1, 0, 0, 0, 0, 0}, "", ""},
        {"1 byte", {0x11}, {1, 0, 0x11, 0, 0, 0}, "", ""},
        {"2 bytes", {0x11, 0x12}, {1, 0, 0x11, 0x12, 0, 0}, "", ""},
        {"3 bytes", {0x11, 0x12, 0x13}, {1, 0, 0x11, 0x12, 0x13, 0}, "", ""},
        {"4 bytes", {0x11, 0x12, 0x13, 0x14}, {1, 0, 0x11, 0x12, 0x13, 0x14}, "", ""},
        {"93 bytes", b93, {1, 0, 0x21, 0x22, 0x23, 0x24}, "", ""},
        {"94 bytes", post(94, "P94", 'a'), {}, "P94", "NO DESCRIPTION!"},
        {"95 bytes", post(95, "P95", 'd'), {}, "P95", "d"},
        {"511 bytes", post(511, "P511", 'a'), {}, "P511", run_on},
        {"512 bytes", post(512, "P512", 'a'), {}, "P512", run_on},
        {"513 bytes", post(513, "P513", 'a'), {}, "", ""},
        {"largest datagram", post(65507, "PMAX", 'a'), {}, "", ""},
    };
    server s({.letters = "v"});
    dirt dirty(s);
    udp zs("127.0.0.30");
    std::vector<const length_case *> posted;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(dirty());
        size_t m = s.mark();
        zs.send(s.port.zone, c.datagram);
        auto got = zone_answers(zs, s.port.zone);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(hex_all(*got), hex_all(c.reply.empty() ? std::vector<bytes>{} : std::vector<bytes>{c.reply}));
        if (c.name.empty()) {
            EXPECT_FALSE(s.has_line_since(m, "ZONE")) << s.lines().back();
        } else {
            EXPECT_TRUE(s.expect_lines({"ZONE POSTED:", c.name}));
            posted.push_back(&c);
        }
    }
    auto v = zone_list(s);
    ASSERT_EQ(v.size(), posted.size());
    for (size_t i = 0; i < v.size(); ++i) {
        SCOPED_TRACE(posted[i]->what);
        EXPECT_EQ(v[i].name, posted[i]->name);
        EXPECT_EQ(v[i].desc, posted[i]->desc);
        EXPECT_EQ(v[i].ip, addr_of("127.0.0.30"));
    }
    ASSERT_TRUE(s.sync());
    EXPECT_EQ(s.stop(), 0);
}

// A name with no zero byte runs to the end of the datagram; over 120
// characters it raises the two boxes with the bytes sent, control bytes
// written out, and nothing is listed or answered.
TEST(zoneport, OverlongNamesWithoutAZeroByte) {
    // Each byte of the name and how stderr shows it in the box.
    const std::pair<char, const char *> hostile[] = {
        {'%', "%"},     {'n', "n"},     {'%', "%"},  {'s', "s"},  {'%', "%"},  {'x', "x"},  {'\x1b', "^["},
        {'[', "["},     {'2', "2"},     {'J', "J"},  {'\x1b', "^["}, {']', "]"},  {'0', "0"},  {';', ";"},
        {'t', "t"},     {'\x07', "^G"}, {'\n', "^J"}, {'\r', "^M"}, {'\t', "^I"}, {'\xff', "\\xff"},
    };
    server s({.letters = "v"});
    dirt dirty(s);
    udp zs("127.0.0.31");
    const std::string first = "QEL WINDOW: SECURITY WARNING!! The Zone name is too long\r\n"
                              "This would have crashed PROGRAM! A normal zone would not send this error.\r\n"
                              "MOST LIKELY CAUSE: Hacker. Zone name:\r\n";
    const std::string second = "QEL WINDOW: SECURITY ERROR sent from IP: 127.0.0.31\n";
    for (size_t len : {121u, 466u, 498u}) {
        SCOPED_TRACE(len);
        std::string name, shown;
        for (size_t i = 0; name.size() < len; ++i) {
            name += hostile[i % std::size(hostile)].first;
            shown += hostile[i % std::size(hostile)].second;
        }
        bytes d(14 + len, 0x01);
        memcpy(&d[14], name.data(), len);
        ASSERT_TRUE(dirty());
        size_t m = s.mark();
        size_t e = s.err_raw().size();
        zs.send(s.port.zone, d);
        auto got = zone_answers(zs, s.port.zone);
        ASSERT_TRUE(got.has_value());
        EXPECT_TRUE(got->empty());
        ASSERT_TRUE(eventually([&] { return s.err_raw().find(second, e) != std::string::npos; }));
        EXPECT_EQ(s.err_raw().substr(e), first + shown + "\n" + second);
        EXPECT_FALSE(s.has_line_since(m, "ZONE"));
    }
    EXPECT_TRUE(zone_list(s).empty());
    ASSERT_TRUE(s.sync());
    EXPECT_EQ(s.stop(), 0);
}

// A name that fills its 32 bytes runs on into the password; a password that
// fills its 48 bytes runs on into the description. Each whole text is the
// key or the password of the zone.
TEST(zoneport, FieldsThatRunOn) {
    server s({.letters = "v"});
    dirt dirty(s);
    udp zs("127.0.0.32");
    auto raw = [](const std::string &from14) {
        bytes b(std::max<size_t>(94, 14 + from14.size() + 1), 0);
        memcpy(&b[14], from14.data(), from14.size());
        return b;
    };
    const std::string name32 = "A name of exactly thirty-two ch.";
    ASSERT_EQ(name32.size(), 32u);
    const std::string pw48(48, 'q');

    struct run_on_case {
        const char *what;
        bytes datagram;
        std::vector<std::string> lines;
    };
    const run_on_case cases[] = {
        {"name into password", raw(name32 + "pw"), {"ZONE POSTED:", name32 + "pw"}},
        {"the same again", raw(name32 + "pw"), {"ZONE UPDATED:", name32 + "pw"}},
        {"the name alone is another zone", raw(name32 + std::string(1, '\0') + "pw"), {"ZONE POSTED:", name32}},
        {"password into description", raw("RunPw" + std::string(27, '\0') + pw48 + "tail"), {"ZONE POSTED:", "RunPw"}},
        {"password without the run-on", raw("RunPw" + std::string(27, '\0') + pw48), {"ZONE CONFLICT:", "RunPw"}},
        {"password with the run-on", raw("RunPw" + std::string(27, '\0') + pw48 + "tail"), {"ZONE UPDATED:", "RunPw"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(dirty());
        zs.send(s.port.zone, c.datagram);
        EXPECT_TRUE(s.expect_lines(c.lines));
        auto got = zone_answers(zs, s.port.zone);
        ASSERT_TRUE(got.has_value());
        EXPECT_TRUE(got->empty());
    }
    auto v = zone_list(s);
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0].name, name32 + "pw");
    EXPECT_EQ(v[0].desc, "NO DESCRIPTION!");
    EXPECT_EQ(v[1].name, name32);
    EXPECT_EQ(v[2].name, "RunPw");
    EXPECT_EQ(v[2].desc, "tail");
    ASSERT_TRUE(s.sync());
    EXPECT_EQ(s.stop(), 0);
}

// 258 names that differ only after their 67th byte, past the 64 bytes the
// zone list holds: 257 are listed, the 258th is refused until a place is
// free, and every lookup uses whole names.
TEST(zoneport, TwoHundredFiftyEighthNameWaitsForAPlace) {
    server s({.letters = "v"});
    udp zs("127.0.0.33");
    auto post_of = [](int i) {
        char t[8];
        snprintf(t, sizeof t, "%03d", i);
        return zone_post{.name = std::string(67, 'z') + t, .password = "pw", .desc = std::string("zone ") + t, .players = int16_t(i)};
    };
    for (int i = 0; i < 257; ++i) ASSERT_TRUE(post_ok(s, zs, post_of(i))) << i;
    zs.send(s.port.zone, post_of(257).build());
    EXPECT_TRUE(s.expect_lines({"TOO MANY ZONES POSTED!!!"}));
    // Listed zones still refresh by their whole names.
    zs.send(s.port.zone, post_of(256).build());
    EXPECT_TRUE(s.expect_lines({"ZONE UPDATED:", post_of(256).name}));
    // The zone port still answers.
    auto got = zone_answers(zs, s.port.zone);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->empty());

    s.type("drop " + post_of(100).name);
    EXPECT_TRUE(s.expect_lines({"ZONE DROPPED:", post_of(100).name}));
    EXPECT_TRUE(post_ok(s, zs, post_of(257)));

    auto v = zone_list(s);
    ASSERT_EQ(v.size(), 257u);
    std::set<std::string> descs;
    for (auto &e : v) {
        EXPECT_EQ(to_string(e.name_field), std::string(64, 'z'));
        descs.insert(e.desc);
    }
    EXPECT_EQ(descs.size(), 257u);
    EXPECT_FALSE(descs.count("zone 100"));
    EXPECT_TRUE(descs.count("zone 257"));
    ASSERT_TRUE(s.sync());
    EXPECT_EQ(s.stop(), 0);
}

// ---------------------------------------------------------------------------
// Client port.

// Every type at every length from 2 to 11 bytes: echo and list requests are
// answered with the bytes sent and zeros for the rest (also in the minimum
// player count), acknowledgements without a transfer and unknown types get
// nothing, a disconnect ends the connection.
// GCC 12 at -O3 sees past the ends of these small vectors, which grow by
// insert and are written below their size (false -Warray-bounds and
// -Wstringop-overflow/overread reports; clean at -O2 and with clang).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif
TEST(clientport, EveryTypeAtEveryShortLength) {
    server s({.letters = "v"});
    dirt dirty(s);
    udp zs("127.0.0.20");
    const zone_post low{.name = "Low", .password = "l", .desc = "few", .players = 0, .ver = 1};
    const zone_post high{.name = "High", .password = "h", .desc = "many", .players = 30000, .ver = 2};
    ASSERT_TRUE(post_ok(s, zs, low));
    ASSERT_TRUE(post_ok(s, zs, high));
    const bytes e_low = entry_of("127.0.0.20", low, low.desc), e_high = entry_of("127.0.0.20", high, high.desc);
    auto list_for = [&](int32_t players) {
        bytes f{1};
        if (low.players >= players) f.insert(f.end(), e_low.begin(), e_low.end());
        if (high.players >= players) f.insert(f.end(), e_high.begin(), e_high.end());
        return f;
    };

    udp t("127.0.0.21");
    constexpr uint8_t t0 = 0x60;
    for (int type = 0; type < 256; ++type) {
        for (size_t len = 2; len <= 11; ++len) {
            SCOPED_TRACE("type " + std::to_string(type) + ", " + std::to_string(len) + " bytes");
            bytes p(len);
            p[0] = t0;
            p[1] = uint8_t(type);
            for (size_t i = 2; i < len; ++i) p[i] = uint8_t(0x40 + i);
            auto at = [&](size_t i) -> uint8_t { return i < len ? p[i] : 0; };

            std::vector<bytes> want;
            if (type == 1) want.push_back({t0, 2, at(2), at(3), at(4), at(5)});
            if (type == 3) {
                bytes r{t0, 4};
                for (size_t i = 2; i < 10; ++i) r.push_back(at(i));
                want.push_back(r);
                int32_t players = int32_t(at(7) | at(8) << 8 | at(9) << 16 | uint32_t(at(10)) << 24);
                bytes f = list_for(players);
                // One chunk: sent five times.
                for (int i = 0; i < 5; ++i) want.push_back(data_chunk(t0, 0, f));
            }

            ASSERT_TRUE(dirty());
            size_t m = s.mark();
            t.send(s.port.client, p);
            auto got = client_answers(t, s.port.client);
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(hex_all(*got), hex_all(want));
            if (type == 7) {
                // Gone, and made anew by the echo that followed.
                EXPECT_TRUE(s.expect_lines({"1 Connections established.", "2 Connections established."}));
            } else {
                EXPECT_FALSE(s.has_line_since(m, "1 Connections"));
            }
            if (type == 3) {
                // The acknowledgement ends the transfer and is not answered.
                t.send(s.port.client, ack(0));
                auto rest = client_answers(t, s.port.client);
                ASSERT_TRUE(rest.has_value());
                EXPECT_TRUE(rest->empty());
                EXPECT_TRUE(eventually([&] { return s.temp_files().empty(); }));
            }
            if (HasFailure()) return;
        }
    }

    // Longer datagrams are cut to 512 bytes and handled.
    for (size_t len : {512u, 513u, 1500u, 65507u}) {
        SCOPED_TRACE(len);
        bytes p(len, 0x77);
        p[0] = t0;
        p[1] = 1;
        ASSERT_TRUE(dirty());
        t.send(s.port.client, p);
        auto got = client_answers(t, s.port.client);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(hex_all(*got), hex_all({{t0, 2, 0x77, 0x77, 0x77, 0x77}}));
    }
    ASSERT_TRUE(s.sync());
    EXPECT_EQ(s.stop(), 0);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// A 1-byte datagram is of type 0 whatever came before it: right after a
// data chunk, from the host in the transfer or another one, it is never
// taken for the list request of the chunk's header.
TEST(clientport, OneByteDatagramRightAfterAChunkIsNotAnswered) {
    server s({.letters = "v"});
    eight_zones z;
    ASSERT_TRUE(z.post(s));
    udp t("127.0.0.21"), u("127.0.0.22");
    t.send(s.port.client, list_request(0));
    auto r = t.recv();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->size(), 10u);
    for (uint32_t n = 0; n < 5; ++n) {
        auto d = t.recv();
        ASSERT_TRUE(d.has_value());
        EXPECT_EQ(hex(*d), hex(data_chunk(tag, n, z.file)));
    }
    // Unmarking acknowledgements release chunks 5 to 7, then chunk 0 again
    // and again.
    auto next_chunk = [&, k = 5u]() mutable {
        t.send(s.port.client, ack(-1));
        auto d = t.recv();
        uint32_t want = k <= 7 ? k++ : 0;
        if (!d) return ::testing::AssertionFailure() << "no chunk " << want;
        if (*d != data_chunk(tag, want, z.file)) return ::testing::AssertionFailure() << "not chunk " << want << ": " << hex(*d);
        return ::testing::AssertionSuccess();
    };
    for (int v = 0; v < 256; ++v) {
        SCOPED_TRACE(v);
        ASSERT_TRUE(next_chunk());
        t.send(s.port.client, {uint8_t(v)});
        ASSERT_TRUE(next_chunk());
        u.send(s.port.client, {uint8_t(v)});
        for (const udp *c : {&t, &u}) {
            auto got = client_answers(*c, s.port.client);
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(hex_all(*got), hex_all({}));
        }
        if (HasFailure()) return;
    }
    // The transfer is as it was: acknowledging every chunk in turn ends it.
    ack_all_eight(t, s.port.client, z.file);
    auto rest = client_answers(t, s.port.client);
    ASSERT_TRUE(rest.has_value());
    EXPECT_TRUE(rest->empty());
    EXPECT_TRUE(eventually([&] { return s.temp_files().empty(); }));
    EXPECT_EQ(s.stop(), 0);
}

// Acknowledgements for -1, for the chunk count len/480 + 1 and beyond, up
// to 32767 and down to -32768, mark nothing: during a transfer each releases
// one chunk, without one they get nothing.
TEST(clientport, AcknowledgementsOutsideTheFileMarkNothing) {
    server s({.letters = "v"});
    eight_zones z;
    ASSERT_TRUE(z.post(s));
    ASSERT_EQ(z.file.size() / 480 + 1, 8u);
    const int outside[] = {-1, 8, 9, 32767, -32768, 256};
    udp t("127.0.0.21");

    for (int n : outside) t.send(s.port.client, ack(n));
    auto none = client_answers(t, s.port.client);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());

    t.send(s.port.client, list_request(0));
    auto r = t.recv();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->size(), 10u);
    for (uint32_t n = 0; n < 5; ++n) {
        auto d = t.recv();
        ASSERT_TRUE(d.has_value());
        EXPECT_EQ(hex(*d), hex(data_chunk(tag, n, z.file)));
    }
    // Chunks 5 to 7 in order, then the lowest unacknowledged one: chunk 0,
    // so none of them marked a chunk.
    const uint32_t released[] = {5, 6, 7, 0, 0, 0};
    for (size_t i = 0; i < std::size(outside); ++i) {
        SCOPED_TRACE(outside[i]);
        t.send(s.port.client, ack(outside[i]));
        auto d = t.recv();
        ASSERT_TRUE(d.has_value());
        EXPECT_EQ(hex(*d), hex(data_chunk(tag, released[i], z.file)));
    }
    // Chunk 7, the last, is acknowledged like the others and ends the transfer.
    ack_all_eight(t, s.port.client, z.file);
    for (int n : outside) t.send(s.port.client, ack(n));
    auto after = client_answers(t, s.port.client);
    ASSERT_TRUE(after.has_value());
    EXPECT_TRUE(after->empty());
    EXPECT_TRUE(eventually([&] { return s.temp_files().empty(); }));
    EXPECT_EQ(s.stop(), 0);
}

// With 65 connections a 66th host gets nothing, whatever it sends, and
// changes nothing: its disconnect removes no one.
TEST(clientport, SixtySixthHostGetsNothingWhateverItSends) {
    server s({.letters = "v"});
    std::vector<std::unique_ptr<udp>> hosts;
    for (int i = 0; i < 65; ++i) {
        hosts.push_back(std::make_unique<udp>("127.0.1." + std::to_string(i + 1)));
        auto got = client_answers(*hosts.back(), s.port.client);
        ASSERT_TRUE(got.has_value()) << i;
    }
    EXPECT_TRUE(s.expect_lines({"65 Connections established."}));
    bytes big(600, 0x01);
    big[0] = tag;
    const bytes sent[] = {echo_request(), list_request(0), ack(0), ack(-1), disconnect(), {tag}, big, {tag, 9, 9}};
    udp extra("127.0.1.66");
    size_t m = s.mark();
    for (const auto &d : sent) {
        SCOPED_TRACE(hex(d));
        extra.send(s.port.client, d);
        EXPECT_TRUE(s.expect_lines({"USERS Overloaded! Too many users!"}));
    }
    EXPECT_TRUE(extra.quiet());
    // All 65 are still there and served.
    for (auto &h : hosts) {
        auto got = client_answers(*h, s.port.client);
        ASSERT_TRUE(got.has_value());
        EXPECT_TRUE(got->empty());
    }
    EXPECT_FALSE(s.has_line_since(m, "64 Connections"));
    EXPECT_FALSE(s.has_line_since(m, "66 Connections"));
    ASSERT_TRUE(s.sync());
    EXPECT_EQ(s.stop(), 0);
}

// ---------------------------------------------------------------------------
// Control port.

// Of every first byte only "," is answered and only "A" shows the console;
// what follows the first byte does not count.
TEST(controlport, EveryFirstByte) {
    server s({.letters = "vh"});
    udp p("127.0.0.40");
    // Hidden: typing is not taken.
    s.type("lock Hidden");
    p.send(s.port.control, {});
    for (int b = 0; b < 256; ++b) {
        if (b == ',' || b == 'A') continue;
        p.send(s.port.control, {uint8_t(b)});
        p.send(s.port.control, {uint8_t(b), ','});
        p.send(s.port.control, {uint8_t(b), 'A', ','});
    }
    p.send(s.port.control, to_bytes(","));
    auto r = p.recv();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, to_bytes(std::string("VORK 1.08\0", 10)));
    EXPECT_TRUE(p.quiet());

    s.type("lock StillHidden");
    ASSERT_TRUE(s.sync());
    EXPECT_FALSE(s.has_line_since(0, "Name set"));
    EXPECT_FALSE(s.has_file("locks.dat"));

    p.send(s.port.control, to_bytes("A,"));
    EXPECT_TRUE(p.quiet());
    s.type("lock Shown");
    EXPECT_TRUE(s.expect_lines({"Name set locked!"}));
    EXPECT_TRUE(eventually([&] { return s.file("locks.dat") == std::string("\x01\x00Shown ", 8) + std::string(58, '\0'); }));
    // The control port writes nothing on the console.
    for (auto &l : s.lines()) EXPECT_EQ(l.find("VORK"), std::string::npos);
    EXPECT_EQ(s.stop(), 0);
}

// ---------------------------------------------------------------------------
// locks.dat.

namespace {

std::string field(const std::string &s) {
    std::string f = s.substr(0, 32);
    f.resize(32, '\0');
    return f;
}

std::string lock_record(const std::string &name, const std::string &pw) { return field(name) + field(pw); }

std::string count16(int c) { return std::string{char(c & 0xff), char((c >> 8) & 0xff)}; }

// Records "L<i> " with password "p<i>", from 0.
std::string records(int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += lock_record("L" + std::to_string(i) + " ", "p" + std::to_string(i));
    return r;
}

} // namespace

// A damaged lock file loads the whole records it holds, as far as its count
// and the table allow, and says so; the next save writes what was loaded.
TEST(lockfile, DamagedFileLoadsWhatItHolds) {
    const std::string n32(32, 'N'), p32(32, 'P');
    struct damaged_case {
        const char *what;
        std::string file;
        int loaded; // -1: no damage reported
        const char *command;
        const char *answer;
        std::string saved; // locks.dat after the command
    };
    const damaged_case cases[] = {
        {"count -1 over one record", count16(-1) + records(1), 0, "lock Zed z", "Name set locked!",
         count16(1) + lock_record("Zed ", "z")},
        {"count -32768 over one record", count16(-32768) + records(1), 0, "lock Zed z", "Name set locked!",
         count16(1) + lock_record("Zed ", "z")},
        {"count 67 over three records", count16(67) + records(3), 3, "lock Zed z", "Name set locked!",
         count16(4) + records(3) + lock_record("Zed ", "z")},
        {"count 32767 over two records", count16(32767) + records(2), 2, "lock Zed z", "Name set locked!",
         count16(3) + records(2) + lock_record("Zed ", "z")},
        {"count 67 over 67 records", count16(67) + records(67), 66, "unlock L0", "Name set unlocked!",
         count16(65) + lock_record("L65 ", "p65") + records(65).substr(64)},
        {"a record cut in half", count16(2) + records(2).substr(0, 96), 1, "lock Zed z", "Name set locked!",
         count16(2) + records(1) + lock_record("Zed ", "z")},
        {"the count cut in half", std::string(1, '\x01'), 0, "lock Zed z", "Name set locked!",
         count16(1) + lock_record("Zed ", "z")},
        {"an empty file", "", 0, "lock Zed z", "Name set locked!", count16(1) + lock_record("Zed ", "z")},
        {"more records than counted", count16(1) + records(2).substr(0, 100), -1, "lock Zed z", "Name set locked!",
         count16(2) + records(1) + lock_record("Zed ", "z")},
        {"fields with no zero byte", count16(1) + n32 + p32, -1, "lock Zed z", "Name set locked!",
         count16(2) + n32 + p32 + lock_record("Zed ", "z")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        server s({.letters = "v", .files = {{"locks.dat", c.file}}});
        size_t damaged = 0;
        for (auto &l : s.lines())
            if (l.rfind("locks.dat damaged", 0) == 0) {
                ++damaged;
                if (c.loaded >= 0) {
                    std::string tail = ": " + std::to_string(c.loaded) + " locks loaded.";
                    EXPECT_GE(l.size(), tail.size());
                    EXPECT_EQ(l.substr(l.size() - std::min(l.size(), tail.size())), tail);
                }
            }
        EXPECT_EQ(damaged, c.loaded >= 0 ? 1u : 0u);
        // Loading does not write.
        EXPECT_EQ(s.file("locks.dat"), c.file);
        s.type(c.command);
        EXPECT_TRUE(s.expect_lines({c.answer}));
        EXPECT_TRUE(eventually([&] { return s.file("locks.dat") == c.saved; }))
            << "locks.dat of " << s.file("locks.dat").size() << " bytes";
        EXPECT_EQ(s.stop(), 0);
    }
}

// A field without a zero byte is a text of exactly 32 bytes: the name does
// not run on into the password, nor the password into the "AA" after it.
TEST(lockfile, FieldsWithNoZeroByteAreThirtyTwoBytes) {
    const std::string n32(32, 'N'), p32(32, 'P');
    server s({.letters = "v", .files = {{"locks.dat", count16(1) + n32 + p32 + "AA"}}});
    udp zs("127.0.0.50");
    // The lock name's first 31 bytes are a prefix of this name.
    const std::string n31(31, 'N');
    zs.send(s.port.zone, zone_post{.name = n31, .password = std::string(31, 'P')}.build());
    EXPECT_TRUE(s.expect_lines({"ZONE DENIED:", n31}));
    EXPECT_TRUE(post_ok(s, zs, {.name = n31, .password = "x" + p32}));
    ASSERT_TRUE(s.sync());
    EXPECT_EQ(s.stop(), 0);
}
