// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/numbers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace vestrel {
namespace {

// Checks the single bit test, the factorial and the step from one order of a list's members to the
// next. Factorial is compared with a running product and later says how many steps a full round of
// orders takes. The order tests run from exact sequences for two and three members, through full
// rounds for two to seven, to a sample for fourteen; they collect the orders in sets, where a
// repeat shows as a missing entry.
TEST(Numbers, IsSingleBit)
{
    EXPECT_FALSE(IsSingleBit(0));
    EXPECT_TRUE(IsSingleBit(1));
    EXPECT_TRUE(IsSingleBit(uint64_t{1} << 63));
    EXPECT_FALSE(IsSingleBit(3));
    EXPECT_FALSE(IsSingleBit(UINT64_MAX));
    EXPECT_TRUE(IsSingleBit(4096));
}

TEST(Numbers, FactorialIsExactUpTo20AndRefusesTheRest)
{
    uint64_t expected = 1;
    for (int32_t n = 0; n <= 20; ++n) {
        if (n > 0) expected *= static_cast<uint64_t>(n);
        EXPECT_EQ(Factorial(n), expected) << n;
    }
    EXPECT_EQ(Factorial(14), 87178291200ull);
    // 20! is 2432902008176640000 and fits in 64 bits; 21! would be above UINT64_MAX.
    EXPECT_THROW(Factorial(21), ERangeError);
    EXPECT_THROW(Factorial(-1), ERangeError);
}

// Joins the numbers without a separator, so {1, 0, 2} gives "102"; this is unambiguous only for
// single digits.
std::string Order(const std::vector<int32_t>& values)
{
    std::string text;
    for (int32_t v : values) text += std::to_string(v);
    return text;
}

TEST(MemberOrders, TwoAndThreeMembersFollowTheSwapSequence)
{
    std::vector<int32_t> three = {0, 1, 2};
    std::vector<std::string> seen;
    // Six steps are 3!, so the last one comes back to 012. Each step swaps one pair: 012 to 102
    // swaps the first two, 102 to 201 the first and the last.
    for (int i = 0; i < 6; ++i) {
        NextPermutationStep(three, 3);
        seen.push_back(Order(three));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"102", "201", "021", "120", "210", "012"}));

    // Starting at 201 gives 021, as in the list above: the next order follows from the values
    // alone.
    std::vector<int32_t> other = {2, 0, 1};
    NextPermutationStep(other, 3);
    EXPECT_EQ(Order(other), "021");

    std::vector<int32_t> two = {0, 1};
    // A count of 0 stands for the whole list, and for an empty list nothing happens.
    NextPermutationStep(two, 0);
    EXPECT_EQ(Order(two), "10");
    NextPermutationStep(two, 0);
    EXPECT_EQ(Order(two), "01");

    std::vector<int32_t> empty;
    NextPermutationStep(empty, 0);
    EXPECT_TRUE(empty.empty());
}

TEST(MemberOrders, FactorialStepsVisitEveryOrderOnceFromAnyStart)
{
    std::mt19937 random(7);
    for (int32_t count = 2; count <= 7; ++count) {
        std::vector<int32_t> values(static_cast<size_t>(count));
        for (int32_t i = 0; i < count; ++i) values[static_cast<size_t>(i)] = i;
        std::shuffle(values.begin(), values.end(), random);
        values.push_back(99);  // behind count: never touched
        const std::vector<int32_t> start = values;
        std::set<std::vector<int32_t>> orders;
        const uint64_t steps = Factorial(count);
        for (uint64_t step = 0; step < steps; ++step) {
            NextPermutationStep(values, static_cast<size_t>(count));
            orders.insert(values);
            ASSERT_EQ(values.back(), 99);
        }
        // For a count of 3, six steps must leave six different orders; a repeat would make the set
        // smaller.
        EXPECT_EQ(orders.size(), steps) << count;
        EXPECT_EQ(values, start) << count;
    }
}

TEST(MemberOrders, FourteenMembersStepToAnotherOrderOfTheSameMembers)
{
    std::vector<int32_t> values(14);
    for (int32_t i = 0; i < 14; ++i) values[static_cast<size_t>(i)] = 13 - i;
    std::set<std::vector<int32_t>> orders{values};
    for (int i = 0; i < 1000; ++i) {
        NextPermutationStep(values);
        orders.insert(values);
        std::vector<int32_t> sorted = values;
        std::sort(sorted.begin(), sorted.end());
        for (int32_t k = 0; k < 14; ++k) ASSERT_EQ(sorted[static_cast<size_t>(k)], k);
    }
    // The start and 1000 steps without a repeat; a full round of 14! orders would be far too long.
    EXPECT_EQ(orders.size(), 1001u);
}

}  // namespace
}  // namespace vestrel
