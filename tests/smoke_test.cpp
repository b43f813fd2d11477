// The fixture itself: a post goes in, a console line comes out.
#include "support.h"

TEST_F(server_test, PostReachesTheConsole) {
    size_t m = mark();
    post_zone("Alpha", "pw");
    EXPECT_EQ(lines_since(m), (std::vector<std::string>{"ZONE POSTED:", "Alpha"}));
    EXPECT_EQ(nzone, 1);
}
