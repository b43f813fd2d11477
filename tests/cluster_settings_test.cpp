// The shared registry's settings: where Redis is, the cluster's name, and
// the password file, whose content is never part of a message.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "cluster/settings.h"

namespace {

// parse_redis accepts a dotted IPv4 address with a port from 1 to 65535 and an optional numeric
// /db, or "unix:" followed by an absolute path. It refuses host names, shorthand addresses,
// bracketed IPv6, signed or empty parts and the empty string.
TEST(cluster_settings, RedisAddress) {
    struct addr_case {
        const char *text;
        bool ok;
        const char *addr;
        int port, db;
        const char *unix_path;
    };
    const addr_case cases[] = {
        {"127.0.0.1:6379", true, "127.0.0.1", 6379, 0, ""},
        {"10.1.2.3:7000/5", true, "10.1.2.3", 7000, 5, ""},
        {"unix:/run/redis/redis.sock", true, "", 0, 0, "/run/redis/redis.sock"},
        {"localhost:6379", false, "", 0, 0, ""},   // a name would need a look-up
        {"127.1:6379", false, "", 0, 0, ""},       // shorthand is not an address here
        {"127.0.0.1", false, "", 0, 0, ""},
        {"127.0.0.1:", false, "", 0, 0, ""},
        {"127.0.0.1:0", false, "", 0, 0, ""},
        {"127.0.0.1:65536", false, "", 0, 0, ""},
        {"127.0.0.1:6379/", false, "", 0, 0, ""},
        {"127.0.0.1:6379/x", false, "", 0, 0, ""},
        {"127.0.0.1:+6379", false, "", 0, 0, ""},
        {"[::1]:6379", false, "", 0, 0, ""},
        {"unix:", false, "", 0, 0, ""},
        {"unix:relative.sock", false, "", 0, 0, ""},
        {"", false, "", 0, 0, ""},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.text);
        redis_where w;
        std::string why;
        // On refusal, why explains the failure; it is streamed so the reason shows when a case
        // fails.
        ASSERT_EQ(parse_redis(k.text, w, why), k.ok) << why;
        if (!k.ok) {
            // Every refusal names VXDIRSRV_REDIS, the variable the text came from.
            EXPECT_NE(why.find("VXDIRSRV_REDIS"), std::string::npos);
            continue;
        }
        EXPECT_EQ(w.addr, k.addr);
        EXPECT_EQ(w.port, k.port);
        EXPECT_EQ(w.db, k.db);
        EXPECT_EQ(w.unix_path, k.unix_path);
        // text keeps the input exactly as given, the form shown back to the operator.
        EXPECT_EQ(w.text, k.text);
    }
}

// Sentinels are a comma-separated list of IPv4:port entries with no spaces, empty entries or other
// separators. Names, zero ports, /db suffixes and unix sockets are refused.
TEST(cluster_settings, SentinelAddresses) {
    struct case_ {
        const char *text;
        size_t count; // 0: refused
        const char *last;
        int last_port;
    };
    // sixteen holds 1 + 15 = 16 entries and is accepted; seventeen adds one more, and that count
    // is refused.
    std::string sixteen = "10.0.0.1:26379", seventeen;
    for (int i = 0; i < 15; ++i) sixteen += ",10.0.0.1:26379";
    seventeen = sixteen + ",10.0.0.1:26379";
    const case_ cases[] = {
        {"127.0.0.1:26379", 1, "127.0.0.1", 26379},
        {"10.0.0.1:26379,10.0.0.2:26380,10.0.0.3:1", 3, "10.0.0.3", 1},
        {sixteen.c_str(), 16, "10.0.0.1", 26379},
        {seventeen.c_str(), 0, "", 0},
        {"", 0, "", 0},
        {",", 0, "", 0},
        {"127.0.0.1:26379,", 0, "", 0},
        {",127.0.0.1:26379", 0, "", 0},
        {"127.0.0.1:26379, 127.0.0.1:26380", 0, "", 0},
        {"127.0.0.1:26379;127.0.0.1:26380", 0, "", 0},
        {"sentinel-a:26379", 0, "", 0},
        {"127.0.0.1", 0, "", 0},
        {"127.0.0.1:0", 0, "", 0},
        {"127.0.0.1:26379/2", 0, "", 0},
        {"unix:/run/sentinel.sock", 0, "", 0},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.text);
        redis_where w;
        std::string why;
        ASSERT_EQ(parse_sentinels(k.text, w, why), k.count > 0) << why;
        // A refused list leaves sentinels empty, not holding the entries parsed before the error.
        ASSERT_EQ(w.sentinels.size(), k.count);
        if (k.count == 0) {
            EXPECT_NE(why.find("VXDIRSRV_REDIS_SENTINELS"), std::string::npos);
            continue;
        }
        EXPECT_EQ(w.sentinels.back().addr, k.last);
        EXPECT_EQ(w.sentinels.back().port, k.last_port);
    }
}

// The master is a name with an optional numeric /db. An empty name, an empty or non-numeric db, a
// second slash and a space are refused; dots and hyphens in the name are accepted.
TEST(cluster_settings, MasterName) {
    struct case_ {
        const char *text;
        bool ok;
        const char *master;
        int db;
    };
    const case_ cases[] = {
        {"m", true, "m", 0},
        {"voidmere-1.eu/7", true, "voidmere-1.eu", 7},
        {"m/0", true, "m", 0},
        {"", false, "", 0},
        {"/2", false, "", 0},
        {"m/", false, "", 0},
        {"m/x", false, "", 0},
        {"m/2/3", false, "", 0},
        {"two words", false, "", 0},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.text);
        redis_where w;
        std::string why;
        ASSERT_EQ(parse_master(k.text, w, why), k.ok) << why;
        if (!k.ok) {
            EXPECT_NE(why.find("VXDIRSRV_REDIS_MASTER"), std::string::npos);
            continue;
        }
        EXPECT_EQ(w.master, k.master);
        EXPECT_EQ(w.db, k.db);
        // The console's WHERE: the master's name as given, never an address.
        EXPECT_EQ(w.text, std::string("sentinel ") + k.text);
        // With a master, no direct address is set; the connection goes through the Sentinels.
        EXPECT_TRUE(w.addr.empty());
    }
}

// A 65-character name is refused, as are spaces, braces, colons, non-ASCII and the empty name.
TEST(cluster_settings, ClusterName) {
    for (const char *good : {"game1", "eu-west.2", "A_b", "x"}) EXPECT_TRUE(valid_cluster(good)) << good;
    std::string long_name(65, 'a');
    for (const char *bad : {"", "a b", "a}b", "a:b", "a{", "é", long_name.c_str()})
        EXPECT_FALSE(valid_cluster(bad)) << bad;
}

// The environment as a whole: what goes together, and the password file.
class cluster_env : public ::testing::Test {
  protected:
    std::filesystem::path dir;
    // All seven variables are cleared first, so the environment the tests run in cannot change a
    // case's outcome.
    void SetUp() override {
        for (const char *v : {"VXDIRSRV_REDIS", "VXDIRSRV_CLUSTER", "VXDIRSRV_REDIS_PASSWORD_FILE", "VXDIRSRV_REDIS_USER",
                              "VXDIRSRV_REDIS_SENTINELS", "VXDIRSRV_REDIS_MASTER", "VXDIRSRV_SENTINEL_PASSWORD_FILE"})
            unsetenv(v);
        // mkdtemp fills in the X's in t itself and creates the directory, which TearDown removes
        // with its contents.
        char t[] = "/tmp/vx-clenv.XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        dir = t;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string file(const char *name, const std::string &content) {
        auto p = dir / name;
        // The file is written in binary so a CR in content reaches the parser unchanged.
        std::ofstream(p, std::ios::binary) << content;
        return p.string();
    }
};

TEST_F(cluster_env, SettingsTogether) {
    // The password file's first line ends in CRLF. A file holding only a newline gives an empty
    // password, which is refused.
    std::string pw = file("pw", "s3cret-value\r\nsecond line\n");
    std::string empty = file("empty", "\n");
    struct env_case {
        const char *what;
        const char *redis, *cluster, *user;
        std::string pwfile;
        bool ok, on;
    };
    // Address and cluster name go together, and so do a user and a password. A password file
    // without an address, or a missing file, is refused. All unset succeeds but leaves the feature
    // off, with text empty.
    const env_case cases[] = {
        {"all unset: off", nullptr, nullptr, nullptr, "", true, false},
        {"address and name", "127.0.0.1:6379", "c1", nullptr, "", true, true},
        {"name without address", nullptr, "c1", nullptr, "", false, false},
        {"address without name", "127.0.0.1:6379", nullptr, nullptr, "", false, false},
        {"bad name", "127.0.0.1:6379", "c 1", nullptr, "", false, false},
        {"password file", "127.0.0.1:6379", "c1", nullptr, pw, true, true},
        {"user and password", "127.0.0.1:6379", "c1", "vx", pw, true, true},
        {"user without password", "127.0.0.1:6379", "c1", "vx", "", false, false},
        {"missing password file", "127.0.0.1:6379", "c1", nullptr, (dir / "none").string(), false, false},
        {"empty password", "127.0.0.1:6379", "c1", nullptr, empty, false, false},
        {"password file without address", nullptr, nullptr, nullptr, pw, false, false},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        // Each case sets or clears every variable it uses, so no value carries over from the
        // previous case.
        auto set = [](const char *n, const char *v) {
            if (v) setenv(n, v, 1);
            else unsetenv(n);
        };
        set("VXDIRSRV_REDIS", k.redis);
        set("VXDIRSRV_CLUSTER", k.cluster);
        set("VXDIRSRV_REDIS_USER", k.user);
        set("VXDIRSRV_REDIS_PASSWORD_FILE", k.pwfile.empty() ? nullptr : k.pwfile.c_str());
        redis_where w;
        std::string why;
        EXPECT_EQ(redis_from_env(w, why), k.ok) << why;
        EXPECT_EQ(!w.text.empty(), k.on);
        // The password is read, never repeated in a message.
        EXPECT_EQ(why.find("s3cret"), std::string::npos);
        if (k.ok && !k.pwfile.empty()) {
            EXPECT_EQ(w.password, "s3cret-value") << "the first line, without its CR";
        }
    }
}

// The Sentinel pair in place of VXDIRSRV_REDIS, and the Sentinels' own password.
TEST_F(cluster_env, SentinelSettingsTogether) {
    std::string pw = file("pw", "data-pw\n");
    std::string spw = file("spw", "sentinel-pw\r\n");
    struct env_case {
        const char *what;
        const char *redis, *sentinels, *master;
        std::string spwfile;
        bool ok;
    };
    // VXDIRSRV_REDIS and the Sentinel pair exclude each other, and the Sentinels and master need
    // each other. An empty master is refused, as is a Sentinels' password without Sentinels or one
    // whose file is missing.
    const env_case cases[] = {
        {"the pair", nullptr, "127.0.0.1:26379", "m", "", true},
        {"the pair with the Sentinels' password", nullptr, "127.0.0.1:26379", "m", spw, true},
        {"both ways", "127.0.0.1:6379", "127.0.0.1:26379", "m", "", false},
        {"an address and a master", "127.0.0.1:6379", nullptr, "m", "", false},
        {"Sentinels only", nullptr, "127.0.0.1:26379", nullptr, "", false},
        {"a master only", nullptr, nullptr, "m", "", false},
        {"an empty master", nullptr, "127.0.0.1:26379", "", "", false},
        {"the Sentinels' password without Sentinels", "127.0.0.1:6379", nullptr, nullptr, spw, false},
        {"a missing Sentinels' password file", nullptr, "127.0.0.1:26379", "m", (dir / "none").string(), false},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        auto set = [](const char *n, const char *v) {
            if (v) setenv(n, v, 1);
            else unsetenv(n);
        };
        set("VXDIRSRV_REDIS", k.redis);
        set("VXDIRSRV_REDIS_SENTINELS", k.sentinels);
        set("VXDIRSRV_REDIS_MASTER", k.master);
        set("VXDIRSRV_CLUSTER", "c1");
        set("VXDIRSRV_REDIS_PASSWORD_FILE", pw.c_str());
        set("VXDIRSRV_SENTINEL_PASSWORD_FILE", k.spwfile.empty() ? nullptr : k.spwfile.c_str());
        redis_where w;
        std::string why;
        EXPECT_EQ(redis_from_env(w, why), k.ok) << why;
        // text is set exactly when the settings are accepted.
        EXPECT_EQ(!w.text.empty(), k.ok);
        // Both password files contain "-pw", so this catches either one being repeated in a
        // message.
        EXPECT_EQ(why.find("-pw"), std::string::npos);
        if (!k.ok) continue;
        EXPECT_EQ(w.master, "m");
        EXPECT_EQ(w.password, "data-pw") << "the data nodes' password is their own";
        // Each password comes from its own file with its line ending stripped; with no Sentinels'
        // file it stays empty.
        EXPECT_EQ(w.sentinel_password, k.spwfile.empty() ? "" : "sentinel-pw");
    }
}

} // namespace
