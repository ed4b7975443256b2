// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/hashtable64.h"

#include <algorithm>
#include <cmath>

namespace vestrel {

namespace {
// Keeps pointers under non-negative keys in one slot array, stepping to the next slot, with
// wrap-around, on a collision. Deleting only marks a slot, so searches can pass over it to entries
// stored further on. Add grows the table before it gets too full, and growing re-adds each live
// entry. Lookups, insertions, deletions and walks share one cursor, so a Find during a First/Next
// walk moves that walk.
int64_t RoundHalfEven(double value)
{
    return static_cast<int64_t>(std::nearbyint(value));
}
}  // namespace

THashTable64::THashTable64(int32_t capacity)
{
    SetCapacity(capacity);
}

int32_t THashTable64::Hash(int64_t key) const
{
    if (key < 0) throw EHashTableError("Keys must be positive");
    // The fraction of the product picks the slot: with capacity 8, key 1 gives 0.618 * 8, slot 4,
    // and key 2 gives 0.236 * 8, slot 1.
    const long double product = static_cast<long double>(key) * static_cast<long double>(kMultiplier);
    const long double fraction = product - std::floor(product);
    // The mask keeps a fraction that rounds up to 1 inside the table.
    return static_cast<int32_t>(static_cast<int64_t>(fraction * capacity_) & Mask());
}

int32_t THashTable64::FindSlot(int64_t key) const
{
    const int32_t start = Hash(key);
    int32_t i = start;
    // Deleted marks can use up the empty slots, so the probe count ends the search. The start slot
    // returned then does not hold key, which is why callers compare the key again.
    for (int32_t probes = 0; probes < capacity_; ++probes) {
        if (slots_[i].key == key || slots_[i].key == kEmpty) return i;
        i = (i + 1) & Mask();
    }
    return start;
}

bool THashTable64::CurrentHoldsEntry() const noexcept
{
    return current_ >= 0 && current_ < capacity_ && slots_[current_].key >= 0;
}

void* THashTable64::Find(int64_t key)
{
    if (key < 0) return nullptr;
    current_ = FindSlot(key);
    return slots_[current_].key == key ? slots_[current_].value : nullptr;
}

void THashTable64::Grow()
{
    SetCapacity(capacity_ * 2);
}

void THashTable64::Put(void* value, int64_t key)
{
    if (key < 0) return;
    current_ = FindSlot(key);
    // With repeated keys only the first entry the probe meets is replaced.
    if (slots_[current_].key == key)
        slots_[current_].value = value;
    else
        Add(value, key);
}

void THashTable64::Clear()
{
    count_ = 0;
    current_ = -2;
    std::fill(slots_.begin(), slots_.end(), Slot{});
}

void* THashTable64::GetCurrentValue() const
{
    return CurrentHoldsEntry() ? slots_[current_].value : nullptr;
}

void THashTable64::SetCurrentValue(void* value)
{
    if (CurrentHoldsEntry()) slots_[current_].value = value;
}

void* THashTable64::First()
{
    current_ = -1;
    return Next();
}

void** THashTable64::Add(void* value, int64_t key)
{
    if (key < 0) return nullptr;
    // At capacity 8 the limit is 6.4 rounded to 6, so the sixth entry triggers growth. This must
    // precede Hash, whose result depends on the capacity.
    if (count_ + 1 >= RoundHalfEven(capacity_ * kMaxLoad)) Grow();
    int32_t i = Hash(key);
    // The load stays below kMaxLoad, so a free or deleted slot lies ahead.
    while (slots_[i].key >= 0) {
        ++collisions_;
        i = (i + 1) & Mask();
    }
    ++count_;
    slots_[i] = Slot{key, value};
    current_ = i;
    ++inserts_;
    return &slots_[i].value;
}

void* THashTable64::Next()
{
    // Clear leaves -2; raising it to -1 makes the walk begin at slot 0.
    if (current_ < -1) current_ = -1;
    while (++current_ < capacity_)
        if (slots_[current_].key >= 0) return slots_[current_].value;
    return nullptr;
}

void* THashTable64::Remove(int64_t key)
{
    if (key < 0) throw EHashTableError("Keys must be positive");
    current_ = FindSlot(key);
    if (slots_[current_].key != key) return nullptr;
    return DeleteCurrent();
}

void* THashTable64::DeleteCurrent()
{
    if (!CurrentHoldsEntry()) return nullptr;
    // Marking it kEmpty instead would cut off entries that had probed past this slot. The cursor
    // stays, so Next continues behind it.
    slots_[current_].key = kDeleted;
    --count_;
    return slots_[current_].value;
}

void* THashTable64::FindFirst(int64_t key)
{
    void* value = Find(key);
    findStart_ = current_;
    return value;
}

void* THashTable64::FindNext(int64_t key)
{
    if (key < 0 || current_ < 0 || current_ >= capacity_ || findStart_ < 0 || findStart_ >= capacity_)
        return nullptr;
    for (;;) {
        current_ = (current_ + 1) & Mask();
        // An empty slot ends the probe run; reaching the starting slot means the whole table was
        // seen.
        if (current_ == findStart_ || slots_[current_].key == kEmpty) return nullptr;
        if (slots_[current_].key == key) return slots_[current_].value;
    }
}

void THashTable64::SetCapacity(int32_t n)
{
    const bool powerOfTwo = n > 0 && (n & (n - 1)) == 0;
    // The largest size accepted is 2^26, as kMaxCapacity is itself no power of two. Requiring the
    // limit to exceed count_ also keeps the Add calls below from growing the table again.
    if (!powerOfTwo || n > kMaxCapacity || RoundHalfEven(n * kMaxLoad) <= count_)
        throw EHashTableError("Invalid capacity");
    if (n == capacity_) return;
    std::vector<Slot> old(n);
    old.swap(slots_);
    // Saved because Clear zeroes count_; the loop stops once that many entries are back.
    const int64_t oldCount = count_;
    capacity_ = n;
    Clear();
    for (const Slot& slot : old) {
        if (count_ == oldCount) break;
        if (slot.key >= 0) Add(slot.value, slot.key);
    }
}

}  // namespace vestrel
