// File faults against the real binary: locks.dat rewritten while the server
// is killed at random moments or the disk is full, zone-list files whose
// names are already taken by links in TMP, and a ban file made writable
// alone in a read-only directory.
#include <algorithm>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include "harness.h"

using namespace e2e;

namespace {

// Lock names (with their trailing space) and passwords, in table order.
using lock_table = std::vector<std::pair<std::string, std::string>>;

// locks.dat as the server writes it: zero bytes after each text.
std::string lock_file(const lock_table &t) {
    std::string f(2 + 64 * t.size(), '\0');
    f[0] = char(t.size() & 0xff);
    f[1] = char(t.size() >> 8);
    for (size_t i = 0; i < t.size(); ++i) {
        memcpy(&f[2 + 64 * i], t[i].first.data(), std::min<size_t>(32, t[i].first.size()));
        memcpy(&f[34 + 64 * i], t[i].second.data(), std::min<size_t>(32, t[i].second.size()));
    }
    return f;
}

// Files of a rewrite left beside locks.dat, with their content.
std::map<std::string, std::string> lock_leftovers(const fs::path &dir) {
    std::map<std::string, std::string> v;
    std::error_code ec;
    for (auto &e : fs::directory_iterator(dir, ec)) {
        std::string n = e.path().filename().string();
        if (n.rfind("locks.dat", 0) == 0 && n != "locks.dat") v[n] = slurp(e.path());
    }
    return v;
}

// Wait for the version reply, asking often: a server just started has not
// bound its ports yet.
bool answers(server &s, ms bound = 10000ms) {
    udp c;
    auto end = clk::now() + bound;
    while (clk::now() < end && s.running()) {
        c.send(s.port.control, to_bytes(","));
        if (auto r = c.recv(5ms)) return to_string(*r) == std::string("VORK 1.08\0", 10);
    }
    return false;
}

// Limit the size of every file the process writes from now on.
::testing::AssertionResult limit_file_size(pid_t pid, rlim_t bytes) {
    rlimit old{};
    if (prlimit(pid, RLIMIT_FSIZE, nullptr, &old) != 0) return ::testing::AssertionFailure() << "prlimit: " << strerror(errno);
    rlimit r{bytes, old.rlim_max};
    if (prlimit(pid, RLIMIT_FSIZE, &r, nullptr) != 0) return ::testing::AssertionFailure() << "prlimit: " << strerror(errno);
    return ::testing::AssertionSuccess();
}

} // namespace

// "lock" and "unlock" typed into servers killed with SIGKILL at random
// moments around the rewrite: every time locks.dat is the old file or the
// new one, byte for byte, and the next start loads it whole. What a kill
// leaves beside it goes on to the next run and does not pile up.
TEST(lockfile, KilledAtAnyMomentLeavesTheOldOrTheNewFile) {
    const unsigned seed = 20240611;
    std::mt19937 rng(seed);
    RecordProperty("seed", int(seed));
    lock_table table{{"Alpha ", "a"}, {"Beta ", "b"}, {"Gamma ", "g"}};

    // One step: the command typed and the table it leaves.
    struct step {
        std::string line;
        lock_table after;
    };
    auto next_step = [&](int run) {
        step s{"", table};
        auto &t = s.after;
        std::string tag = std::to_string(run);
        unsigned what = t.size() < 8 ? 0 : rng() % 3;
        if (what == 0 && t.size() >= 60) what = 1;
        size_t k = t.empty() ? 0 : rng() % t.size();
        std::string word = t.empty() ? "" : t[k].first.substr(0, t[k].first.size() - 1);
        if (what == 0) {
            // A new lock goes to the end.
            s.line = "lock W" + tag + " pw" + tag;
            t.push_back({"W" + tag + " ", "pw" + tag});
        } else if (what == 1) {
            // A lock set again keeps its place with the new password.
            s.line = "lock " + word + " again" + tag;
            t[k].second = "again" + tag;
        } else {
            // An unlocked slot takes the last lock.
            s.line = "unlock " + word;
            t[k] = t.back();
            t.pop_back();
        }
        return s;
    };

    // How long a rewrite takes from the typed line on: the kills are spread
    // over twice that, so they land before, inside and after it. The median
    // of five: one run held up by the machine (a first start, a busy core)
    // would spread the kills so wide that none lands before the rewrite.
    std::vector<int64_t> took_us;
    for (int run = 0; run < 5; ++run) {
        step st = next_step(-1 - run);
        server s({.letters = "v", .files = {{"locks.dat", lock_file(table)}}, .wait_ready = false});
        ASSERT_TRUE(answers(s));
        std::string want = lock_file(st.after);
        auto t0 = clk::now();
        s.type(st.line);
        ASSERT_TRUE(eventually([&] { return s.file("locks.dat") == want; }, 5000ms, 0ms));
        took_us.push_back(std::chrono::duration_cast<std::chrono::microseconds>(clk::now() - t0).count());
        EXPECT_EQ(s.stop(), 0);
        table = st.after;
    }
    std::sort(took_us.begin(), took_us.end());
    std::uniform_int_distribution<int64_t> delay_us(0, std::max<int64_t>(2 * took_us[2], 1000));

    int kept = 0, replaced = 0, left_beside = 0;
    std::string file = lock_file(table);
    std::map<std::string, std::string> leftovers;
    for (int run = 0; run < 300; ++run) {
        step st = next_step(run);
        SCOPED_TRACE(st.line);
        std::string got, out;
        {
            auto files = leftovers;
            files["locks.dat"] = file;
            server s({.letters = "v", .files = files, .wait_ready = false});
            ASSERT_TRUE(answers(s));
            s.type(st.line);
            usleep(useconds_t(delay_us(rng)));
            ASSERT_EQ(kill(s.pid(), SIGKILL), 0);
            EXPECT_EQ(s.stop(), 128 + SIGKILL);
            got = s.file("locks.dat");
            out = s.out_raw();
            leftovers = lock_leftovers(s.dir());
        }
        ASSERT_LE(leftovers.size(), 1u);
        left_beside += int(leftovers.size());
        // It loaded the file the run before left.
        EXPECT_EQ(out.find("locks.dat damaged"), std::string::npos) << out;
        ASSERT_GE(got.size(), 2u);
        ASSERT_EQ((got.size() - 2) % 64, 0u);
        ASSERT_EQ(size_t(uint8_t(got[0]) | uint8_t(got[1]) << 8), (got.size() - 2) / 64);
        if (got == file) {
            ++kept;
        } else {
            ASSERT_EQ(got, lock_file(st.after)) << "neither the old file nor the new one";
            ++replaced;
            table = st.after;
            file = got;
        }
    }
    printf("[ kills    ] %d left the old file, %d the new one; %d a rewrite file beside it\n", kept, replaced, left_beside);
    EXPECT_GT(kept, 0);
    EXPECT_GT(replaced, 0);

    // A last start loads exactly the table the kills left, and its rewrite
    // takes the place of what they left beside it.
    auto files = leftovers;
    files["locks.dat"] = file;
    server s({.letters = "v", .files = files});
    EXPECT_FALSE(s.has_line_since(0, "locks.dat damaged"));
    s.type("lock Final f");
    EXPECT_TRUE(s.expect_lines({"Name set locked!"}));
    table.push_back({"Final ", "f"});
    EXPECT_TRUE(eventually([&] { return s.file("locks.dat") == lock_file(table); }));
    EXPECT_EQ(lock_leftovers(s.dir()).size(), 0u);
    EXPECT_EQ(s.stop(), 0);
}

// A full disk (a file size limit the new locks.dat does not fit in) shows
// the box and keeps the old file byte for byte, while the change holds in
// memory until a rewrite fits. A zone list that cannot be written whole is
// not sent. The server goes on throughout.
TEST(lockfile, FullDiskKeepsTheOldFileAndTheServerGoesOn) {
    const lock_table two{{"Alpha ", "a"}, {"Beta ", "b"}};
    const std::string old = lock_file(two);
    server s({.letters = "v", .files = {{"locks.dat", old}}});
    udp zs("127.0.0.20");
    ASSERT_TRUE(post_ok(s, zs, {.name = "Big", .password = "pw", .desc = std::string(200, 'd')}));
    ASSERT_TRUE(limit_file_size(s.pid(), old.size()));

    size_t e = s.err_raw().size();
    s.type("lock Gamma g");
    EXPECT_TRUE(s.expect_lines({"Name set locked!"}));
    EXPECT_TRUE(eventually([&] { return s.err_raw().find("QEL WINDOW: Could not write locks file\n", e) != std::string::npos; }));
    ASSERT_TRUE(s.sync());
    EXPECT_EQ(s.file("locks.dat"), old);
    EXPECT_EQ(lock_leftovers(s.dir()).size(), 0u);
    // Gamma is locked all the same.
    zs.send(s.port.zone, zone_post{.name = "Gamma"}.build());
    EXPECT_TRUE(s.expect_lines({"ZONE DENIED:", "Gamma"}));

    // Two locks fit: the rewrite after an unlock holds Gamma, moved into
    // the freed slot.
    s.type("unlock Alpha");
    EXPECT_TRUE(s.expect_lines({"Name set unlocked!"}));
    EXPECT_TRUE(eventually([&] { return s.file("locks.dat") == lock_file({{"Gamma ", "g"}, {"Beta ", "b"}}); }));

    // The zone list (1 + 79 + 200 bytes) does not fit: answered, but no chunk.
    udp c("127.0.0.21");
    c.send(s.port.client, list_request(0));
    auto r = c.recv();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->size(), 10u);
    EXPECT_TRUE(s.expect_lines({"ERROR: Cannot open file!! PLEASE REPORT (dstemp)"}));
    EXPECT_TRUE(c.quiet());
    EXPECT_TRUE(s.temp_files().empty());
    ASSERT_TRUE(s.sync());

    // With room again everything works.
    ASSERT_TRUE(limit_file_size(s.pid(), RLIM_INFINITY));
    udp d("127.0.0.22");
    auto f = fetch_list(d, s.port.client, 0);
    EXPECT_EQ(f.error, "");
    EXPECT_EQ(f.file.size(), 1u + 79 + 200);
    s.type("lock Delta d");
    EXPECT_TRUE(s.expect_lines({"Name set locked!"}));
    EXPECT_TRUE(eventually([&] { return s.file("locks.dat") == lock_file({{"Gamma ", "g"}, {"Beta ", "b"}, {"Delta ", "d"}}); }));
    EXPECT_EQ(s.stop(), 0);
}

// Zone-list names already taken in TMP, by links, a directory or a FIFO,
// are passed over: what they point to stays as it was, and the transfer
// writes a fresh file of its own under the next free name, for the owner
// only.
TEST(zonelist, TakenNamesInTmpArePassedOver) {
    server s({.letters = "v"});
    const fs::path victim = s.dir() / "victim.txt", linked = s.dir() / "linked.txt", absent = s.dir() / "absent.txt";
    const std::string precious = "precious bytes\n";
    for (auto &p : {victim, linked}) {
        std::ofstream f(p, std::ios::binary);
        f << precious;
    }
    const fs::path t = s.tmp();
    fs::create_symlink(victim, t / "ds0.$$$");
    fs::create_symlink(absent, t / "ds1.$$$");
    fs::create_hard_link(linked, t / "ds2.$$$");
    fs::create_directory(t / "ds3.$$$");
    ASSERT_EQ(mkfifo((t / "ds4.$$$").c_str(), 0600), 0);
    const std::vector<std::string> taken{"ds0.$$$", "ds1.$$$", "ds2.$$$", "ds3.$$$", "ds4.$$$"};

    udp zs("127.0.0.20");
    ASSERT_TRUE(post_ok(s, zs, {.name = "Listed", .password = "pw", .desc = "here"}));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        udp c(fresh_host());
        c.send(s.port.client, list_request(0));
        auto r = c.recv();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->size(), 10u);
        auto k = as_chunk(c.recv().value_or(bytes{}));
        ASSERT_TRUE(k.has_value());
        EXPECT_EQ(k->len, 1u + 79 + 4);

        // The transfer is open: its file is the next name, a plain file of
        // the list's length for the owner alone.
        auto names = taken;
        names.push_back("ds5.$$$");
        EXPECT_EQ(s.temp_files(), names);
        struct stat st{};
        ASSERT_EQ(lstat((t / "ds5.$$$").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(size_t(st.st_size), k->len);

        c.send(s.port.client, ack(0));
        EXPECT_TRUE(eventually([&] { return s.temp_files() == taken; }));
        EXPECT_EQ(slurp(victim), precious);
        EXPECT_EQ(slurp(linked), precious);
        EXPECT_FALSE(fs::exists(absent));
        EXPECT_TRUE(fs::is_symlink(t / "ds0.$$$"));
        EXPECT_TRUE(fs::is_symlink(t / "ds1.$$$"));
        EXPECT_TRUE(fs::is_directory(t / "ds3.$$$"));
        EXPECT_TRUE(fs::is_fifo(t / "ds4.$$$"));
    }
    ASSERT_TRUE(s.sync());
    EXPECT_EQ(s.stop(), 0);
}

// The ban file made writable alone in a read-only directory, as a service
// manager does for ReadWritePaths= of the file (a bind mount of it): "ban"
// and "unban" go through, rewriting it in place, said once. With the file
// read-only too, or too large for the disk, the failure is said, nothing
// changes, and the file is as it was.
TEST(banfile, WritableAloneInAReadOnlyDirectory) {
    if (unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no mount namespace here: " << strerror(errno);
    // Mounts made from here on stay in this test program's namespace. In a
    // chroot "/" is no mount point and cannot be made private: skip there
    // rather than let the mounts below reach the host.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "cannot keep mounts private here: " << strerror(errno);
    char t[] = "/tmp/vx-etc.XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    const fs::path etc = t, file = etc / "bans.txt";
    const std::string first = "# spam hosts\n192.0.2.1\n";
    {
        std::ofstream f(file, std::ios::binary);
        f << first;
    }
    ASSERT_EQ(mount(t, t, nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    ASSERT_EQ(mount(file.c_str(), file.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    ASSERT_EQ(mount(nullptr, t, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0) << strerror(errno);
    struct unmounter {
        fs::path etc, file;
        ~unmounter() {
            umount2(file.c_str(), MNT_DETACH);
            umount2(etc.c_str(), MNT_DETACH);
            fs::remove_all(etc);
        }
    } tidy{etc, file};
    ASSERT_LT(creat((etc / "probe").c_str(), 0600), 0) << "the directory is writable";

    server s({.letters = "v", .env = {{"VXDIRSRV_BANS", file.string()}}});
    s.type("ban 203.0.113.7");
    EXPECT_TRUE(s.wait_line(file.string() + " rewritten in place: its directory takes no new file"));
    EXPECT_TRUE(s.wait_line("203.0.113.7 banned."));
    EXPECT_EQ(slurp(file), first + "203.0.113.7\n");
    s.type("unban 192.0.2.1");
    EXPECT_TRUE(s.wait_line("192.0.2.1 unbanned."));
    const std::string second = "# spam hosts\n203.0.113.7\n";
    EXPECT_EQ(slurp(file), second);
    s.type("ban 198.51.100.0/24");
    EXPECT_TRUE(s.wait_line("198.51.100.0/24 banned."));
    const std::string third = second + "198.51.100.0/24\n";
    EXPECT_EQ(slurp(file), third);
    ASSERT_TRUE(s.sync());
    EXPECT_FALSE(s.has_line_since(0, "ban file not written"));
    int said = 0;
    for (auto &l : s.lines()) said += l.find("rewritten in place") != std::string::npos;
    EXPECT_EQ(said, 1);

    // Too large for the disk: the old text is put back.
    ASSERT_TRUE(limit_file_size(s.pid(), third.size() + 4));
    s.type("ban 198.51.100.77");
    EXPECT_TRUE(s.wait_line("ban 198.51.100.77: ban file not written: "));
    EXPECT_EQ(slurp(file), third);
    ASSERT_TRUE(limit_file_size(s.pid(), RLIM_INFINITY));

    // The file read-only too: said, and nothing changes.
    ASSERT_EQ(mount(nullptr, file.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0) << strerror(errno);
    s.type("unban 203.0.113.7");
    EXPECT_TRUE(s.wait_line("unban 203.0.113.7: ban file not written: "));
    EXPECT_EQ(slurp(file), third);
    ASSERT_TRUE(s.sync());
    EXPECT_FALSE(s.has_line_since(0, "203.0.113.7 unbanned."));
    EXPECT_FALSE(s.has_line_since(0, "198.51.100.77 banned."));
    EXPECT_EQ(s.stop(), 0);
}
