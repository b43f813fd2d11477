// The zone table kept in a file across restarts: the round trip, what is
// not loaded back, damaged files, and when it is written.
#include <sys/stat.h>

#include "support.h"
#include "server/zonesave.h"

namespace {

using lines = std::vector<std::string>;

// CRC-32 (the zip polynomial), to make files whose damage only the content shows.
uint32_t crc_of(const bytes &b, size_t n) {
    uint32_t c = 0xffffffffu;
    for (size_t i = 0; i < n; ++i) {
        c ^= b[i];
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xedb88320u : c >> 1;
    }
    return ~c;
}
bytes with_crc(bytes b) {
    put32(b, b.size() - 4, crc_of(b, b.size() - 4));
    return b;
}

class zonesave : public server_test {
  protected:
    void SetUp() override {
        server_test::SetUp();
        zones_file_set("zones.dat");
        myip = inet_addr("10.0.0.7");
        // Seen only in SetUp: the tests here never read or compare evilip.
        evilip = htonl(INADDR_LOOPBACK);
    }
    void TearDown() override {
        zones_file_set("");
        server_test::TearDown();
    }
    // A restart: empty tables, the locks and the zones file read again.
    void restart() {
        // Every slot is cleared and the index rebuilt first, so any zone present after the restart
        // came from the file; locks are read before the zones because zones_load refuses zones
        // that a lock blocks.
        for (auto &z : zone) z = zone_{};
        nzone = 0;
        index_rebuild();
        load_locks();
        zones_load();
    }
    static std::string row(const zone_ &z) {
        char b[64];
        // Port and ip are printed as fixed-width hex, and password and live are part of the row,
        // so comparing tables catches a change in any of these fields.
        snprintf(b, sizeof b, "|%d|%d|%04x|%08x|%lld", z.ver, z.qels, z.port, z.ip, (long long)z.live);
        return z.name + "|" + z.password + "|" + z.desc + b;
    }
    std::vector<std::string> table() const {
        std::vector<std::string> v;
        for (int i = 0; i < nzone; ++i) v.push_back(row(zone[size_t(i)]));
        return v;
    }
};

TEST_F(zonesave, TableComesBackInOrderWithPasswordsAndExpiry) {
    post_zone("Alpha", "pa", 12, "first zone");
    on_zone(post("Beta", "pb", -1, "", 0x9988, -5), host("127.0.0.1"));
    type("fake");
    // The later posts get a different clock time than Beta and the first Alpha, and the round trip
    // must keep each zone's own value.
    test_now += 30;
    // A 31-character password and a 400-character description check that long fields survive the
    // round trip.
    post_zone("Gamma", std::string(31, 'g'), 3, std::string(400, 'd'));
    post_zone("Alpha", "pa", 13, "refreshed");
    drop_zone("Beta");
    // Passing true writes at once, without the five-second spacing that the last test shows for
    // false.
    zones_save_due(true);
    const auto before = table();
    ASSERT_EQ(before.size(), 3u);

    struct stat st{};
    ASSERT_EQ(stat("zones.dat", &st), 0);
    // The file is readable by its owner only, and no zones.dat.new is left behind after the write.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(std::filesystem::exists("zones.dat.new"));
    // The damage case that sets byte 0 to 2 relies on this leading version word.
    EXPECT_EQ(get32(file_bytes("zones.dat"), 0), 1u) << "the version comes first";

    size_t m = mark();
    restart();
    EXPECT_EQ(lines_since(m), (lines{"Zones file: 3 zones loaded, 0 refused, 0 expired."}));
    EXPECT_EQ(table(), before);
    EXPECT_TRUE(index_agrees());
    // A loaded zone is refreshed by its own password only.
    m = mark();
    post_zone("Gamma", "other");
    post_zone("Gamma", std::string(31, 'g'));
    // A wrong password is a conflict and the loaded one updates, so the password came back from
    // the file.
    EXPECT_EQ(lines_since(m), (lines{"ZONE CONFLICT:", "Gamma", "ZONE UPDATED:", "Gamma"}));
}

// Only zones that a new post could create come back: not expired, not
// refused by a lock or by private mode.
TEST_F(zonesave, ExpiredAndLockedZonesAreNotLoaded) {
    struct load_case {
        const char *what;
        bool private_mode;
        const char *lock; // typed before the restart, or ""
        int advance;
        const char *said;
        std::vector<std::string> names;
    };
    // Haven and Open are posted 100 seconds before Late, and the clock is then set back to their
    // post time, so the advance counts from them: at 185 all three load, and at 186 Haven and Open
    // are expired while Late is not.
    const load_case cases[] = {
        {"all", false, "", 0, "Zones file: 3 zones loaded, 0 refused, 0 expired.", {"Haven", "Open", "Late"}},
        {"expired", false, "", 186, "Zones file: 1 zones loaded, 0 refused, 2 expired.", {"Late"}},
        {"at expiry", false, "", 185, "Zones file: 3 zones loaded, 0 refused, 0 expired.", {"Haven", "Open", "Late"}},
        {"locked", false, "lock Haven secret", 0, "Zones file: 2 zones loaded, 1 refused, 0 expired.", {"Open", "Late"}},
        {"lock satisfied", false, "lock Open pw", 0, "Zones file: 3 zones loaded, 0 refused, 0 expired.", {"Haven", "Open", "Late"}},
        {"private", true, "lock Late x", 0, "Zones file: 0 zones loaded, 3 refused, 0 expired.", {}},
        {"private with a lock", true, "lock Open", 0, "Zones file: 1 zones loaded, 2 refused, 0 expired.", {"Open"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        tables_reset();
        std::filesystem::remove("locks.dat");
        privatemode = 0;
        test_now = 1'000'000'000;
        post_zone("Haven", "pw");
        post_zone("Open", "pw");
        // Late is posted 100 seconds after the other two, and the save happens at that later time.
        test_now += 100;
        post_zone("Late", "pw");
        zones_save_due(true);
        test_now -= 100;
        // The lock is typed after the save, so the file still holds the zone and only the load can
        // refuse it.
        if (*c.lock) type(c.lock);
        // Private mode refuses every zone without a matching lock, just as it would refuse a new
        // post; a lock that names no password lets its zone in.
        privatemode = c.private_mode;
        test_now += c.advance;
        size_t m = mark();
        restart();
        EXPECT_EQ(lines_since(m), (lines{c.said}));
        std::vector<std::string> names;
        for (int i = 0; i < nzone; ++i) names.push_back(zone[size_t(i)].name);
        EXPECT_EQ(names, c.names);
        EXPECT_TRUE(index_agrees());
    }
}

// A damaged or cut file loads nothing, is kept beside under another name,
// and the server goes on with an empty table.
TEST_F(zonesave, DamagedFileLoadsNothingAndIsKeptAside) {
    post_zone("Alpha", "pa", 1, "one");
    post_zone("Beta", "pb", 2, "two");
    zones_save_due(true);
    const bytes good = file_bytes("zones.dat");
    // With at least 41 bytes, the offsets 30 and 33 used below fall inside the file; each case
    // marked "sum right" recomputes the CRC, so only the content checks can refuse it.
    ASSERT_GT(good.size(), 40u);
    ASSERT_EQ(with_crc(good), good) << "the file ends with the CRC-32 of the rest";
    struct damage_case {
        const char *what;
        std::function<bytes(bytes)> spoil;
    };
    const damage_case cases[] = {
        {"empty", [](bytes) { return bytes{}; }},
        {"cut in the header", [](bytes b) { b.resize(6); return b; }},
        {"cut in a zone", [](bytes b) { b.resize(b.size() / 2); return b; }},
        {"last byte missing", [](bytes b) { b.pop_back(); return b; }},
        {"a byte more", [](bytes b) { b.push_back(0); return b; }},
        {"a name byte changed", [](bytes b) { b[30] ^= 0x20; return b; }},
        {"another version", [](bytes b) { b[0] = 2; return b; }},
        {"count too large", [](bytes b) { put32(b, 4, 300); return b; }},
        {"count too large, sum right", [](bytes b) { put32(b, 4, 300); return with_crc(b); }},
        {"zero byte in a name, sum right", [](bytes b) { b[33] = 0; return with_crc(b); }},
        {"name longer than 120, sum right", [](bytes b) { put16(b, 30, 500); return with_crc(b); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The copy from the previous case is removed, so each case checks that its own bytes were
        // kept.
        std::filesystem::remove("zones.dat.damaged");
        bytes bad = c.spoil(good);
        put_file("zones.dat", bad);
        size_t m = mark();
        restart();
        EXPECT_EQ(lines_since(m), (lines{"Zones file damaged: no zones loaded. Kept as:", "zones.dat.damaged"}));
        EXPECT_EQ(nzone, 0);
        // The damaged file is moved aside, not copied: zones.dat is gone until the next save.
        EXPECT_FALSE(std::filesystem::exists("zones.dat"));
        EXPECT_EQ(file_bytes("zones.dat.damaged"), bad);
    }
    // The next save starts a good file again.
    post_zone("Gamma", "pg");
    zones_save_due(true);
    size_t m = mark();
    restart();
    EXPECT_EQ(lines_since(m), (lines{"Zones file: 1 zones loaded, 0 refused, 0 expired."}));
}

// Written when the table changed, not more often than every five seconds;
// the quit writes what is left.
TEST_F(zonesave, WrittenAfterChangesAtMostEveryFiveSeconds) {
    size_t m = mark();
    restart();
    // A missing file is not damage: the table simply starts empty.
    EXPECT_EQ(lines_since(m), (lines{"Zones file: none yet, starting empty."}));
    // Nothing changed since the load, so false writes nothing.
    zones_save_due(false);
    EXPECT_FALSE(std::filesystem::exists("zones.dat")) << "nothing changed";
    post_zone("Alpha", "pa");
    // The first change is written at once even with false, since no write has come before it.
    zones_save_due(false);
    const bytes first = file_bytes("zones.dat");
    ASSERT_FALSE(first.empty());
    post_zone("Beta", "pb");
    zones_save_due(false);
    // Passing true forces the held-back change out.
    EXPECT_EQ(file_bytes("zones.dat"), first) << "within five seconds of the last write";
    zones_save_due(true);
    EXPECT_NE(file_bytes("zones.dat"), first);
    restart();
    EXPECT_EQ(nzone, 2);
}

// A file that cannot be written is said once, and the table stays.
TEST_F(zonesave, FailedSaveIsSaidOnce) {
    // A path in a directory that does not exist makes every save fail.
    zones_file_set("no/such/dir/zones.dat");
    post_zone("Alpha", "pa");
    size_t m = mark();
    zones_save_due(true);
    post_zone("Beta", "pb");
    zones_save_due(true);
    // The second failure is not reported again, and the zones stay in memory.
    EXPECT_EQ(lines_since(m), (lines{"Zones file not saved: No such file or directory", "ZONE POSTED:", "Beta"}));
    EXPECT_EQ(nzone, 2);
    std::filesystem::create_directories("no/such/dir");
    m = mark();
    zones_save_due(true);
    // Once the directory exists, the next save succeeds and the recovery is reported once.
    EXPECT_EQ(lines_since(m), (lines{"Zones file saved again."}));
}

} // namespace
