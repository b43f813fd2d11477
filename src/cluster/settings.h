// Where the shared registry is and how to log in: VXDIRSRV_REDIS (or the
// Sentinels: VXDIRSRV_REDIS_SENTINELS and VXDIRSRV_REDIS_MASTER),
// VXDIRSRV_CLUSTER, VXDIRSRV_REDIS_PASSWORD_FILE, VXDIRSRV_REDIS_USER and
// VXDIRSRV_SENTINEL_PASSWORD_FILE.
#pragma once
#include <string>
#include <vector>

struct sentinel_addr {
    std::string addr; // an IPv4 literal
    int port = 0;
};

struct redis_where {
    std::string text;      // as the console shows it: "127.0.0.1:6379/2", "unix:/run/redis.sock"; empty: off
    std::string addr;      // an IPv4 literal, never a name to look up
    int port = 0;
    int db = 0;
    std::string unix_path; // instead of addr and port
    std::string cluster;   // the key prefix's name
    std::string user;      // an ACL user, or empty
    std::string password;  // from the file; never shown
    // Through Sentinel: whom to ask for the primary named master (addr and
    // port are then the latest answer, empty until the first).
    std::vector<sentinel_addr> sentinels;
    std::string master;
    std::string sentinel_password; // from its own file; never shown
};

// "ADDR:PORT", "ADDR:PORT/DB" or "unix:PATH"; false with the reason.
bool parse_redis(const char *s, redis_where &w, std::string &why);
// "ADDR:PORT[,ADDR:PORT...]", at most 16; false with the reason.
bool parse_sentinels(const char *s, redis_where &w, std::string &why);
// "NAME" or "NAME/DB": the primary's name as the Sentinels know it.
bool parse_master(const char *s, redis_where &w, std::string &why);
// Letters, digits, '_', '.' and '-', 1 to 64 of them.
bool valid_cluster(const char *s);
// All the settings; unset VXDIRSRV_REDIS, the Sentinel pair and
// VXDIRSRV_CLUSTER: off (empty text). False with a whole message when one is
// bad.
bool redis_from_env(redis_where &w, std::string &why);
