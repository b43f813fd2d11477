// Outbound budgets: one second of the rate in hand, refilled over time, per
// destination and in all.
#include <gtest/gtest.h>

#include "shell/budget.h"

namespace {

constexpr uint32_t a = 0x0100000a, b = 0x0200000a; // 10.0.0.1, 10.0.0.2

struct budget_test : ::testing::Test {
    void TearDown() override { budget_set(0, 0); }
};

TEST_F(budget_test, OffLetsEverythingThrough) {
    budget_set(0, 0);
    EXPECT_FALSE(budget_on());
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(budget_take(a, 492, 0));
}

TEST_F(budget_test, PerAddressBudgetHoldsBackTheExcessAndRefills) {
    budget_set(1000, 0);
    EXPECT_TRUE(budget_take(a, 492, 0));
    EXPECT_TRUE(budget_take(a, 492, 0));
    EXPECT_FALSE(budget_take(a, 492, 0)); // 984 of 1000 spent
    EXPECT_EQ(budget_dropped, 1u);
    EXPECT_TRUE(budget_take(b, 492, 0)); // another destination has its own
    EXPECT_FALSE(budget_take(a, 492, 400)); // 16 + 400 in hand
    EXPECT_TRUE(budget_take(a, 492, 500));  // 16 + 500
    EXPECT_TRUE(budget_take(a, 12, 10'000)); // never more than one second's worth
    EXPECT_TRUE(budget_take(a, 988, 10'000));
    EXPECT_FALSE(budget_take(a, 1, 10'000));
}

TEST_F(budget_test, TotalBudgetCoversAllDestinations) {
    budget_set(0, 1000);
    EXPECT_TRUE(budget_take(a, 600, 0));
    EXPECT_FALSE(budget_take(b, 600, 0));
    EXPECT_TRUE(budget_take(b, 400, 0));
    EXPECT_TRUE(budget_take(b, 600, 600));
}

TEST_F(budget_test, RefusedDatagramTakesNothingFromEitherBudget) {
    budget_set(500, 1000);
    EXPECT_TRUE(budget_take(a, 500, 0));
    EXPECT_FALSE(budget_take(a, 500, 0)); // the address budget refuses
    EXPECT_TRUE(budget_take(b, 500, 0));  // so the total still holds 500
}

} // namespace

namespace {

// The total budget is shared: one destination flooding through it leaves
// room for another that asks now and then, and still gets a fair part.
TEST_F(budget_test, TotalBudgetIsSharedNotTakenByOne) {
    struct share_case {
        uint32_t total;
        int flood_every_ms, flood_burst, other_every_ms;
    };
    constexpr share_case cases[] = {
        {10000, 10, 5, 500},
        {100000, 1, 4, 100},
        {2000, 50, 10, 1000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.total);
        budget_set(0, c.total);
        uint64_t flood_bytes = 0;
        int asked = 0, served = 0;
        for (int64_t t = 0; t < 5000; ++t) {
            if (t % c.flood_every_ms == 0)
                for (int i = 0; i < c.flood_burst; ++i) flood_bytes += budget_take(a, 492, t) ? 492 : 0;
            if (t % c.other_every_ms == 0) {
                ++asked;
                served += budget_take(b, 492, t);
            }
        }
        EXPECT_EQ(served, asked);
        // The flood still has most of what is left: the budget is not idle.
        EXPECT_GE(flood_bytes, uint64_t(c.total) * 5 * 4 / 10);
    }
}

} // namespace
