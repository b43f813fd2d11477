// What the shared registry puts into the tables: a lock or zone from
// another server goes in while the table has room, at every table size.
#include "server/shared.h"
#include "support.h"

namespace {

using shared = server_test;

// Locks from the registry fill the table, one beyond the limit (the slot
// for the registry's lock while this server's own is overruled), but never
// past what locks.dat can count, then are refused, whatever
// VXDIRSRV_MAX_LOCKS is, its largest value included.
TEST_F(shared, LocksFromTheRegistryFillTheTableToItsLimit) {
    for (int32_t locks : {1, 2, 65, 1000, 32766, 32767}) {
        SCOPED_TRACE(locks);
        tables_size(65, locks);
        int taken = 0;
        const int32_t room = std::min(locks + 1, 32767);
        for (int32_t i = 0; i < locks + 2; ++i) {
            namelock_ l;
            l.name = "L" + std::to_string(i) + " ";
            l.password = "p";
            l.rev = i + 1;
            if (lock_put(l)) ++taken;
        }
        EXPECT_EQ(taken, room);
        EXPECT_EQ(int(nnamelock), room);
        // A lock already held changes without room.
        namelock_ again;
        again.name = "L0 ";
        again.password = "q";
        EXPECT_TRUE(lock_put(again));
        EXPECT_EQ(find_namelock("L0 "), 0);
        EXPECT_EQ(namelock[0].password, "q");
        // The "lock" command agrees: the table is full.
        size_t m = mark();
        type("lock Other pw");
        auto said = lines_since(m);
        ASSERT_FALSE(said.empty());
        EXPECT_EQ(said.back(), "NOPE: Too many locks");
        EXPECT_EQ(find_namelock("Other "), -1);
    }
}

} // namespace
