// The operator channel. Each connection assembles lines; a complete line runs
// through hwut exactly as the input line does on Enter, while the console
// lines it adds are collected for that connection; then the answer's end
// mark. Output is buffered per connection and written without blocking.
#include "shell/ctlchan.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "server/server.h"
#include "shell/clock.h"
#include "shell/console.h"
#include "shell/ctlframe.h"

namespace {

constexpr size_t maxclients = 16;
// A connection whose unsent answer grows past this is dropped, so a client
// that stops reading costs bounded memory and never stalls the loop.
constexpr size_t maxout = 256 * 1024;
constexpr size_t readchunk = 4096;

struct client_ {
    int fd = -1;
    std::string in;   // bytes read and not yet taken into a line
    std::string line; // the line being assembled; at most ctl_maxline + 1 bytes kept
    size_t len = 0;   // the line's full length
    bool nul = false; // the line holds a zero byte
    char last = 0;    // its last byte
    std::string out;  // answer bytes not yet written
    bool eof = false;
    bool busy = false; // its command runs (maybe waiting on a box)
    bool dead = false; // to be closed once no longer busy
};

int listener = -1;
std::string sock_path;
dev_t sock_dev = 0;
ino_t sock_ino = 0;
std::vector<std::unique_ptr<client_>> clients;
// The connection whose command runs now; a box can nest another's inside.
client_ *running = nullptr;
// Out of descriptors: the listener is not watched (it would stay readable
// and the loop would spin) until a descriptor is freed or a retry is due.
bool paused = false, said_waiting = false;
int64_t retry_at = 0;
constexpr int64_t retry_ms = 250;

// Watch the listener again after a pause, and take what waits.
void resume() {
    if (!paused || listener < 0) return;
    paused = false;
    sock_repost_read(listener);
}

client_ *find_client(int fd) {
    for (auto &c : clients)
        if (c->fd == fd) return c.get();
    return nullptr;
}

void close_client(client_ *c) {
    unwatch_fd(c->fd);
    close(c->fd);
    std::erase_if(clients, [c](const std::unique_ptr<client_> &x) { return x.get() == c; });
    // A descriptor is free: a waiting operator can be taken.
    resume();
}

// Forget the connection; a running command finishes first. c is gone
// afterwards unless it was busy.
void drop(client_ *c) {
    c->dead = true;
    c->out.clear();
    if (!c->busy) close_client(c);
}

// Every console line while a command runs goes to its connection.
void on_line(const char *s, void *) {
    client_ *c = running;
    if (!c || c->dead) return;
    ctl_put(c->out, '|', s);
    if (c->out.size() > maxout) drop(c);
}

// A box raised while a command runs is an error of that command: one "!"
// line for each of the box's own lines.
void on_box(const char *s, void *) {
    client_ *c = running;
    if (!c || c->dead) return;
    std::string_view t = s;
    for (;;) {
        size_t at = t.find("\r\n");
        ctl_put(c->out, '!', t.substr(0, at));
        if (at == std::string_view::npos) break;
        t.remove_prefix(at + 2);
    }
    if (c->out.size() > maxout) drop(c);
}

// Write what the socket takes; the rest waits for a write notification.
// Returns false when the connection was dropped.
bool flush(client_ *c) {
    while (!c->out.empty()) {
        ssize_t n = send(c->fd, c->out.data(), c->out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            c->out.erase(0, size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            sock_want_write(c->fd);
            return true;
        }
        drop(c);
        return false;
    }
    return true;
}

// Run one complete line for c, as Enter runs the input line.
void run_line(client_ *c) {
    client_ *outer = running;
    running = c;
    c->busy = true;
    if (c->len > ctl_maxline) {
        char e[100];
        snprintf(e, sizeof e, "line too long: %zu characters, at most %zu; not run", c->len, ctl_maxline);
        ctl_put(c->out, '!', e);
    } else if (c->nul) {
        ctl_put(c->out, '!', "line holds a zero byte; not run");
    } else {
        char s[ctl_maxline + 1];
        memcpy(s, c->line.data(), c->len);
        s[c->len] = 0;
        // hwut may show a box, and the box's loop may run other messages.
        hwut(s);
        invalidate();
    }
    c->line.clear();
    c->len = 0;
    c->nul = false;
    c->last = 0;
    if (!c->dead) c->out += ".\n";
    c->busy = false;
    running = outer;
}

// Take the next line of c if one is complete and its answer can go: one line
// per message, then the next message, or a read when no line is buffered.
void pump(client_ *c) {
    if (c->dead) {
        if (!c->busy) close_client(c);
        return;
    }
    // The next line waits for the command in hand and for its answer to go out.
    if (c->busy || !c->out.empty()) return;
    size_t at = 0;
    bool complete = false;
    while (at < c->in.size()) {
        char ch = c->in[at++];
        if (ch == '\n') {
            complete = true;
            break;
        }
        if (c->line.size() <= ctl_maxline) c->line += ch;
        if (ch == 0) c->nul = true;
        c->last = ch;
        ++c->len;
    }
    c->in.erase(0, at);
    // A last line without its line feed still runs.
    if (!complete && c->eof && c->len > 0) complete = true;
    if (!complete) {
        if (c->eof)
            close_client(c);
        else
            sock_rearm_read(c->fd);
        return;
    }
    if (c->len > 0 && c->last == '\r') {
        if (c->line.size() == c->len) c->line.pop_back();
        --c->len;
    }
    run_line(c);
    if (c->dead) {
        close_client(c);
        return;
    }
    if (!flush(c)) return;
    if (!c->out.empty()) return; // resumes on the write notification
    if (!c->in.empty() || c->eof)
        post_msg(WM_CTL_CONN, uint32_t(c->fd), CTL_MORE);
    else
        sock_rearm_read(c->fd);
}

// One read of what the operator sent. Returns false when the connection
// was dropped.
bool take_input(client_ *c) {
    char b[readchunk];
    ssize_t n = recv(c->fd, b, sizeof b, MSG_DONTWAIT);
    if (n > 0) {
        c->in.append(b, size_t(n));
    } else if (n == 0) {
        c->eof = true;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        drop(c);
        return false;
    }
    return true;
}

// Accept waiting connections; only the server's own user and root are served.
void accept_all() {
    for (size_t i = 0; i < maxclients; ++i) {
        int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0 && (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)) {
            // The connection waits in the backlog; the listener is left
            // unwatched (its read notification stays taken) until then.
            if (!said_waiting) {
                char b[128];
                snprintf(b, sizeof b, "Operator connections wait: %.60s.", strerror(errno));
                addtext(b);
            }
            paused = said_waiting = true;
            retry_at = mono_ms() + retry_ms;
            return;
        }
        if (fd < 0) break;
        ucred cr{};
        socklen_t n = sizeof cr;
        bool ours = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &n) == 0 && (cr.uid == geteuid() || cr.uid == 0);
        if (!ours) {
            close(fd);
            continue;
        }
        if (clients.size() >= maxclients) {
            static const char full[] = "! too many operator connections\n";
            if (send(fd, full, sizeof full - 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) { /* closed anyway */ }
            close(fd);
            continue;
        }
        auto c = std::make_unique<client_>();
        c->fd = fd;
        clients.push_back(std::move(c));
        watch_fd(fd, WM_CTL_CONN);
    }
    sock_rearm_read(listener);
    if (said_waiting) {
        said_waiting = false;
        addtext("Operator connections accepted again.");
    }
}

// When a paused listener is tried again; -1: not paused.
int64_t retry_when() { return paused && listener >= 0 ? retry_at : -1; }

} // namespace

bool ctl_open(const char *path, std::string &why) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (!*path || strlen(path) >= sizeof a.sun_path) {
        why = "the path is empty or too long for a socket";
        return false;
    }
    strcpy(a.sun_path, path);
    const auto *sa = reinterpret_cast<const sockaddr *>(&a);
    struct stat st {};
    if (lstat(path, &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            why = "the path exists and is not a socket";
            return false;
        }
        // A socket nobody listens on is left over from an earlier run.
        int p = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int r = p < 0 ? -1 : connect(p, sa, sizeof a);
        int e = errno;
        if (p >= 0) close(p);
        if (r == 0) {
            why = "another server is listening there";
            return false;
        }
        if (e != ECONNREFUSED) {
            why = std::string("cannot tell whether the socket there is in use: ") + strerror(e);
            return false;
        }
        unlink(path);
    }
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) {
        why = strerror(errno);
        return false;
    }
    // Owner-only from the start: no moment when others could connect.
    mode_t old = umask(0177);
    int r = bind(s, sa, sizeof a);
    int e = errno;
    umask(old);
    if (r != 0 || listen(s, int(maxclients)) != 0) {
        why = strerror(r != 0 ? e : errno);
        close(s);
        return false;
    }
    if (stat(path, &st) == 0) {
        sock_dev = st.st_dev;
        sock_ino = st.st_ino;
    }
    listener = s;
    sock_path = path;
    paused = said_waiting = false;
    watch_fd(s, WM_CTL_LISTEN);
    add_deadline(retry_when, WM_CTL_LISTEN);
    set_line_sink(on_line, nullptr);
    set_box_sink(on_box, nullptr);
    return true;
}

void ctl_start() {
    const char *p = getenv(ctl_env);
    if (!p || !*p) return;
    std::string why;
    if (ctl_open(p, why)) return;
    std::string t = std::string("Could not open the control socket ") + p + ": " + why;
    okbox(t.c_str());
    exit(1);
}

void ctl_message(unsigned m, uint32_t w, uint32_t l) {
    if (m == WM_CTL_LISTEN) {
        // w 0: the retry of a paused listener is due.
        if (w == 0) resume();
        else if (listener >= 0 && w == uint32_t(listener)) accept_all();
        return;
    }
    client_ *c = find_client(int(w));
    if (!c) return;
    if (l & FD_WRITE) {
        if (!flush(c)) return;
    } else if (l == 0) {
        if (!take_input(c)) return;
    }
    pump(c);
}

void ctl_close() {
    while (!clients.empty()) close_client(clients.back().get());
    running = nullptr;
    if (listener < 0) return;
    unwatch_fd(listener);
    close(listener);
    listener = -1;
    set_line_sink(nullptr, nullptr);
    set_box_sink(nullptr, nullptr);
    // Only the socket this run made: a newer server may have replaced it.
    struct stat st {};
    if (stat(sock_path.c_str(), &st) == 0 && st.st_dev == sock_dev && st.st_ino == sock_ino)
        unlink(sock_path.c_str());
    sock_path.clear();
}

int ctl_clients() { return int(clients.size()); }
