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
    if (!cmd.ac || sent_at.size() >= inflight_most || unanswered >= inflight_most) return false;
    return cmd.ac->c.obuf == nullptr || sdslen(cmd.ac->c.obuf) < obuf_most;
}

// The changes of this loop turn, and their words: COUNT OP WORD... each.
static std::vector<std::unique_ptr<req_>> turn;
static std::vector<std::string> turn_words;
static const char *turn_op = nullptr; // the first one's op, should it go alone

// A command in Redis's protocol, as hiredis would write it (its own
// formatting goes through a general printf of every word's length).
static void put_len(std::string &out, char kind, size_t n) {
    char b[24];
    char *e = b + sizeof b, *p = e;
    do {
        *--p = char('0' + n % 10);
        n /= 10;
    } while (n != 0);
    out.push_back(kind);
    out.append(p, size_t(e - p));
    out.append("\r\n");
}

static std::string protocol(const std::vector<std::string> &args) {
    size_t n = 16;
    for (auto &a : args) n += a.size() + 16;
    std::string out;
    out.reserve(n);
    put_len(out, '*', args.size());
    for (auto &a : args) {
        put_len(out, '$', a.size());
        out.append(a);
        out.append("\r\n");
    }
    return out;
}

static void send_now(std::unique_ptr<req_> q, const std::vector<std::string> &args) {
    std::string c = protocol(args);
    req_ *p = q.release();
    if (!cmd.ac || redisAsyncFormattedCommand(cmd.ac, on_reply, p, c.data(), c.size()) != REDIS_OK) {
        // Not queued: the callback will never come, and what it carried
        // goes with the next sync.
        std::unique_ptr<req_> back(p);
        lost_changes(*back);
        fall_back("a command could not be queued");
        return;
    }
    sent_at.push_back(mono_ms());
}

void send(std::unique_ptr<req_> q, const std::vector<std::string> &args) {
    flush_changes();
    send_now(std::move(q), args);
}

void send_change(std::unique_ptr<req_> q, const char *op, std::vector<std::string> words) {
    if (turn.empty()) turn_op = op;
    turn_words.push_back(std::to_string(words.size() + 1));
    turn_words.push_back(op);
    turn_words.insert(turn_words.end(), std::make_move_iterator(words.begin()), std::make_move_iterator(words.end()));
    turn.push_back(std::move(q));
    ++unanswered;
    if (turn.size() >= changes_most) flush_changes();
}

void flush_changes() {
    if (turn.empty()) return;
    std::unique_ptr<req_> q;
    std::vector<std::string> a;
    if (turn.size() == 1) {
        q = std::move(turn[0]);
        a = script_call(turn_op);
        a.insert(a.end(), std::make_move_iterator(turn_words.begin() + 2), std::make_move_iterator(turn_words.end()));
    } else {
        q = std::make_unique<req_>();
        q->kind = req_::R_MANY;
        q->parts = std::move(turn);
        a = script_call("many");
        a.insert(a.end(), std::make_move_iterator(turn_words.begin()), std::make_move_iterator(turn_words.end()));
    }
    turn.clear();
    turn_words.clear();
    send_now(std::move(q), a);
}

void drop_changes() {
    for (auto &q : turn) lost_changes(*q);
    turn.clear();
    turn_words.clear();
}

bool changes_waiting() { return !turn.empty(); }

std::vector<std::string> script_call(const char *op) {
    std::vector<std::string> a{"EVALSHA", sha, "10"};
    for (auto &k : keys) a.push_back(k);
    a.push_back(op);
    a.push_back(my_id);
    a.push_back(std::to_string(conn_seq));
    return a;
}

} // namespace reg
