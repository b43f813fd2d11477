// Files the server reads and writes, each with a hostile file in its place:
// a FIFO, a directory, a link, a hard link to another file. Every case runs
// in a child process with a bound, so a loop that would hang is a failed
// case, not a hung test program.
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>

#include "cluster/settings.h"
#include "server/abuse.h"
#include "server/zonesave.h"
#include "shell/savefile.h"
#include "support.h"

namespace fs = std::filesystem;

namespace {

enum kind_ { FIFO, DIRECTORY, SYMLINK, HARDLINK };
const char *kind_name(kind_ k) {
    switch (k) {
    case FIFO: return "FIFO";
    case DIRECTORY: return "directory";
    case SYMLINK: return "link to another file";
    case HARDLINK: return "hard link to another file";
    }
    return "?";
}

const std::string precious = "another file's bytes\n";

void put_file(const fs::path &p, const std::string &b) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << b;
}

std::string slurp(const fs::path &p) {
    std::ifstream f(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Put a hostile file of kind k at p; "other.txt" beside it is the file a
// link names.
void make(kind_ k, const fs::path &p) {
    put_file("other.txt", precious);
    switch (k) {
    case FIFO: mkfifo(p.c_str(), 0600); break;
    case DIRECTORY: fs::create_directory(p); break;
    case SYMLINK: fs::create_symlink(fs::absolute("other.txt"), p); break;
    case HARDLINK: fs::create_hard_link("other.txt", p); break;
    }
}

// Run f in a child process within 3 s: "" when it held, what went wrong
// otherwise ("hung" when the child had to be killed).
std::string bounded(const std::function<std::string()> &f) {
    int p[2];
    if (pipe(p) != 0) return "pipe";
    fflush(nullptr);
    pid_t c = fork();
    if (c == 0) {
        close(p[0]);
        std::string r = f();
        if (write(p[1], r.data(), r.size()) < 0) _exit(2);
        _exit(0);
    }
    close(p[1]);
    std::string out = "hung";
    for (int i = 0; i < 300; ++i) {
        int st;
        if (waitpid(c, &st, WNOHANG) == c) {
            out.clear();
            char b[512];
            ssize_t n;
            while ((n = read(p[0], b, sizeof b)) > 0) out.append(b, size_t(n));
            close(p[0]);
            return out;
        }
        usleep(10000);
    }
    kill(c, SIGKILL);
    waitpid(c, nullptr, 0);
    close(p[0]);
    return out;
}

class savefile : public server_test {
  protected:
    void SetUp() override {
        server_test::SetUp();
        abuse_reset();
        zones_file_set("");
    }
    void TearDown() override {
        abuse_reset();
        zones_file_set("");
        server_test::TearDown();
    }
    // The next case starts in an empty directory.
    void clear_dir() {
        for (auto &e : fs::directory_iterator(dir)) fs::remove_all(e.path());
    }
    bool said(const std::string &l) const {
        return std::find(screen_.lines.begin(), screen_.lines.end(), l) != screen_.lines.end();
    }
    bool said_prefix(const std::string &l) const {
        for (auto &s : screen_.lines)
            if (s.rfind(l, 0) == 0) return true;
        return false;
    }
};

// Each file replaced whole, its "<name>.new" taken by something hostile: the
// save goes through, writes its own new file, and leaves what the hostile
// file names as it was.
struct writer_case {
    const char *file;
    std::function<void()> start; // set up the setting and the table
    std::function<void()> save;
    const char *said; // a console line that says the new content was taken
};

TEST_F(savefile, TemporaryFileTakenBySomethingHostile) {
    const writer_case cases[] = {
        {"locks.dat", [] {}, [this] { type("lock Alpha pw"); }, "Name set locked!"},
        {"zones.dat", [this] { zones_file_set("zones.dat"); post_zone("Alpha", "pw"); },
         [] { zones_save_due(true); }, nullptr},
        {"bans.txt", [] { abuse_set_bans("bans.txt"); put_file("bans.txt", "# none\n"); },
         [] { ban_cmd("203.0.113.7"); }, "203.0.113.7 banned."},
    };
    for (const auto &c : cases) {
        for (kind_ k : {FIFO, SYMLINK, HARDLINK}) {
            SCOPED_TRACE(std::string(c.file) + ".new: " + kind_name(k));
            std::string what = bounded([&]() -> std::string {
                std::string r;
                c.start();
                fs::path tmp = std::string(c.file) + ".new";
                make(k, tmp);
                c.save();
                if (c.said && !said(c.said)) r += std::string("no \"") + c.said + "\"; ";
                if (screen_.boxes.size()) r += "a box: " + screen_.boxes[0] + "; ";
                for (auto &l : screen_.lines)
                    if (l.find("not saved") != std::string::npos || l.find("not written") != std::string::npos) r += l + "; ";
                struct stat st {};
                if (lstat(c.file, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) r += "the file is not a new file of its own; ";
                if (st.st_size == 0) r += "the file is empty; ";
                if (fs::exists(fs::symlink_status(tmp))) r += "the temporary name is still taken; ";
                if (slurp("other.txt") != precious) r += "the other file changed; ";
                return r;
            });
            EXPECT_EQ(what, "");
            clear_dir();
        }
    }
}

// Each file read, something other than a regular file in its place: read
// as "not read", without waiting, and left where it is (never set aside as
// damaged); a link to a regular file is read through.
struct reader_case {
    const char *file;
    std::function<void()> read;
    // What the console or the result says when the file was not read ("" for
    // a file that is passed over in silence); and when a link was read through.
    std::function<std::string()> not_read, read_through;
};

TEST_F(savefile, FilesReadMustBeRegularFiles) {
    const std::string lock_file = [] {
        std::string f(2 + 64, '\0');
        f[0] = 1;
        memcpy(&f[2], "Alpha ", 6);
        memcpy(&f[34], "pw", 2);
        return f;
    }();
    const reader_case cases[] = {
        {"locks.dat", [] { load_locks(); },
         [this] { return said_prefix("locks.dat not read: ") ? "" : std::string("no \"locks.dat not read\""); },
         [] { return nnamelock == 1 ? "" : std::string("the lock was not loaded"); }},
        {"zones.dat", [] { zones_file_set("zones.dat"); zones_load(); },
         [this] { return said_prefix("Zones file not read: ") ? "" : std::string("no \"Zones file not read\""); }, nullptr},
        {"bans.txt", [] { abuse_set_bans("bans.txt"); bans_load(); },
         [this] { return said_prefix("bans.txt not read: ") ? "" : std::string("no \"bans.txt not read\""); },
         [] { return banned(inet_addr("203.0.113.7")) ? "" : std::string("the ban was not loaded"); }},
        {"ip.txt", [] { find_myip(); },
         [] { return myip == htonl(INADDR_LOOPBACK) ? "" : std::string("an address was taken"); },
         [] { return myip == inet_addr("192.0.2.5") ? "" : std::string("the address was not read"); }},
        {"redis.pw",
         [] {
             setenv("VXDIRSRV_REDIS", "127.0.0.1:6379", 1);
             setenv("VXDIRSRV_CLUSTER", "c", 1);
             setenv("VXDIRSRV_REDIS_PASSWORD_FILE", "redis.pw", 1);
         },
         [] {
             redis_where w;
             std::string why;
             return !redis_from_env(w, why) && why.find("cannot read") != std::string::npos ? "" : "read: " + w.password + why;
         },
         [] {
             redis_where w;
             std::string why;
             return redis_from_env(w, why) && w.password == "secret" ? "" : "not read: " + why;
         }},
    };
    const std::map<std::string, std::string> contents = {
        {"locks.dat", lock_file}, {"zones.dat", ""}, {"bans.txt", "203.0.113.7\n"}, {"ip.txt", "192.0.2.5\n"}, {"redis.pw", "secret\n"}};
    for (const auto &c : cases) {
        for (kind_ k : {FIFO, DIRECTORY, SYMLINK}) {
            if (k == SYMLINK && !c.read_through) continue;
            SCOPED_TRACE(std::string(c.file) + ": " + kind_name(k));
            std::string what = bounded([&]() -> std::string {
                std::string r;
                make(k, c.file);
                if (k == SYMLINK) put_file("other.txt", contents.at(c.file));
                c.read();
                r += k == SYMLINK ? c.read_through() : c.not_read();
                struct stat st {};
                if (lstat(c.file, &st) != 0) r += "; the file was moved";
                for (auto &e : fs::directory_iterator("."))
                    if (e.path().filename().string().find("damaged") != std::string::npos) r += "; set aside as damaged";
                return r;
            });
            EXPECT_EQ(what, "");
            clear_dir();
        }
    }
}

} // namespace

namespace {

// The trace files, a FIFO with no reader in their place: opening one for
// writing would wait for a reader, and the loop with it. They are passed
// over instead (a FIFO someone reads still gets the lines).
TEST_F(savefile, TraceFilesNeverWaitOnAFifo) {
    struct log_case {
        const char *file;
        std::function<void()> open;
    };
    const log_case cases[] = {
        {"prolog.txt", [] { startlog(); }},
        {"status.txt", [] {
             startlog();
             savestatus("TIMER");
         }},
        {"qellog.txt", [] {
             qellog();
             addtext("a line");
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        std::string what = bounded([&]() -> std::string {
            make(FIFO, c.file);
            c.open();
            struct stat st {};
            return lstat(c.file, &st) == 0 && S_ISFIFO(st.st_mode) ? "" : "the FIFO is gone";
        });
        EXPECT_EQ(what, "");
        clear_dir();
    }
}

} // namespace
