// Commands on the command connection: each waits in sent_at for its answer,
// which on_reply takes. Internal to src/cluster.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace reg {

// Whether a command can go now: syncing or in step, and Redis keeps up.
bool can_send();

// A command sent, as its answer needs it.
struct req_ {
    enum kind_ { R_SETUP, R_SYNC, R_POST, R_ZDEL, R_LOCK, R_LDEL, R_BEAT, R_MANY } kind;
    std::string name;
    bool accepted = false; // a post: what this server answered
    int64_t base = 0;
    bool whatever = false;
    uint64_t sum = 0; // a post: its fingerprint (see reg_post)
    bool call = false; // a call of changes (a lone change or R_MANY), counted in flight
    std::vector<std::unique_ptr<req_>> parts; // R_MANY: its changes, in order
};

// A change made here (post, zdel, lock, ldel): op and its words after the
// connection number. The changes wait for the end of a loop turn in which
// no earlier call of changes waits for its answer, then go together as one
// call (at once when changes_most wait); a lone one goes as itself. While
// they wait, a post that refreshes a waiting post of the same zone (same
// password, address and rules) takes its place: false when it did so.
constexpr size_t changes_most = 256;
bool send_change(std::unique_ptr<req_> q, const char *op, std::vector<std::string> words);
// The changes waiting go now.
void flush_changes();
// A loop turn ends: the changes waiting go unless a call of changes is
// still unanswered (its answer ends another turn).
void turn_changes();
// A call of changes was answered, or its connection closed.
void changes_answered();
// The changes waiting for the turn's end are given up with the connection:
// they go with the next sync.
void drop_changes();
bool changes_waiting();

// A command's words as hiredis takes them (binary safe: with lengths).
struct words_ {
    std::vector<const char *> p;
    std::vector<size_t> n;
    explicit words_(const std::vector<std::string> &a) {
        p.reserve(a.size());
        n.reserve(a.size());
        for (auto &x : a) {
            p.push_back(x.data());
            n.push_back(x.size());
        }
    }
    int count() const { return int(p.size()); }
};

// Send a command (after the changes waiting, so it keeps its place); its
// answer comes to on_reply with q.
void send(std::unique_ptr<req_> q, const std::vector<std::string> &args);
// The script's call for op: its keys, then this server and its connection number.
std::vector<std::string> script_call(const char *op);

} // namespace reg
