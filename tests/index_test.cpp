// The indexes beside the tables: after every add and removal (the last entry
// moving into the freed slot) each answers what a plain scan answers.
#include <set>
#include <sstream>

#include "support.h"

namespace {

// The plain scans the indexes stand in for.
int scan_con(uint32_t a) {
    for (int i = 0; i < ncon; ++i)
        if (con[size_t(i)].ip.sin.sin_addr.s_addr == a) return i;
    return -1;
}
int scan_zone(const std::string &n) {
    for (int i = 0; i < nzone; ++i)
        if (zone[size_t(i)].name == n) return i;
    return -1;
}
int scan_lock(const std::string &n) {
    for (int i = 0; i < nnamelock; ++i)
        if (namelock[size_t(i)].name == n) return i;
    return -1;
}

ip_ host_n(const std::string &k) { return host(("10.0.0." + k).c_str(), 5000); }

// Steps: "+K" adds K, "-N" removes slot N, "*" places the test zone (a name
// that can be there twice), "@A,B,A" loads a lock file holding those names.
struct seq_case {
    const char *table; // "con", "zone" or "lock"
    const char *steps;
};
constexpr seq_case seq_cases[] = {
    {"con", "+1 +2 +3 -0 +4 -2 -0 -0"},
    {"con", "+1 +2 -1 +3 +2 -0 +1 -1 -1 -0"},
    {"con", "+9 -0 +9 -0 +9"},
    {"zone", "+Alpha +Beta +Gamma -0 +Delta -1 -0 +Alpha"},
    {"zone", "* +Alpha * -0 -1 * -0 -0"},
    {"zone", "+A +B +C +D +E -4 -0 -1 -0 -0"},
    {"lock", "+Alpha +Beta +Gamma -1 +Delta -0 +Beta -2"},
    {"lock", "@Dup,Other,Dup,Dup -0 -0 +Dup -1 -0"},
    {"lock", "@One,Two -1 -0 +Three"},
};

class index_ : public server_test {
  protected:
    std::set<std::string> seen;

    void step(const std::string &table, const std::string &s) {
        if (s == "*") {
            type("fake");
            seen.insert("FAKE Zone!");
        } else if (s[0] == '@') {
            std::vector<std::string> names;
            std::stringstream in(s.substr(1));
            for (std::string n; std::getline(in, n, ',');) names.push_back(n + " ");
            bytes b(2 + 64 * names.size(), 0);
            put16(b, 0, uint16_t(names.size()));
            for (size_t i = 0; i < names.size(); ++i) {
                memcpy(&b[2 + 64 * i], names[i].data(), names[i].size());
                seen.insert(names[i]);
            }
            put_file("locks.dat", b);
            load_locks();
        } else if (s[0] == '+') {
            std::string k = s.substr(1);
            if (table == "con") {
                on_client(client::echo(), host_n(k));
            } else if (table == "zone") {
                post_zone(k, "pw");
                seen.insert(k);
            } else {
                type("lock " + k + " pw");
                seen.insert(k + " ");
            }
            if (table == "con") seen.insert(k);
        } else {
            int n = std::stoi(s.substr(1));
            if (table == "con")
                kill_con(n);
            else if (table == "zone")
                kill_zone(zone[size_t(n)]);
            else
                del_namelock(n);
        }
    }

    void check(const std::string &table) {
        EXPECT_TRUE(index_agrees());
        for (const auto &k : seen) {
            SCOPED_TRACE(k);
            if (table == "con") {
                EXPECT_EQ(find_ip(host_n(k)), scan_con(host_n(k).sin.sin_addr.s_addr));
            } else if (table == "zone") {
                zone_ *z = find_zone(k.c_str());
                EXPECT_EQ(z ? int(z - zone.data()) : -1, scan_zone(k));
            } else {
                EXPECT_EQ(find_namelock(k.c_str()), scan_lock(k));
            }
        }
    }
};

TEST_F(index_, EachLookupAgreesWithAScanThroughAddsAndRemovals) {
    for (const auto &c : seq_cases) {
        SCOPED_TRACE(std::string(c.table) + ": " + c.steps);
        tables_reset();
        seen.clear();
        std::stringstream in(c.steps);
        for (std::string s; in >> s;) {
            SCOPED_TRACE(s);
            step(c.table, s);
            check(c.table);
        }
    }
}

// The index is what the look-ups use: a table changed behind its back is
// no longer agreed with, and a rebuild makes it right again.
TEST_F(index_, ChecksSeeATableChangedBehindTheIndex) {
    post_zone("Alpha", "pw");
    on_client(client::echo(), host("10.0.0.1"));
    type("lock Beta x");
    ASSERT_TRUE(index_agrees());
    struct bad_case {
        const char *what;
        void (*spoil)();
    };
    const bad_case cases[] = {
        {"zone renamed", [] { zone[0].name = "Other"; }},
        {"host moved", [] { con[0].ip = host("10.0.0.2"); }},
        {"lock renamed", [] { namelock[0].name = "Gamma "; }},
        {"count raised", [] { ++nzone; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        c.spoil();
        EXPECT_FALSE(index_agrees());
        index_rebuild();
        EXPECT_TRUE(index_agrees());
    }
}

// A large table: every host is found in its slot after removals from the
// middle moved the last ones down.
TEST_F(index_, LargeConnectionTableStaysIndexed) {
    tables_size(5000, 65);
    auto addr = [](int i) { return host(("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1)).c_str()); };
    for (int i = 0; i < 5000; ++i) on_client(client::echo(), addr(i));
    ASSERT_EQ(ncon, 5000);
    for (int i = 0; i < 1000; ++i) kill_con(i * 3);
    ASSERT_EQ(ncon, 4000);
    EXPECT_TRUE(index_agrees());
    for (int i = 0; i < 5000; i += 7) {
        SCOPED_TRACE(i);
        EXPECT_EQ(find_ip(addr(i)), scan_con(addr(i).sin.sin_addr.s_addr));
    }
}

} // namespace

namespace {

// Forged sources choose their addresses: keys that agree modulo the bucket
// count must not fall into one chain, and the seed must differ per start.
TEST(index_hash, AddressesThatAgreeModuloTheBucketsDoNotChain) {
    struct chain_case {
        uint64_t seed;
        uint32_t stride_mul; // keys are i * bucket_count * stride_mul
    };
    constexpr chain_case cases[] = {{0, 1}, {1, 1}, {0x9e3779b97f4a7c15ull, 2}, {42, 16}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.seed);
        hash_seed_set(c.seed);
        slot_index<uint32_t, addr_hash> ix;
        ix.reserve(65536);
        uint32_t bc = uint32_t(ix.bucket_count());
        for (int32_t i = 0; i < 4000; ++i) ix.add(uint32_t(i) * bc * c.stride_mul, i);
        EXPECT_LE(ix.longest_chain(), 12u);
    }
    hash_seed_set(0);
}

TEST(index_hash, SeedIsDrawnAtEachStart) {
    hash_seed_init();
    uint64_t a = hash_seed();
    uint32_t k = 0x0100007f;
    uint64_t ha = hash_addr(k);
    hash_seed_init();
    EXPECT_NE(hash_seed(), a);
    EXPECT_NE(hash_addr(k), ha);
    hash_seed_set(0);
}

} // namespace
