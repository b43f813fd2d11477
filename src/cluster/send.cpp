// Commands on the command connection (see send.h).
#include "cluster/send.h"

#include <hiredis/async.h>
#include <hiredis/sds.h>

#include "cluster/apply.h"
#include "cluster/connect.h"
#include "cluster/state.h"
#include "shell/clock.h"

namespace reg {

// What may wait for a Redis that does not keep up; past it, changes are
// only marked and sent by the next sync.
constexpr size_t inflight_most = 10000;
constexpr size_t obuf_most = 8 << 20;

bool can_send() {
    if (phase != P_SYNCING && phase != P_UP) return false;
    if (!cmd.ac || sent_at.size() >= inflight_most) return false;
    return cmd.ac->c.obuf == nullptr || sdslen(cmd.ac->c.obuf) < obuf_most;
}

void send(std::unique_ptr<req_> q, const std::vector<std::string> &args) {
    words_ w(args);
    req_ *p = q.release();
    if (redisAsyncCommandArgv(cmd.ac, on_reply, p, w.count(), w.p.data(), w.n.data()) != REDIS_OK) {
        // Not queued: the callback will never come.
        std::unique_ptr<req_> back(p);
        fall_back("a command could not be queued");
        return;
    }
    sent_at.push_back(mono_ms());
}

std::vector<std::string> script_call(const char *op) {
    std::vector<std::string> a{"EVALSHA", sha, "10"};
    for (auto &k : keys) a.push_back(k);
    a.push_back(op);
    a.push_back(my_id);
    a.push_back(std::to_string(conn_seq));
    return a;
}

} // namespace reg
