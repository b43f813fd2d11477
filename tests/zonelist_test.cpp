// The zone-list file and its transfer in 480-byte chunks, each released by
// the client's acknowledgements.
#include <functional>
#include <map>
#include <sys/stat.h>

#include "server/shared.h"
#include "server/stats.h"
#include "server/zonesave.h"
#include "support.h"

namespace {

using lines = std::vector<std::string>;

// One entry of the zone-list file, built from the outside: address in
// network order, the port's two bytes as posted, the low 16 bits of the
// player count, 01 00, the version, a 64-byte name field and the
// description with its NUL.
bytes entry(const char *ip, uint16_t posted_port, int32_t qels, int32_t ver, const std::string &name,
            const std::string &desc) {
    bytes e;
    unsigned a[4];
    sscanf(ip, "%u.%u.%u.%u", &a[0], &a[1], &a[2], &a[3]);
    for (unsigned x : a) e.push_back(uint8_t(x));
    // post() puts the port little-endian at byte 4; the file keeps those bytes.
    e.push_back(uint8_t(posted_port));
    e.push_back(uint8_t(posted_port >> 8));
    e.push_back(uint8_t(qels));
    e.push_back(uint8_t(qels >> 8));
    e.push_back(1);
    e.push_back(0);
    for (int i = 0; i < 4; ++i) e.push_back(uint8_t(uint32_t(ver) >> (8 * i)));
    bytes field(64, 0);
    memcpy(field.data(), name.data(), std::min<size_t>(name.size(), 64));
    e.insert(e.end(), field.begin(), field.end());
    e.insert(e.end(), desc.begin(), desc.end());
    e.push_back(0);
    return e;
}

bytes list_file(const std::vector<bytes> &entries) {
    bytes f{1};
    for (const auto &e : entries) f.insert(f.end(), e.begin(), e.end());
    return f;
}

// A data chunk: xx 03 n(4) 00 0A len(4) data.
struct chunk_ {
    uint8_t tag = 0;
    int32_t n = -1;
    int32_t len = -1;
    bytes data;
};

bool is_chunk(const fake_net::dgram &d) { return d.data.size() >= 12 && d.data[1] == 3; }

chunk_ as_chunk(const fake_net::dgram &d) {
    chunk_ c;
    EXPECT_TRUE(is_chunk(d));
    if (!is_chunk(d)) return c;
    EXPECT_EQ(d.data[6], 0x00);
    EXPECT_EQ(d.data[7], 0x0A);
    c.tag = d.data[0];
    c.n = int32_t(get32(d.data, 2));
    c.len = int32_t(get32(d.data, 8));
    c.data.assign(d.data.begin() + 12, d.data.end());
    return c;
}

std::string desc400(char c) { return std::string(400, c); }

std::vector<std::string> ds_files(const std::filesystem::path &d) {
    std::vector<std::string> v;
    for (const auto &e : std::filesystem::directory_iterator(d))
        if (e.path().filename().string().rfind("ds", 0) == 0) v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
}

} // namespace

class zonelist : public server_test {
  protected:
    const ip_ me = host("10.9.0.1", 5001);

    // Chunk numbers sent since datagram m, all to `me`.
    std::vector<int> chunks_since(size_t m) const {
        std::vector<int> v;
        for (size_t i = m; i < net.out.size(); ++i) {
            EXPECT_TRUE(is_chunk(net.out[i])) << "datagram " << i;
            if (is_chunk(net.out[i])) v.push_back(int32_t(get32(net.out[i].data, 2)));
        }
        return v;
    }
    // Acknowledge chunk n and return the chunks that this released.
    std::vector<int> ack(int n, uint8_t tag = 0x5A) {
        size_t m = net.out.size();
        on_client(client::ack(n, tag), me);
        return chunks_since(m);
    }
    // Zones that make a file of 1 + k * 479 bytes.
    void post_wide_zones(int k) {
        for (int i = 0; i < k; ++i) post_zone("W" + std::to_string(i), "pw", 0, desc400(char('a' + i % 26)));
    }
    bool transferring() const { return ncon > 0 && con[0].f.get() >= 0; }
    // Run the transfer `who` asked for: every chunk sent to it from datagram
    // m on is acknowledged as it comes, until none follows (at most 2000).
    std::vector<chunk_> run_transfer(const ip_ &who, size_t m = 0) {
        std::vector<chunk_> got;
        auto to_who = [&](const fake_net::dgram &d) {
            return is_chunk(d) && d.peer.sin.sin_addr.s_addr == who.sin.sin_addr.s_addr;
        };
        for (int acks = 0; acks < 2000; ++acks) {
            while (m < net.out.size() && !to_who(net.out[m])) ++m;
            if (m >= net.out.size()) break;
            got.push_back(as_chunk(net.out[m++]));
            on_client(client::ack(got.back().n), who);
        }
        return got;
    }
    // Every chunk carries the file's length and, at n * 480, the file's
    // bytes; each of chunks 0 to len/480 came at least once.
    static void same_as_file(const std::vector<chunk_> &got, const bytes &file) {
        const int32_t last = int32_t(file.size() / 480);
        std::vector<bool> seen(size_t(last) + 1);
        for (const auto &c : got) {
            ASSERT_GE(c.n, 0);
            ASSERT_LE(c.n, last);
            EXPECT_EQ(c.len, int32_t(file.size()));
            const size_t at = size_t(c.n) * 480;
            const bytes slice(file.begin() + long(at), file.begin() + long(std::min(file.size(), at + 480)));
            EXPECT_EQ(c.data, slice) << "chunk " << c.n;
            seen[size_t(c.n)] = true;
        }
        for (int32_t n = 0; n <= last; ++n) EXPECT_TRUE(seen[size_t(n)]) << "chunk " << n << " never came";
    }
};

TEST_F(zonelist, FileIsWrittenByteForByte) {
    in_addr own{};
    inet_pton(AF_INET, "192.0.2.9", &own);
    myip = own.s_addr;
    const std::string n63(63, 'm'), n64(64, 'n'), n70 = std::string(64, 'o') + "pqrstu";
    on_zone(long_post("Alpha", "pw", 5, "First zone", 0x1234, 7), host("10.1.2.3"));
    on_zone(long_post("Neg", "pw", -1, "left out", 0x0001, 1), host("10.1.2.4"));
    on_zone(long_post(n63, "pw", 0, "", 0xABCD, 0x11223344), host("127.0.0.1"));
    on_zone(long_post(n64, "pw", 300, "d64", 0x0102, -1), host("10.1.2.5"));
    on_zone(long_post(n70, "pw", 0, "x", 0xFFFF, 0), host("10.1.2.6"));
    ASSERT_EQ(nzone, 5);

    const bytes want = list_file({
        entry("10.1.2.3", 0x1234, 5, 7, "Alpha", "First zone"),
        entry("192.0.2.9", 0xABCD, 0, 0x11223344, n63, "NO DESCRIPTION!"),
        entry("10.1.2.5", 0x0102, 300, -1, n64, "d64"),
        entry("10.1.2.6", 0xFFFF, 0, 0, n70, "x"),
    });
    on_client(client::list(0), me);
    ASSERT_TRUE(transferring());
    EXPECT_EQ(file_bytes(con[0].file), want);
    EXPECT_EQ(con[0].len, int32_t(want.size()));

    ASSERT_EQ(net.out.size(), 6u);
    chunk_ c = as_chunk(net.out[1]);
    EXPECT_EQ(c.tag, 0x5A);
    EXPECT_EQ(c.n, 0);
    EXPECT_EQ(c.len, int32_t(want.size()));
    EXPECT_EQ(c.data, want);
    EXPECT_EQ(net.out[1].s, sock.s);
    EXPECT_EQ(ntohs(net.out[1].peer.sin.sin_port), 5001);
}

// A zone is listed when its player count is at least the request's.
TEST_F(zonelist, FewestPlayersFiltersTheList) {
    const int16_t counts[] = {1, 3, 5, -3};
    std::vector<bytes> entries;
    for (int16_t q : counts) {
        std::string name = "Q" + std::to_string(q);
        post_zone(name, "pw", q, "", host("10.1.0.1"));
        entries.push_back(entry("10.1.0.1", 0x1234, q, 7, name, "NO DESCRIPTION!"));
    }
    int i = 0;
    for (int32_t p : {-5, -3, 0, 3, 5, 6, 70000}) {
        SCOPED_TRACE(p);
        std::vector<bytes> listed;
        for (size_t k = 0; k < 4; ++k)
            if (counts[k] >= p) listed.push_back(entries[k]);
        const ip_ h = host(("10.2.0." + std::to_string(++i)).c_str());
        on_client(client::list(p), h);
        int c = find_ip(h);
        ASSERT_GE(c, 0);
        ASSERT_GE(con[size_t(c)].f.get(), 0);
        EXPECT_EQ(file_bytes(con[size_t(c)].file), list_file(listed));
    }
}

// No zone qualifies: the file is the single byte 01, sent five times.
TEST_F(zonelist, EmptyListGoesOutFiveTimesAndOneAckEndsIt) {
    on_client(client::list(0, 0x66), me);
    const bytes chunk0 = {0x66, 3, 0, 0, 0, 0, 0x00, 0x0A, 1, 0, 0, 0, 0x01};
    ASSERT_EQ(net.out.size(), 6u);
    EXPECT_EQ(net.out[0].data.size(), 10u);
    for (size_t i = 1; i < 6; ++i) EXPECT_EQ(net.out[i].data, chunk0) << i;

    const std::string file = con[0].file;
    EXPECT_EQ(file_bytes(file), (bytes{1}));
    EXPECT_TRUE(ack(0).empty());
    EXPECT_FALSE(transferring());
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(ncon, 1) << "the connection stays";
}

// A file of exactly 480 bytes ends with an empty chunk that must be
// acknowledged too.
TEST_F(zonelist, FileOfFourHundredEightyBytesHasAnEmptySecondChunk) {
    post_wide_zones(1);
    on_client(client::list(0), me);
    ASSERT_EQ(con[0].len, 480);
    EXPECT_EQ(chunks_since(1), (std::vector<int>{0, 1, 0, 0, 0}));
    EXPECT_EQ(net.out[1].data.size(), 492u);
    EXPECT_EQ(net.out[2].data.size(), 12u);

    EXPECT_EQ(ack(0), (std::vector<int>{1}));
    EXPECT_EQ(net.out.back().data.size(), 12u);
    EXPECT_TRUE(transferring());
    EXPECT_TRUE(ack(1).empty());
    EXPECT_FALSE(transferring());
    EXPECT_TRUE(ds_files(dir).empty());
}

// After the in-order pass every acknowledgement releases the lowest chunk
// not yet acknowledged; each chunk carries the tag of the datagram it answers.
TEST_F(zonelist, AfterTheInOrderPassTheLowestMissingChunkIsRepeated) {
    post_wide_zones(3);
    on_client(client::list(0), me);
    ASSERT_EQ(con[0].len, 1 + 3 * 479);
    EXPECT_EQ(chunks_since(1), (std::vector<int>{0, 1, 2, 0, 0}));

    EXPECT_EQ(ack(1, 0x31), (std::vector<int>{0}));
    EXPECT_EQ(net.out.back().data[0], 0x31);
    EXPECT_EQ(ack(1), (std::vector<int>{0})) << "a duplicate still releases one";
    EXPECT_EQ(ack(0), (std::vector<int>{2}));
    EXPECT_TRUE(ack(2).empty());
    EXPECT_FALSE(transferring());
}

// An acknowledgement outside 0 to len/480 marks nothing but still releases
// one chunk; without a transfer it releases nothing.
TEST_F(zonelist, AckOutOfRangeMarksNothingButReleasesOne) {
    post_wide_zones(3);
    on_client(client::list(0), me);
    const int last = con[0].len / 480;
    ASSERT_EQ(last, 2);
    for (int n : {-1, last + 1, 32767, -32768}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(ack(n), (std::vector<int>{0}));
    }
    EXPECT_EQ(ack(0), (std::vector<int>{1}));
    EXPECT_EQ(ack(2), (std::vector<int>{1}));
    EXPECT_EQ(ack(-1), (std::vector<int>{1}));
    EXPECT_TRUE(ack(1).empty());
    EXPECT_FALSE(transferring());

    const time_t t = test_now;
    test_now = t + 5;
    EXPECT_TRUE(ack(0).empty());
    EXPECT_TRUE(ack(-1).empty());
    EXPECT_EQ(con[0].live, t + 15);
}

// The largest list: 257 zones with 400-character descriptions, 257 chunks.
// Acknowledging every chunk as it comes brings the whole file, each chunk
// n read from byte n*480, none numbered past len/480.
TEST_F(zonelist, FullTableIsTransferredWhole) {
    std::vector<bytes> entries;
    for (int i = 0; i < 257; ++i) {
        std::string name = "Zone" + std::to_string(i);
        std::string d(400, char('A' + i % 26));
        d[0] = char('0' + i % 10);
        on_zone(long_post(name, "pw", int16_t(i), d, uint16_t(0x4000 + i), i * 3), host("10.3.0.1"));
        entries.push_back(entry("10.3.0.1", uint16_t(0x4000 + i), i, i * 3, name, d));
    }
    ASSERT_EQ(nzone, 257);
    const bytes want = list_file(entries);
    ASSERT_EQ(want.size(), 1u + 257 * 479);
    const int32_t last = int32_t(want.size() / 480);

    on_client(client::list(0), me);
    ASSERT_TRUE(transferring());
    const std::string file = con[0].file;
    std::map<int, bytes> got;
    std::vector<int> order;
    size_t next = 1;
    for (int acks = 0; transferring() && acks < 2000; ++acks) {
        ASSERT_LT(next, net.out.size()) << "the transfer stalled";
        chunk_ c = as_chunk(net.out[next++]);
        ASSERT_GE(c.n, 0);
        ASSERT_LE(c.n, last);
        EXPECT_EQ(c.len, int32_t(want.size()));
        const size_t at = size_t(c.n) * 480;
        const bytes slice(want.begin() + long(at), want.begin() + long(std::min(want.size(), at + 480)));
        ASSERT_EQ(c.data, slice) << "chunk " << c.n;
        got[c.n] = c.data;
        order.push_back(c.n);
        on_client(client::ack(c.n), me);
    }
    EXPECT_FALSE(transferring());
    EXPECT_FALSE(std::filesystem::exists(file));
    ASSERT_EQ(got.size(), size_t(last + 1));
    bytes joined;
    for (const auto &[n, d] : got) joined.insert(joined.end(), d.begin(), d.end());
    EXPECT_EQ(joined, want);
    ASSERT_GE(order.size(), size_t(last + 1));
    for (int n = 0; n <= last; ++n) EXPECT_EQ(order[size_t(n)], n) << "the in-order pass";
}

TEST_F(zonelist, ListRequestDuringATransferStartsNothingNew) {
    post_zone("Alpha", "pw", 1);
    on_client(client::list(0), me);
    const std::string file = con[0].file;
    const bytes before = file_bytes(file);
    size_t m = net.out.size();
    on_client(client::list(9), me);
    ASSERT_EQ(net.out.size(), m + 1);
    EXPECT_EQ(net.out.back().data[1], 4);
    EXPECT_EQ(players, 9);
    EXPECT_EQ(con[0].file, file);
    EXPECT_EQ(file_bytes(file), before);
    EXPECT_EQ(ds_files(dir), (std::vector<std::string>{"ds0.$$$"}));
}

TEST_F(zonelist, TwoConnectionsUseTwoFiles) {
    on_client(client::list(0), me);
    on_client(client::list(0), host("10.9.0.2"));
    ASSERT_EQ(ncon, 2);
    EXPECT_NE(con[0].file, con[1].file);
    EXPECT_EQ(ds_files(dir), (std::vector<std::string>{"ds0.$$$", "ds1.$$$"}));
}

TEST_F(zonelist, AnEndedTransferCanBeAskedForAgain) {
    on_client(client::list(0), me);
    ASSERT_TRUE(ack(0).empty());
    ASSERT_FALSE(transferring());
    EXPECT_TRUE(ds_files(dir).empty());

    post_zone("Alpha", "pw", 2, "new", host("10.1.1.1"));
    on_client(client::list(0), me);
    ASSERT_TRUE(transferring());
    EXPECT_EQ(file_bytes(con[0].file), list_file({entry("10.1.1.1", 0x1234, 2, 7, "Alpha", "new")}));
}

// The directory may be shared: an existing name, a link above all, is
// never opened; the next free name is taken, for the owner only.
TEST_F(zonelist, ExistingNamesAndLinksAreNeverOpened) {
    put_file("victim", {'k', 'e', 'e', 'p'});
    std::filesystem::create_symlink(dir / "victim", "ds0.$$$");
    std::filesystem::create_symlink(dir / "planted", "ds1.$$$");
    post_zone("Alpha", "pw");
    on_client(client::list(0), me);
    ASSERT_TRUE(transferring());
    EXPECT_EQ(std::filesystem::path(con[0].file).filename(), "ds2.$$$");
    EXPECT_EQ(file_bytes("victim"), (bytes{'k', 'e', 'e', 'p'}));
    EXPECT_FALSE(std::filesystem::exists("planted"));
    struct stat st{};
    ASSERT_EQ(stat(con[0].file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_TRUE(ack(0).empty());
    EXPECT_TRUE(std::filesystem::is_symlink("ds0.$$$"));
    EXPECT_FALSE(std::filesystem::exists("ds2.$$$"));
}

// A file that cannot be made or written leaves the connection without a
// transfer and nothing on disk; the list reply has gone out already.
TEST_F(zonelist, FileThatCannotBeMadeLeavesNoTransfer) {
    post_zone("Alpha", "pw");
    on_client(client::echo(), me);
    struct fail_case {
        const char *how;
        limit_guard::resource limit;
    };
    constexpr fail_case cases[] = {{"no descriptor", RLIMIT_NOFILE}, {"file size limit", RLIMIT_FSIZE}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.how);
        size_t m = mark(), sent = net.out.size();
        {
            limit_guard g(c.limit);
            on_client(client::list(0), me);
        }
        EXPECT_EQ(lines_since(m), (lines{"ERROR: Cannot open file!! PLEASE REPORT (dstemp)"}));
        ASSERT_EQ(net.out.size(), sent + 1);
        EXPECT_EQ(net.out.back().data[1], 4);
        EXPECT_FALSE(transferring());
        EXPECT_TRUE(ds_files(dir).empty());
        EXPECT_TRUE(ack(0).empty());
    }
    // The next request tries again.
    on_client(client::list(0), me);
    EXPECT_TRUE(transferring());
    EXPECT_EQ(chunks_since(net.out.size() - 5).size(), 5u);
}

TEST_F(zonelist, QuitDeletesTheFilesOfRunningTransfers) {
    on_client(client::list(0), me);
    on_client(client::list(0), host("10.9.0.2"));
    ASSERT_EQ(ds_files(dir).size(), 2u);
    server_quit();
    EXPECT_TRUE(ds_files(dir).empty());
    EXPECT_LT(con[0].f.get(), 0);
    EXPECT_LT(con[1].f.get(), 0);
}

TEST_F(zonelist, TraceOfTheAckThatCompletesATransfer) {
    on_client(client::list(0), me);
    startlog();
    ack(0);
    const lines want = {"PROCESS LOGGING STARTED",
                        "=======================",
                        "",
                        "CASE WM_SOCK(0):",
                        "recvreq()",
                        "find_ip(ip_ &q)",
                        "END find_ip(ip_ &q) (exit found ip)",
                        "gotfrom(int thecur)",
                        "find_miss(con_ &cur)",
                        "END find_miss(con_ &cur) (exit all packets sent)",
                        "free_con(int thecur)",
                        "END free_con(int thecur) (exit closed the file and deleted)",
                        "letlive(int cur)",
                        "END letlive(int cur)",
                        "END gotfrom(int thecur) (exit request)",
                        "END recvreq() (exit user online)"};
    EXPECT_EQ(trace_lines(), want);
}

// File names: the smallest number that no running transfer holds and no
// other file takes; a number found taken is tried again after the sweep.
TEST_F(zonelist, NamesSkipForeignFilesAndReuseFreedNumbers) {
    put_file("ds0.$$$", {'x'});
    put_file("ds2.$$$", {'x'});
    post_zone("Alpha", "pw");
    auto name_of = [&](int i) { return std::filesystem::path(con[size_t(i)].file).filename().string(); };
    auto ask = [&](int i) { on_client(client::list(0), host(("10.9.1." + std::to_string(i + 1)).c_str())); };
    struct step {
        const char *what;
        std::function<void()> act;
        int slot;
        const char *want;
    };
    const step steps[] = {
        {"first", [&] { ask(0); }, 0, "ds1.$$$"},
        {"second", [&] { ask(1); }, 1, "ds3.$$$"},
        {"third", [&] { ask(2); }, 2, "ds4.$$$"},
        {"second ends, its number is free", [&] { on_client(client::ack(0), host("10.9.1.2")); ask(3); }, 3, "ds3.$$$"},
        {"foreign file gone, not yet retried", [&] { std::filesystem::remove("ds0.$$$"); ask(4); }, 4, "ds5.$$$"},
        {"after the sweep", [&] { beav(WM_TIMER, 0, 0); ask(5); }, 5, "ds0.$$$"},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.what);
        s.act();
        ASSERT_GE(con[size_t(s.slot)].f.get(), 0);
        EXPECT_EQ(name_of(s.slot), s.want);
    }
    EXPECT_EQ(file_bytes("ds2.$$$"), (bytes{'x'}));
}

// Acknowledgements in any order: the next chunk sent is always the lowest
// one still unacknowledged.
TEST_F(zonelist, LowestMissingChunkFollowsAcksInAnyOrder) {
    post_wide_zones(8); // 8 chunks
    on_client(client::list(0), me);
    // Acks for no chunk run the in-order pass through.
    for (int i = 0; i < 4; ++i) ack(9);
    struct ack_case {
        int acked;
        int next;
    };
    // In-order pass through: every ack releases the lowest missing chunk.
    constexpr ack_case cases[] = {{2, 0}, {0, 1}, {1, 3}, {4, 3}, {3, 5}, {6, 5}, {5, 7}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.acked);
        EXPECT_EQ(ack(c.acked), std::vector<int>{c.next});
    }
    EXPECT_TRUE(ack(7).empty());
    EXPECT_FALSE(transferring());
}

// Chunks go out from the list's image in memory: every chunk is the file's
// bytes at n * 480, the empty last chunk of a list of a multiple of 480
// bytes included, and the image's bytes are counted while it is held.
TEST_F(zonelist, ChunksAreTheFileBytesForEverySize) {
    struct size_case {
        const char *what;
        std::function<void()> fill;
        size_t len;
    };
    const size_case cases[] = {
        {"no zone", [] {}, 1},
        {"one short chunk", [&] { post_zone("Alpha", "pw", 3, "short"); }, 1 + 79 + 5},
        {"480 bytes: an empty second chunk", [&] { post_wide_zones(1); }, 480},
        {"960 bytes: an empty third chunk",
         [&] {
             post_wide_zones(1);
             post_zone("B1", "pw", 0, std::string(161, 'b'));
             post_zone("B2", "pw", 0, std::string(161, 'c'));
         },
         960},
        {"eight chunks, the last one short", [&] { post_wide_zones(8); }, 1 + 8 * 479},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        for (int i = nzone - 1; i >= 0; --i) kill_zone(zone[size_t(i)]);
        c.fill();
        const size_t m = net.out.size();
        on_client(client::list(0), me);
        ASSERT_TRUE(transferring());
        const bytes file = file_bytes(con[0].file);
        ASSERT_EQ(file.size(), c.len);
        EXPECT_EQ(list_image_bytes, c.len);
        const auto got = run_transfer(me, m);
        same_as_file(got, file);
        EXPECT_FALSE(transferring());
        EXPECT_EQ(list_image_bytes, 0u);
    }
}

// Transfers of the same list while the table stands share one image; a
// different minimum player count is a different list with its own. The
// images go with the transfers, however they end.
TEST_F(zonelist, TransfersOfOneListShareOneImage) {
    post_wide_zones(3);
    post_zone("Busy", "pw", 9, "busy");
    const ip_ a = host("10.9.0.1"), b = host("10.9.0.2"), c = host("10.9.0.3"), d = host("10.9.0.4");
    on_client(client::list(0), a);
    on_client(client::list(0), b);
    ASSERT_EQ(ntransfers, 2);
    const bytes all = file_bytes(con[0].file);
    EXPECT_EQ(file_bytes(con[1].file), all);
    EXPECT_EQ(list_image_bytes, all.size()) << "one image for both";
    on_client(client::list(5), c);
    on_client(client::list(5), d);
    const bytes busy = file_bytes(con[2].file);
    EXPECT_EQ(busy.size(), 1u + 79 + 4);
    EXPECT_EQ(file_bytes(con[3].file), busy);
    EXPECT_EQ(list_image_bytes, all.size() + busy.size());

    struct end_case {
        const char *what;
        std::function<void()> end;
        size_t left;
    };
    const end_case ends[] = {
        {"a completes", [&] { same_as_file(run_transfer(a), all); }, all.size() + busy.size()},
        {"b disconnects", [&] { on_client(client::bye(), b); }, busy.size()},
        {"c completes", [&] { same_as_file(run_transfer(c), busy); }, busy.size()},
        {"d times out",
         [&] {
             test_now += 11;
             kill_timeouts();
         },
         0},
    };
    for (const auto &e : ends) {
        SCOPED_TRACE(e.what);
        e.end();
        EXPECT_EQ(list_image_bytes, e.left);
    }
    EXPECT_EQ(ntransfers, 0);

    // Once nobody holds it, the same list is built anew; quitting lets it go.
    on_client(client::list(0), a);
    EXPECT_EQ(list_image_bytes, all.size());
    server_quit();
    EXPECT_EQ(list_image_bytes, 0u);
}

// Every change to the table between two requests gives the second its own
// image of the new table, while the first goes on sending its own list as
// its file holds it.
TEST_F(zonelist, ChangeToTheTableBetweenTwoRequestsMakesANewImage) {
    const ip_ a = host("10.9.0.1"), b = host("10.9.0.2");
    auto record = [](const std::string &name, int32_t qels) {
        zone_ z;
        z.name = name;
        z.password = "pw";
        z.desc = "shared";
        z.qels = qels;
        z.ip = inet_addr("10.7.0.1");
        z.live = test_now + 185;
        return z;
    };
    struct change_case {
        const char *what;
        std::function<void()> before; // ahead of the first request
        std::function<void()> change;
    };
    const change_case cases[] = {
        {"new post", [] {}, [&] { post_zone("Gamma", "pw", 2, "new"); }},
        {"refresh: player count", [] {}, [&] { post_zone("Alpha", "pw", 6, "alpha"); }},
        {"refresh: description", [] {}, [&] { post_zone("Alpha", "pw", 5, "other"); }},
        {"refresh: port", [] {}, [&] { on_zone(post("Alpha", "pw", 5, "alpha", 0x4321), host("10.0.0.1")); }},
        {"expiry",
         [&] {
             test_now += 100;
             post_zone("Alpha", "pw", 5, "alpha");
             test_now += 100;
         },
         [&] { killto_zones(); }},
        {"drop", [] {}, [&] { drop_zone("Beta"); }},
        {"fake zone", [] {}, [&] { fakeqels(); }},
        {"registry: new zone", [] {}, [&] { EXPECT_TRUE(zone_put(record("Delta", 1))); }},
        {"registry: changed zone", [] {}, [&] { EXPECT_TRUE(zone_put(record("Beta", 4))); }},
        {"registry: zone gone", [] {}, [&] { EXPECT_TRUE(zone_take("Beta")); }},
        {"zones file loaded",
         [&] {
             zones_file_set("zones.dat");
             post_zone("Gamma", "pw", 2, "saved");
             zones_save_due(true);
             drop_zone("Gamma");
         },
         [&] {
             zones_load();
             zones_file_set("");
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        server_quit();
        for (int i = ncon - 1; i >= 0; --i) kill_con(i);
        for (int i = nzone - 1; i >= 0; --i) kill_zone(zone[size_t(i)]);
        ASSERT_EQ(list_image_bytes, 0u);
        post_zone("Alpha", "pw", 5, "alpha");
        post_zone("Beta", "pw", 1, "beta", host("10.0.0.2"));
        c.before();
        const size_t m = net.out.size();
        on_client(client::list(0), a);
        ASSERT_EQ(ncon, 1);
        const bytes first = file_bytes(con[0].file);
        c.change();
        on_client(client::list(0), b);
        ASSERT_EQ(ntransfers, 2);
        const bytes second = file_bytes(con[1].file);
        EXPECT_NE(second, first) << "the second list shows the change";
        EXPECT_EQ(list_image_bytes, first.size() + second.size()) << "two images";
        same_as_file(run_transfer(a, m), first);
        EXPECT_EQ(list_image_bytes, second.size());
        same_as_file(run_transfer(b, m), second);
        EXPECT_EQ(list_image_bytes, 0u);
    }
}
