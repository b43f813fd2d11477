// The listener settings: ADDR:PORT.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "web/web.h"

// One row of the address table: the text given to web_addr, whether it must be accepted, and for
// accepted rows the dotted address and host-order port expected. Rejected rows leave addr null and
// port 0.
struct addr_case {
    const char *text;
    bool ok;
    const char *addr;
    uint16_t port;
};

// The port must lie in 1 to 65535, so 0 and 65536 are refused while 65535 passes. Host names,
// brackets, signs, spaces, missing parts and an octet of 256 are refused.
constexpr addr_case addr_cases[] = {
    {"0.0.0.0:4980", true, "0.0.0.0", 4980},
    {"127.0.0.1:9490", true, "127.0.0.1", 9490},
    {"10.1.2.3:65535", true, "10.1.2.3", 65535},
    {"127.0.0.1:0", false, nullptr, 0},
    {"127.0.0.1:65536", false, nullptr, 0},
    {"127.0.0.1:", false, nullptr, 0},
    {"127.0.0.1", false, nullptr, 0},
    {":4980", false, nullptr, 0},
    {"4980", false, nullptr, 0},
    {"localhost:4980", false, nullptr, 0},
    {"127.0.0.1:49x0", false, nullptr, 0},
    {"127.0.0.1:-1", false, nullptr, 0},
    {"127.0.0.1:+80", false, nullptr, 0},
    {"127.0.0.1: 80", false, nullptr, 0},
    {"256.0.0.1:80", false, nullptr, 0},
    {"[::1]:80", false, nullptr, 0},
};

TEST(web, ListenerAddressIsIpv4AndPort) {
    for (const auto &c : addr_cases) {
        SCOPED_TRACE(c.text);
        uint32_t a = 0;
        uint16_t p = 0;
        std::string why;
        // A refused text must come with a non-empty reason; nothing else is checked for it.
        EXPECT_EQ(web_addr(c.text, a, p, why), c.ok);
        if (!c.ok) {
            EXPECT_FALSE(why.empty());
            continue;
        }
        in_addr want{};
        inet_pton(AF_INET, c.addr, &want);
        // The address is compared with inet_pton's result, so web_addr yields it in network order.
        // The port goes through ntohs, so it is network order too.
        EXPECT_EQ(a, want.s_addr);
        EXPECT_EQ(ntohs(p), c.port);
    }
}
