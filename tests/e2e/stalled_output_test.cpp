// A reader of the console that stops reading (a pipe nobody drains, a
// journal that falls behind) must not freeze the server: lines wait up to a
// bound, later ones are dropped and counted, and the server keeps answering.
#include "harness.h"

using namespace e2e;

TEST(stalled_output, UnreadStdoutNeitherBlocksNorLosesTheServer) {
    server s;
    udp z("127.0.0.5");
    // Each refused post writes two console lines; nobody reads them now.
    const std::string name(30, 'S');
    z.send(s.port.zone, zone_post{.name = name, .password = "a"}.build());
    // About 47 bytes of console output per post: 60,000 posts are more than
    // the pipe and the server's own bound together.
    auto post = zone_post{.name = name, .password = "b"}.build();
    for (int burst = 0; burst < 300; ++burst) {
        for (int i = 0; i < 200; ++i) z.send(s.port.zone, post);
        // The handshake's reply comes after the burst's posts are handled
        // (one socket, in order), so none of them overflows the socket and
        // all their lines are written, however slowly the server runs.
        z.send(s.port.zone, to_bytes("hi"));
        ASSERT_TRUE(z.recv(10000ms).has_value()) << "no handshake reply after burst " << burst;
        // Every burst still gets its version reply: the loop never blocks.
        auto r = s.control(to_bytes(","), 2000ms);
        ASSERT_TRUE(r.has_value()) << "no version reply after burst " << burst;
    }
    // Once read again, the console goes on where it was, says how many lines
    // it dropped, and new lines arrive as before.
    size_t m = s.mark();
    s.type("kill");
    ASSERT_TRUE(s.wait_line("No longer Available!", 10000ms));
    bool noted = false;
    for (const auto &l : s.lines())
        if (l.find("lines dropped: the output was not being read]") != std::string::npos) noted = true;
    EXPECT_TRUE(noted);
    EXPECT_GE(s.lines().size(), m);
    EXPECT_EQ(s.stop(), 0);
}
