// Where the shared registry is and how to log in: VXDIRSRV_REDIS,
// VXDIRSRV_CLUSTER, VXDIRSRV_REDIS_PASSWORD_FILE and VXDIRSRV_REDIS_USER.
#pragma once
#include <string>

struct redis_where {
    std::string text;      // as the console shows it: "127.0.0.1:6379/2", "unix:/run/redis.sock"; empty: off
    std::string addr;      // an IPv4 literal, never a name to look up
    int port = 0;
    int db = 0;
    std::string unix_path; // instead of addr and port
    std::string cluster;   // the key prefix's name
    std::string user;      // an ACL user, or empty
    std::string password;  // from the file; never shown
};

// "ADDR:PORT", "ADDR:PORT/DB" or "unix:PATH"; false with the reason.
bool parse_redis(const char *s, redis_where &w, std::string &why);
// Letters, digits, '_', '.' and '-', 1 to 64 of them.
bool valid_cluster(const char *s);
// All four settings; unset VXDIRSRV_REDIS and VXDIRSRV_CLUSTER: off (empty
// text). False with a whole message when one is bad.
bool redis_from_env(redis_where &w, std::string &why);
