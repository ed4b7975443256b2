// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/numbers.h"

#include <algorithm>
#include <cstddef>

#include "core/format.h"

namespace vestrel {

bool IsSingleBit(uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

uint64_t Factorial(int32_t n)
{
    if (n < 0 || n > 20) throw ERangeError(Format("Factorial: %d is outside 0..20", n));
    uint64_t result = 1;
    for (int32_t i = 2; i <= n; ++i) result *= static_cast<uint64_t>(i);
    return result;
}

void NextPermutationStep(std::span<int32_t> values, size_t count)
{
    if (count == 0 || count > values.size()) count = values.size();
    if (count < 2) return;
    auto first = values.begin();
    auto last = values.begin() + static_cast<std::ptrdiff_t>(count);
    if (count <= 3) {
        // The member order the RAID probing has always walked for two and
        // three members: swap the first with the member that follows it.
        const int32_t wanted = static_cast<int32_t>((static_cast<int64_t>(values[0]) + 1) % static_cast<int64_t>(count));
        auto found = std::find(first, last, wanted);
        if (found != last) {
            std::iter_swap(first, found);
            return;
        }
    }
    // Lexicographic successor, wrapping from the last order to the first:
    // one cycle through all count! orders.
    std::next_permutation(first, last);
}

}  // namespace vestrel
