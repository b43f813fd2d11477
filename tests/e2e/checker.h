// The checker of a cluster run: every operation the test makes goes through
// it (posts with their time, server and sending host; drops, locks, unlocks
// and bans with the server's answer), and at the end it compares what each
// server lists and keeps, and what the registry keeps, with what those
// operations call for:
//
// - every zone posted (and accepted) within the last 185 s, and not dropped
//   since, is listed by every server, except one whose own bans cover the
//   host that posted it, which must not list it;
// - no zone dropped after its last post is listed anywhere, nor any zone
//   the run never posted;
// - the registry holds exactly the zones that should be listed somewhere;
// - every server's locks.dat equals the registry's locks, and those equal
//   the last acknowledged lock change of each name;
// - no server said anything of the registry's but joining, unless the test
//   allowed that line for that server; none reported a sanitizer fault;
//   every line the test requires was said.
//
// The verdict is the list of what was wrong, one line each, naming the
// server, the zone or lock, what was expected and what was seen; empty when
// all is well.
#pragma once
#include "redis.h"

namespace e2e {

// A server of the cluster with a game client of its own: the client host
// stays the same across lists and says goodbye after each one, so any
// number of lists can be taken in a row.
class peer {
  public:
    explicit peer(options o) : s(std::move(o)), client_(fresh_host()) {}

    server s;

    // The listed names; nullopt when no list came.
    std::optional<std::set<std::string>> names() {
        while (client_.recv(0ms)) {
        }
        auto f = fetch_list(client_, s.port.client, 0, {.bound = 5000ms});
        client_.send(s.port.client, disconnect());
        if (!f.complete) return std::nullopt;
        auto l = parse_list(f.file);
        if (!l) return std::nullopt;
        std::set<std::string> v;
        for (auto &e : *l) v.insert(e.name);
        return v;
    }

  private:
    udp client_;
};

// locks.dat as name -> password; nullopt when it does not parse.
inline std::optional<std::map<std::string, std::string>> locks_file(const std::string &f) {
    if (f.empty()) return std::map<std::string, std::string>{};
    if (f.size() < 2 || (f.size() - 2) % 64 != 0) return std::nullopt;
    size_t count = uint8_t(f[0]) | uint8_t(f[1]) << 8;
    if (count != (f.size() - 2) / 64) return std::nullopt;
    std::map<std::string, std::string> v;
    for (size_t i = 0; i < count; ++i) {
        const char *r = f.data() + 2 + 64 * i;
        v[std::string(r, strnlen(r, 32))] = std::string(r + 32, strnlen(r + 32, 32));
    }
    return v;
}

class checker {
  public:
    checker(redis &r, std::string cluster, std::vector<peer *> servers)
        : r_(&r), cluster_(std::move(cluster)), n_(std::move(servers)), allowed_(n_.size()), required_(n_.size()) {}

    // --- operations ---

    // A post of z from a zone server to server i; true when the server took
    // it ("ZONE POSTED:" or "ZONE UPDATED:" and the name).
    bool post(size_t i, const udp &from, const zone_post &z) {
        from.send(n_[i]->s.port.zone, z.build());
        bool ok = answered(i, {"ZONE POSTED:", "ZONE UPDATED:"}, z.name);
        ops_.push_back({op::post, i, z.name, z.password, from.source(), clk::now(), ok});
        return ok;
    }
    // A post that server i must not answer (its host is banned there).
    void post_unanswered(size_t i, const udp &from, const zone_post &z) {
        from.send(n_[i]->s.port.zone, z.build());
    }
    bool drop(size_t i, const std::string &name) {
        n_[i]->s.type("drop " + name);
        bool ok = answered(i, {"ZONE DROPPED:"}, name);
        ops_.push_back({op::drop, i, name, "", "", clk::now(), ok});
        return ok;
    }
    // "lock WORD PASSWORD": the lock's name is the word and a space.
    bool lock(size_t i, const std::string &word, const std::string &password) {
        n_[i]->s.type("lock " + word + " " + password);
        bool ok = n_[i]->s.wait_line("Name set locked!").has_value();
        ops_.push_back({op::lock, i, word + " ", password, "", clk::now(), ok});
        return ok;
    }
    bool unlock(size_t i, const std::string &word) {
        n_[i]->s.type("unlock " + word);
        bool ok = n_[i]->s.wait_line("Name set unlocked!").has_value();
        ops_.push_back({op::unlock, i, word + " ", "", "", clk::now(), ok});
        return ok;
    }
    // A ban of host on server i alone.
    bool ban(size_t i, const std::string &host) {
        n_[i]->s.type("ban " + host);
        bool ok = n_[i]->s.wait_line(host + " banned.").has_value();
        ops_.push_back({op::ban, i, "", "", host, clk::now(), ok});
        return ok;
    }

    // Console lines beginning with prefix are no fault on server i.
    void allow(size_t i, const std::string &prefix) { allowed_[i].push_back(prefix); }
    // The registry is read from r from now on (a replica promoted).
    void registry(redis &r) { r_ = &r; }
    // Server i must have said a line beginning with prefix.
    void require(size_t i, const std::string &prefix) {
        required_[i].push_back(prefix);
        allow(i, prefix);
    }

    // --- the verdict ---

    // What is wrong, looked at again until nothing is or the bound passes;
    // empty when all is well.
    std::string verdict(ms bound = 8000ms) {
        std::vector<std::string> last;
        eventually([&] { return (last = problems()).empty(); }, bound, 200ms);
        std::string v;
        for (auto &p : last) v += p + "\n";
        return v;
    }

    // What is wrong now.
    std::vector<std::string> problems() {
        std::vector<std::string> p;
        check_zones(p);
        check_locks(p);
        check_lines(p);
        return p;
    }

    std::string label(size_t i) const { return std::string("server ") + char('A' + i); }

  private:
    struct op {
        enum kind_ { post, drop, lock, unlock, ban } kind;
        size_t server;
        std::string name, password, host;
        clk::time_point at;
        bool acked;
    };

    redis *r_;
    std::string cluster_;
    std::vector<peer *> n_;
    std::vector<std::vector<std::string>> allowed_, required_;
    std::vector<op> ops_;

    // A label line among labels, then the name on the next line.
    bool answered(size_t i, const std::vector<std::string> &labels, const std::string &name) {
        auto &s = n_[i]->s;
        auto end = clk::now() + 3000ms;
        while (clk::now() < end) {
            auto l = s.next_line(std::chrono::duration_cast<ms>(end - clk::now()));
            if (!l) return false;
            if (std::find(labels.begin(), labels.end(), *l) == labels.end()) continue;
            auto nm = s.next_line(1000ms);
            if (nm && *nm == name) return true;
        }
        return false;
    }

    std::string key(const std::string &k) const { return "vxdirsrv:{" + cluster_ + "}:" + k; }

    // Whether a host is banned on server i.
    bool banned(size_t i, const std::string &host) const {
        for (auto &o : ops_)
            if (o.kind == op::ban && o.acked && o.server == i && o.host == host) return true;
        return false;
    }

    void check_zones(std::vector<std::string> &p) {
        // Each zone's last accepted post and whether a drop came after it.
        struct fate {
            const op *post = nullptr;
            const op *drop = nullptr;
        };
        std::map<std::string, fate> zones;
        for (auto &o : ops_) {
            if (!o.acked) continue;
            if (o.kind == op::post) zones[o.name] = {&o, nullptr};
            if (o.kind == op::drop) zones[o.name].drop = &o;
        }
        auto now = clk::now();
        std::set<std::string> want_registry;
        for (size_t i = 0; i < n_.size(); ++i) {
            auto seen = n_[i]->names();
            if (!seen) {
                p.push_back(label(i) + ": no zone list came");
                continue;
            }
            for (auto &[name, f] : zones) {
                bool listed = seen->count(name) != 0;
                std::string who = label(i) + ": zone " + name + ": ";
                if (f.drop) {
                    if (listed)
                        p.push_back(who + "dropped on " + label(f.drop->server) +
                                    (f.post ? " after its last post" : "") + ", but listed");
                    continue;
                }
                if (!f.post || now - f.post->at > 185s) continue;
                if (banned(i, f.post->host)) {
                    if (listed) p.push_back(who + "its host " + f.post->host + " is banned here, but listed");
                    continue;
                }
                want_registry.insert(name);
                if (!listed) p.push_back(who + "posted to " + label(f.post->server) + ", not listed");
            }
            for (auto &name : *seen)
                if (!zones.count(name) && name != "FAKE Zone!") p.push_back(label(i) + ": zone " + name + ": never posted, but listed");
        }
        auto r = r_->cmd({"HKEYS", key("zones")});
        if (r.type != '*') {
            p.push_back("registry: HKEYS zones gave no list");
            return;
        }
        std::set<std::string> have;
        for (auto &k : r.items) have.insert(k.str);
        for (auto &n : want_registry)
            if (!have.count(n)) p.push_back("registry: zone " + n + ": should be there, missing");
        for (auto &n : have)
            if (!want_registry.count(n)) p.push_back("registry: zone " + n + ": should not be there, held");
    }

    static std::string show(const std::map<std::string, std::string> &m) {
        std::string s = "{";
        for (auto &[k, v] : m) s += (s.size() > 1 ? ", " : "") + ("\"" + k + "\"=\"" + v + "\"");
        return s + "}";
    }

    void check_locks(std::vector<std::string> &p) {
        // The last acknowledged change per name.
        std::map<std::string, std::optional<std::string>> last;
        for (auto &o : ops_) {
            if (!o.acked) continue;
            if (o.kind == op::lock) last[o.name] = o.password;
            if (o.kind == op::unlock) last[o.name] = std::nullopt;
        }
        std::map<std::string, std::string> want;
        for (auto &[k, v] : last)
            if (v) want[k] = *v;

        auto r = r_->cmd({"HGETALL", key("locks")});
        std::map<std::string, std::string> reg;
        if (r.type != '*') {
            p.push_back("registry: HGETALL locks gave no list");
        } else {
            for (size_t i = 0; i + 1 < r.items.size(); i += 2) {
                const std::string &v = r.items[i + 1].str;
                size_t z = v.find('\0');
                reg[r.items[i].str] = z == std::string::npos ? "<no rev: " + v + ">" : v.substr(z + 1);
            }
            if (reg != want) p.push_back("registry: locks " + show(reg) + ", expected " + show(want) + " (the last change of each name)");
        }
        for (size_t i = 0; i < n_.size(); ++i) {
            auto f = locks_file(n_[i]->s.file("locks.dat"));
            if (!f) {
                p.push_back(label(i) + ": locks.dat does not parse");
                continue;
            }
            if (*f != want) p.push_back(label(i) + ": locks.dat " + show(*f) + ", expected " + show(want));
            if (r.type == '*' && *f != reg) p.push_back(label(i) + ": locks.dat differs from the registry's " + show(reg));
        }
    }

    void check_lines(std::vector<std::string> &p) {
        for (size_t i = 0; i < n_.size(); ++i) {
            auto &s = n_[i]->s;
            const auto &lines = s.lines();
            for (auto &l : lines) {
                if (l.rfind("REGISTRY", 0) != 0 && l.find("locks.dat not") == std::string::npos) continue;
                if (l.rfind("REGISTRY: joined cluster ", 0) == 0) continue;
                bool ok = false;
                for (auto &a : allowed_[i]) ok = ok || l.rfind(a, 0) == 0;
                if (!ok) p.push_back(label(i) + ": said \"" + l + "\"");
            }
            for (auto &want : required_[i]) {
                bool said = false;
                for (auto &l : lines) said = said || l.rfind(want, 0) == 0;
                if (!said) p.push_back(label(i) + ": never said a line starting \"" + want + "\"");
            }
            const std::string &err = s.err_raw();
            for (const char *bad : {"Sanitizer", "runtime error:"})
                if (err.find(bad) != std::string::npos) p.push_back(label(i) + ": stderr reports \"" + bad + "\"");
        }
    }
};

} // namespace e2e
