// Name locks: the lock and unlock commands, the file locks.dat, the lock
// test of new zone names and private mode.
#include <sys/stat.h>

#include "support.h"

namespace {

using lines = std::vector<std::string>;

// One 64-byte record of locks.dat: each string is cut to 32 bytes and,
// when shorter, zero-filled.
bytes record(const std::string &name, const std::string &pw) {
    bytes r(64, 0);
    memcpy(&r[0], name.data(), std::min<size_t>(name.size(), 32));
    memcpy(&r[32], pw.data(), std::min<size_t>(pw.size(), 32));
    return r;
}

bytes lock_file(int16_t count, const std::vector<bytes> &records) {
    bytes b(2, 0);
    put16(b, 0, uint16_t(count));
    for (const auto &r : records) b.insert(b.end(), r.begin(), r.end());
    return b;
}

// The names of the files in a directory.
std::vector<std::string> names_in(const std::filesystem::path &d) {
    std::vector<std::string> v;
    for (const auto &e : std::filesystem::directory_iterator(d)) v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
}

} // namespace

class locks : public server_test {
  protected:
    // Post a new zone and say whether it was listed.
    bool admitted(const std::string &name, const std::string &pw) {
        size_t m = mark();
        on_zone(long_post(name, pw), host("10.0.0.1"));
        lines got = lines_since(m);
        if (got.size() == 2 && got[0] == "ZONE POSTED:") return true;
        EXPECT_EQ(got, (lines{"ZONE DENIED:", name})) << "a post is either listed or denied here";
        return false;
    }
    // The last way out of the lock test in the trace log.
    std::string last_islocked_end() {
        lines t = trace_lines();
        for (auto it = t.rbegin(); it != t.rend(); ++it)
            if (it->rfind("END islocked(", 0) == 0) return *it;
        return "";
    }
    // Load locks.dat afresh into an empty table, as start-up does.
    void reload() {
        for (auto &l : namelock) l = namelock_{};
        nnamelock = 0;
        load_locks();
    }
};

TEST_F(locks, LockAndUnlockSayWhatTheyDid) {
    struct step {
        const char *typed;
        const char *said;
        int16_t count;
    };
    constexpr step steps[] = {
        {"lock Alpha secret", "Name set locked!", 1},
        {"lock Beta", "Name set locked!", 2},
        {"unlock Alpha secret", "Name is not locked!", 2},
        {"unlock alpha", "Name is not locked!", 2},
        {"unlock Alpha", "Name set unlocked!", 1},
        {"unlock Alpha", "Name is not locked!", 1},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.typed);
        size_t m = mark();
        type(s.typed);
        EXPECT_EQ(lines_since(m), (lines{s.said}));
        EXPECT_EQ(nnamelock, s.count);
    }
    EXPECT_EQ(namelock[0].name, "Beta ");
    EXPECT_EQ(namelock[0].password, "");
}

// Each string in its 32-byte field, zero-terminated when shorter; the count
// is little-endian. The longest word and password the command takes fill
// their fields exactly and come back whole after a restart.
TEST_F(locks, FileHoldsEveryLockInFixedFields) {
    const std::string word(31, 'W'), pw(32, 'p');
    type("lock Alpha  two words ");
    type("lock Beta");
    type("lock " + word + " " + pw);
    ASSERT_EQ(nnamelock, 3);
    EXPECT_EQ(namelock[0].password, "two words ");
    EXPECT_EQ(namelock[2].name, word + " ");

    bytes want = lock_file(3, {record("Alpha ", "two words "), record("Beta ", ""), record(word + " ", pw)});
    EXPECT_EQ(file_bytes("locks.dat"), want);

    reload();
    ASSERT_EQ(nnamelock, 3);
    EXPECT_EQ(namelock[0].name, "Alpha ");
    EXPECT_EQ(namelock[0].password, "two words ");
    EXPECT_EQ(namelock[1].name, "Beta ");
    EXPECT_EQ(namelock[1].password, "");
    EXPECT_EQ(namelock[2].name, word + " ");
    EXPECT_EQ(namelock[2].password, pw);
    size_t m = mark();
    type("unlock " + word);
    EXPECT_EQ(lines_since(m), (lines{"Name set unlocked!"}));
    EXPECT_TRUE(screen_.boxes.empty());
}

// A file written before long words were refused holds cut, unterminated
// fields: it loads as it is, and the cut lock is unlocked by its 32 bytes.
TEST_F(locks, CutFieldsOfAnOldFileLoadAsTheyAre) {
    const std::string w40(40, 'W'), p40(40, 'p');
    put_file("locks.dat", lock_file(2, {record(w40, p40), record(" ", "")}));
    reload();
    ASSERT_EQ(nnamelock, 2);
    EXPECT_EQ(namelock[0].name, std::string(32, 'W'));
    EXPECT_EQ(namelock[0].password, std::string(32, 'p'));
    EXPECT_EQ(namelock[1].name, " ");
    size_t m = mark();
    type("unlock " + w40);
    type("unlock");
    EXPECT_EQ(lines_since(m), (lines{"Name is not locked!", "Name set unlocked!"}));
    EXPECT_EQ(nnamelock, 1);
}

// "lock" needs a word, and takes only what its 32-byte fields keep whole:
// the word and its space, and the password. A refused line changes neither
// the table nor the file.
TEST_F(locks, LockRefusesWhatTheFileWouldNotKeep) {
    struct lock_case {
        std::string typed;
        const char *said;
        int16_t count; // locks after it
    };
    const std::string usage = "Usage: lock WORD [PASSWORD]";
    const std::string word_long = "NOPE: Lock word too long (at most 31 characters)";
    const std::string pw_long = "NOPE: Lock password too long (at most 32 characters)";
    const lock_case cases[] = {
        {"lock", usage.c_str(), 0},
        {"lock    ", usage.c_str(), 0},
        {"LOCK", usage.c_str(), 0},
        {"lock " + std::string(32, 'W'), word_long.c_str(), 0},
        {"lock " + std::string(32, 'W') + " pw", word_long.c_str(), 0},
        {"lock " + std::string(100, 'W') + " pw", word_long.c_str(), 0},
        {"lock Alpha " + std::string(33, 'p'), pw_long.c_str(), 0},
        {"lock Alpha " + std::string(31, 'p') + "  ", pw_long.c_str(), 0},
        {"lock " + std::string(31, 'W'), "Name set locked!", 1},
        {"lock Alpha " + std::string(32, 'p'), "Name set locked!", 2},
        // Changing a lock's password is refused the same way and keeps the old one.
        {"lock Alpha " + std::string(40, 'q'), pw_long.c_str(), 2},
        {"lock", usage.c_str(), 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.typed);
        bytes before = std::filesystem::exists(dir / "locks.dat") ? file_bytes("locks.dat") : bytes{};
        size_t m = mark();
        type(c.typed);
        EXPECT_EQ(lines_since(m), (lines{c.said}));
        EXPECT_EQ(nnamelock, c.count);
        if (std::string(c.said) != "Name set locked!") {
            bytes after = std::filesystem::exists(dir / "locks.dat") ? file_bytes("locks.dat") : bytes{};
            EXPECT_EQ(after, before) << "a refused lock wrote the file";
        }
    }
    EXPECT_EQ(find_namelock(" "), -1);
    EXPECT_EQ(namelock[1].password, std::string(32, 'p'));
}

TEST_F(locks, LockingTwiceKeepsOneLockWithTheSecondPassword) {
    type("lock Alpha one");
    type("lock Alpha two");
    EXPECT_EQ(nnamelock, 1);
    EXPECT_EQ(namelock[0].password, "two");
    EXPECT_EQ(file_bytes("locks.dat"), lock_file(1, {record("Alpha ", "two")}));
}

TEST_F(locks, TableTakesSixtyFiveLocks) {
    for (int i = 0; i < 65; ++i) type("lock L" + std::to_string(i) + " pw");
    ASSERT_EQ(nnamelock, 65);
    const bytes saved = file_bytes("locks.dat");
    ASSERT_EQ(saved.size(), 2u + 65 * 64);

    size_t m = mark();
    type("lock L65 pw");
    EXPECT_EQ(lines_since(m), (lines{"NOPE: Too many locks"}));
    EXPECT_EQ(nnamelock, 65);
    EXPECT_EQ(file_bytes("locks.dat"), saved);

    // A known name still takes a new password.
    m = mark();
    type("lock L7 fresh");
    EXPECT_EQ(lines_since(m), (lines{"Name set locked!"}));
    EXPECT_EQ(namelock[7].password, "fresh");
}

// The lock on the word Alpha is the name "Alpha " (with its space): its
// first length-1 bytes as a prefix, or the whole of it inside the name.
TEST_F(locks, LockAppliesByPrefixOrByWordInside) {
    type("lock Alpha SECRET");
    startlog();
    struct match_case {
        const char *zone;
        const char *why; // the lock test's way out for a wrong password; null: the lock does not apply
    };
    constexpr const char *FOR = "END islocked(char *s) (exit wrong password FOR)";
    constexpr const char *MID = "END islocked(char *s) (exit wrong password MID)";
    constexpr match_case cases[] = {
        {"Alpha", FOR},    {"Alphabet", FOR}, {"Alpha 2", FOR}, {"My Alpha zone", MID},
        {"MyAlpha", nullptr}, {"My Alpha", nullptr}, {"alpha", nullptr}, {"Alp", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.zone);
        if (!c.why) {
            EXPECT_TRUE(admitted(c.zone, "wrong"));
            continue;
        }
        EXPECT_FALSE(admitted(c.zone, "wrong"));
        EXPECT_EQ(last_islocked_end(), c.why);
        // The lock password anywhere inside the post's password will do.
        EXPECT_FALSE(admitted(c.zone, "SECRE"));
        EXPECT_TRUE(admitted(c.zone, "xxSECRETyy"));
    }
}

TEST_F(locks, EveryLockThatAppliesMustBeSatisfied) {
    type("lock Alpha AAA");
    type("lock Al BBB");
    EXPECT_FALSE(admitted("Alpha One", "AAA"));
    EXPECT_FALSE(admitted("Alpha One", "BBB"));
    EXPECT_TRUE(admitted("Alpha One", "BBB+AAA"));
    // Only the shorter lock applies here.
    EXPECT_TRUE(admitted("Alto", "BBB"));
}

TEST_F(locks, LockWithoutPasswordRefusesNothingAndOpensPrivateMode) {
    type("lock Open");
    EXPECT_TRUE(admitted("Open Zone", ""));
    privatemode = 1;
    EXPECT_TRUE(admitted("Openhouse", "anything"));
    EXPECT_FALSE(admitted("Closed", "anything"));
}

// Private mode admits only names that some lock matches; with no locks it
// refuses every new zone, while a listed zone goes on refreshing.
TEST_F(locks, PrivateModeWithoutLocksRefusesNewZonesOnly) {
    post_zone("Listed", "pw");
    privatemode = 1;
    startlog();
    EXPECT_FALSE(admitted("Alpha", "pw"));
    EXPECT_EQ(last_islocked_end(), "END islocked(char *s) (exit private mode active)");
    EXPECT_FALSE(admitted("", "pw"));

    type("lock Listed other");
    size_t m = mark();
    post_zone("Listed", "pw", 4);
    EXPECT_EQ(lines_since(m), (lines{"ZONE UPDATED:", "Listed"}));
    EXPECT_EQ(zone[0].qels, 4);
}

// A bare "lock" sets nothing, so private mode still admits only locked
// names.
TEST_F(locks, LockWithoutArgumentLeavesPrivateModeClosed) {
    privatemode = 1;
    type("lock");
    ASSERT_EQ(nnamelock, 0);
    for (const char *name : {"Alpha", "x", "Name with spaces"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(admitted(name, "whatever"));
    }
    size_t m = mark();
    type("unlock");
    EXPECT_EQ(lines_since(m), (lines{"Name is not locked!"}));
}

// Lock names as only the file can give them: empty, or 32 bytes without a
// terminator, which match by 31 bytes as a prefix and by all 32 inside.
TEST_F(locks, NamesFromTheFileMatchByTheSameRules) {
    const std::string n32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";
    ASSERT_EQ(n32.size(), 32u);
    put_file("locks.dat", lock_file(2, {record("", "!"), record(n32, "!")}));
    reload();
    ASSERT_EQ(nnamelock, 2);
    EXPECT_EQ(namelock[0].name, "");
    EXPECT_EQ(namelock[1].name, n32);

    struct file_case {
        std::string zone;
        bool applies;
    };
    const file_case cases[] = {
        {n32.substr(0, 31), true},
        {n32.substr(0, 31) + "9", true},
        {"xx" + n32, true},
        {"xx" + n32.substr(0, 31) + "9", false},
        {n32.substr(0, 30), false},
        {"Anything", false},
        {"", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.zone);
        EXPECT_EQ(admitted(c.zone, "pw"), !c.applies);
    }
    // In private mode the empty name admits nothing.
    privatemode = 1;
    EXPECT_FALSE(admitted("Other", "!"));
}

// locks.dat is written beside itself and renamed into place: a file that
// was there is replaced whole, a link is replaced rather than followed,
// and no scratch file stays behind.
TEST_F(locks, SaveReplacesTheFileWhole) {
    put_file("locks.dat", bytes(1000, 0xAA));
    put_file("victim", {'k', 'e', 'e', 'p'});
    type("lock Alpha pw");
    EXPECT_EQ(file_bytes("locks.dat"), lock_file(1, {record("Alpha ", "pw")}));
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"locks.dat", "victim"}));
    struct stat st{};
    ASSERT_EQ(stat("locks.dat", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "passwords are kept in plain text";

    std::filesystem::remove("locks.dat");
    std::filesystem::create_symlink("victim", "locks.dat");
    type("lock Beta pw");
    EXPECT_EQ(file_bytes("victim"), (bytes{'k', 'e', 'e', 'p'}));
    EXPECT_FALSE(std::filesystem::is_symlink("locks.dat"));
    EXPECT_EQ(file_bytes("locks.dat"), lock_file(2, {record("Alpha ", "pw"), record("Beta ", "pw")}));
    EXPECT_TRUE(screen_.boxes.empty());
}

// A save that fails says so in a box; the table keeps the change and the
// old file keeps its bytes. Permissions do not stop root, so the failures
// are had by a write that cannot grow the file, by no free descriptor and
// by a directory in the file's place.
TEST_F(locks, FailedSaveLeavesTheOldFileAsItWas) {
    type("lock Old pw");
    const bytes old = file_bytes("locks.dat");
    ASSERT_EQ(old.size(), 66u);

    struct fail_case {
        const char *how;
        limit_guard::resource limit;
    };
    constexpr fail_case cases[] = {{"file size limit", RLIMIT_FSIZE}, {"no descriptor", RLIMIT_NOFILE}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.how);
        screen_.boxes.clear();
        size_t m = mark();
        {
            limit_guard g(c.limit);
            type(std::string("lock N") + c.how[0] + " pw");
        }
        EXPECT_EQ(lines_since(m), (lines{"Name set locked!"}));
        EXPECT_EQ(screen_.boxes, (lines{"Could not write locks file"}));
        EXPECT_EQ(file_bytes("locks.dat"), old);
        EXPECT_EQ(names_in(dir), (std::vector<std::string>{"locks.dat"}));
    }
    EXPECT_EQ(nnamelock, 3);

    std::filesystem::remove("locks.dat");
    std::filesystem::create_directory("locks.dat");
    put_file("locks.dat/inside", {1, 2, 3});
    screen_.boxes.clear();
    type("lock Dir pw");
    EXPECT_EQ(screen_.boxes, (lines{"Could not write locks file"}));
    EXPECT_EQ(file_bytes("locks.dat/inside"), (bytes{1, 2, 3}));
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"locks.dat"}));
    EXPECT_EQ(nnamelock, 4);
}

TEST_F(locks, MissingFileMeansNoLocksAndNothingSaid) {
    reload();
    EXPECT_EQ(nnamelock, 0);
    EXPECT_TRUE(screen_.lines.empty());
    put_file("locks.dat", lock_file(0, {}));
    reload();
    EXPECT_EQ(nnamelock, 0);
    EXPECT_TRUE(screen_.lines.empty());
}

// A damaged file loads the whole records it really holds, never more than
// the table's 66 slots, and the console says so.
TEST_F(locks, DamagedFileLoadsOnlyWholeRecordsThatFit) {
    auto records = [](int n) {
        std::vector<bytes> v;
        for (int i = 0; i < n; ++i) v.push_back(record("L" + std::to_string(i) + " ", "p" + std::to_string(i)));
        return v;
    };
    bytes half = lock_file(2, records(2));
    half.resize(half.size() - 32);
    struct damage_case {
        const char *what;
        bytes file;
        int16_t loaded;
    };
    const damage_case cases[] = {
        {"count -1", lock_file(-1, records(1)), 0},
        {"count 67", lock_file(67, records(67)), 66},
        {"count 32767, three records", lock_file(32767, records(3)), 3},
        {"second record cut in half", half, 1},
        {"empty file", {}, 0},
        {"one byte", {5}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        put_file("locks.dat", c.file);
        size_t m = mark();
        reload();
        EXPECT_EQ(nnamelock, c.loaded);
        lines said = lines_since(m);
        ASSERT_EQ(said.size(), 1u);
        EXPECT_NE(said[0].find("locks.dat damaged"), std::string::npos) << said[0];
        const std::string tail = " " + std::to_string(c.loaded) + " locks loaded.";
        EXPECT_TRUE(said[0].size() >= tail.size() && said[0].ends_with(tail)) << said[0];
        for (int i = 0; i < c.loaded; ++i) {
            EXPECT_EQ(namelock[size_t(i)].name, "L" + std::to_string(i) + " ");
            EXPECT_EQ(namelock[size_t(i)].password, "p" + std::to_string(i));
        }
    }
    // A full table from the file takes no new lock.
    put_file("locks.dat", lock_file(66, records(66)));
    reload();
    ASSERT_EQ(nnamelock, 66);
    size_t m = mark();
    type("lock Extra pw");
    EXPECT_EQ(lines_since(m), (lines{"NOPE: Too many locks"}));
}
