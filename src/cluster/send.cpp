// Commands on the command connection (see send.h).
#include "cluster/send.h"

#include <hiredis/async.h>
#include <hiredis/sds.h>
#include <unordered_map>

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

// The changes waiting, and their words: COUNT OP WORD... each.
static std::vector<std::unique_ptr<req_>> turn;
static std::vector<std::string> turn_words;
static std::vector<size_t> turn_at;   // where each change's words start
static const char *turn_op = nullptr; // the first one's op, should it go alone
// Zones whose last waiting change is a post: name -> its place in turn.
static std::unordered_map<std::string, size_t> turn_post;
// Calls of changes sent and not answered yet.
static int calls_out = 0;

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
    bool call = q->call;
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
    if (call) ++calls_out;
}

void send(std::unique_ptr<req_> q, const std::vector<std::string> &args) {
    flush_changes();
    send_now(std::move(q), args);
}

// A post's words: name, password, record, address, then the three rules.
constexpr size_t post_rec = 2;

bool send_change(std::unique_ptr<req_> q, const char *op, std::vector<std::string> words) {
    if (q->kind == req_::R_POST || q->kind == req_::R_ZDEL) {
        if (auto it = turn_post.find(q->name); it != turn_post.end()) {
            // The registry decides the refresh as it would the waiting post
            // (same name, password, address and rules) and then holds it:
            // only the record differs, and the later one is what counts.
            size_t i = it->second;
            size_t at = turn_at[i] + 2;
            bool same = q->kind == req_::R_POST && q->accepted && turn[i]->accepted;
            for (size_t k = 0; same && k < words.size(); ++k)
                same = k == post_rec || words[k] == turn_words[at + k];
            if (same) {
                turn_words[at + post_rec] = std::move(words[post_rec]);
                turn[i] = std::move(q);
                return false;
            }
            turn_post.erase(it);
        }
        if (q->kind == req_::R_POST) turn_post[q->name] = turn.size();
    }
    if (turn.empty()) turn_op = op;
    turn_at.push_back(turn_words.size());
    turn_words.push_back(std::to_string(words.size() + 1));
    turn_words.push_back(op);
    turn_words.insert(turn_words.end(), std::make_move_iterator(words.begin()), std::make_move_iterator(words.end()));
    turn.push_back(std::move(q));
    ++unanswered;
    if (turn.size() >= changes_most) flush_changes();
    return true;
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
    turn_at.clear();
    turn_post.clear();
    q->call = true;
    send_now(std::move(q), a);
}

void turn_changes() {
    if (calls_out == 0) flush_changes();
}

void changes_answered() {
    if (calls_out > 0) --calls_out;
}

void drop_changes() {
    for (auto &q : turn) lost_changes(*q);
    turn.clear();
    turn_words.clear();
    turn_at.clear();
    turn_post.clear();
    calls_out = 0;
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
