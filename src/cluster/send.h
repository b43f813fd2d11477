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
    enum kind_ { R_SETUP, R_SYNC, R_POST, R_ZDEL, R_LOCK, R_LDEL, R_BEAT } kind;
    std::string name;
    bool accepted = false; // a post: what this server answered
    int64_t base = 0;
    bool whatever = false;
};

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

// Send a command; its answer comes to on_reply with q.
void send(std::unique_ptr<req_> q, const std::vector<std::string> &args);
// The script's call for op: its keys, then this server and its connection number.
std::vector<std::string> script_call(const char *op);

} // namespace reg
