// SPDX-License-Identifier: GPL-3.0-or-later
// The program's generic containers: growable arrays (plain, owning, with a
// parallel 64-bit id, of records) and ordered sets and maps. They lock
// nothing; each belongs to one object and is used on that object's thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/exceptions.h"

namespace vestrel {

VESTREL_EXCEPTION(EBadIndex, Exception);
VESTREL_EXCEPTION(EInvalidOperation, Exception);

// Object references ordered as unsigned addresses.
bool ObjectLessThan(const void* a, const void* b) noexcept;

// Key order of the sets and maps: the key type's own order, and for object
// references the order of ObjectLessThan.
template <typename K>
struct TKeyLess {
    bool operator()(const K& a, const K& b) const { return std::less<K>()(a, b); }
};
template <typename P>
struct TKeyLess<P*> {
    bool operator()(const P* a, const P* b) const noexcept { return ObjectLessThan(a, b); }
};

namespace detail {
[[noreturn]] void RaiseBadGet();
[[noreturn]] void RaiseBadSet();
[[noreturn]] void RaiseBadFreeAndShift();
[[noreturn]] void RaiseEmpty();

// Growth of every vector family: doubling, so PushBack stays amortised
// constant. A vector made with no slots starts with one.
inline uint32_t GrownCapacity(uint32_t capacity)
{
    if (capacity == 0) return 1;
    if (capacity > UINT32_MAX / 2) throw EOutOfMemory("vector cannot grow beyond 2^32 slots");
    return capacity * 2;
}

// Sort comparators say "a belongs at or after b". Their negation is the
// strict "a belongs before b" that the standard sort needs; a stable merge
// sort stays O(n log n) on sorted, reversed and all-equal input and cannot
// run outside the array even when a caller's comparator is inconsistent.
template <typename T, typename Compare>
void SortAtOrAfter(T* first, T* last, Compare atOrAfter)
{
    std::stable_sort(first, last, [&](const T& a, const T& b) { return !atOrAfter(a, b); });
}
}  // namespace detail

// Growable array. The slot array's length is the capacity; the items are the
// first Count() slots. Get and Set accept any index below the capacity.
template <typename T>
class TVector {
public:
    explicit TVector(uint32_t initialCapacity) : items_(initialCapacity) {}

    uint32_t Count() const noexcept { return count_; }
    uint32_t Capacity() const noexcept { return static_cast<uint32_t>(items_.size()); }
    bool IsEmpty() const noexcept { return count_ == 0; }

    uint32_t PushBack(const T& item)
    {
        if (count_ == Capacity()) SetCapacity(detail::GrownCapacity(Capacity()));
        items_[count_] = item;
        return count_++;
    }

    T PopBack()
    {
        if (count_ == 0) detail::RaiseEmpty();
        --count_;
        return std::move(items_[count_]);
    }

    T& Get(uint32_t index)
    {
        if (index >= Capacity()) detail::RaiseBadGet();
        return items_[index];
    }
    const T& Get(uint32_t index) const
    {
        if (index >= Capacity()) detail::RaiseBadGet();
        return items_[index];
    }

    void Set(uint32_t index, const T& item)
    {
        if (index >= Capacity()) detail::RaiseBadSet();
        items_[index] = item;
    }

    void DeleteAt(uint32_t index)
    {
        if (index >= count_) detail::RaiseBadSet();
        std::move(items_.begin() + index + 1, items_.begin() + count_, items_.begin() + index);
        --count_;
    }

    // New slots are value-initialised (zero, nil). Shrinking below the count
    // drops the items beyond the new end, so the count never exceeds the slots.
    void SetCapacity(uint32_t capacity)
    {
        items_.resize(capacity);
        count_ = std::min(count_, capacity);
    }

    void Clear() noexcept { count_ = 0; }

    // First index below the count whose element has the same bytes as value.
    bool IndexOf(const T& value, uint32_t& index) const
        requires std::is_trivially_copyable_v<T>
    {
        for (uint32_t i = 0; i < count_; ++i) {
            if (std::memcmp(&items_[i], &value, sizeof(T)) == 0) {
                index = i;
                return true;
            }
        }
        index = 0;
        return false;
    }

    // atOrAfter(a, b) is true when a belongs at or after b (true for equal
    // items): ascending with "a >= b", descending with "a <= b".
    template <typename Compare>
    void Sort(Compare atOrAfter)
    {
        detail::SortAtOrAfter(items_.data(), items_.data() + count_, atOrAfter);
    }

    T* begin() noexcept { return items_.data(); }
    T* end() noexcept { return items_.data() + count_; }
    const T* begin() const noexcept { return items_.data(); }
    const T* end() const noexcept { return items_.data() + count_; }

protected:
    std::vector<T> items_;
    uint32_t count_ = 0;
};

// Array of plain records, copied in and out by value.
template <typename T>
class TRecordVector : public TVector<T> {
public:
    using TVector<T>::TVector;
    using TVector<T>::Get;

    void Get(uint32_t index, T& record) const { record = TVector<T>::Get(index); }
};

// Array of objects that frees the objects it drops while ownsObjects is set.
// modified is set by every change of the slots or the count; its users clear it.
template <typename T>
class TManagedVector {
public:
    explicit TManagedVector(uint32_t initialCapacity) : items_(initialCapacity, nullptr) {}
    // Every slot, not only those below the count: Set reaches the whole
    // capacity, and an object stored there must not leak.
    ~TManagedVector() { SetCapacity(0); }
    TManagedVector(const TManagedVector&) = delete;
    TManagedVector& operator=(const TManagedVector&) = delete;

    uint32_t Count() const noexcept { return count_; }
    uint32_t Capacity() const noexcept { return static_cast<uint32_t>(items_.size()); }
    bool IsEmpty() const noexcept { return count_ == 0; }

    uint32_t PushBack(T* item)
    {
        if (count_ == Capacity()) SetCapacity(detail::GrownCapacity(Capacity()));
        items_[count_] = item;
        modified = true;
        return count_++;
    }

    // Removes the last object without freeing it: the caller takes it over.
    T* PopBack()
    {
        if (count_ == 0) detail::RaiseEmpty();
        --count_;
        T* item = std::exchange(items_[count_], nullptr);
        modified = true;
        return item;
    }

    T* Get(uint32_t index) const
    {
        if (index >= Capacity()) detail::RaiseBadGet();
        return items_[index];
    }

    // The object that the slot held is freed first, unless it is the one
    // being stored again.
    void Set(uint32_t index, T* item)
    {
        if (index >= Capacity()) detail::RaiseBadSet();
        if (items_[index] && items_[index] != item) FreeItem(index);
        items_[index] = item;
        modified = true;
    }

    void FreeItem(uint32_t slot)
    {
        if (slot >= Capacity()) detail::RaiseBadSet();
        T* item = std::exchange(items_[slot], nullptr);
        if (ownsObjects) delete item;
    }

    void DeleteLast()
    {
        if (count_ == 0) detail::RaiseEmpty();
        --count_;
        FreeItem(count_);
        modified = true;
    }

    void FreeAndShift(uint32_t index)
    {
        T* item = TakeAndShift(index);
        if (ownsObjects) delete item;
    }

    // Removes the object at index without freeing it, the later ones moving
    // down: the caller takes it over.
    T* TakeAndShift(uint32_t index)
    {
        if (index >= count_) detail::RaiseBadFreeAndShift();
        T* item = std::exchange(items_[index], nullptr);
        std::move(items_.begin() + index + 1, items_.begin() + count_, items_.begin() + index);
        --count_;
        items_[count_] = nullptr;
        modified = true;
        return item;
    }

    // Moves the objects of every slot (the whole capacity) down over the nil
    // slots, keeping their order; the count becomes the number of objects.
    void Pack()
    {
        uint32_t free = 0;
        for (uint32_t i = 0; i < Capacity(); ++i) {
            if (!items_[i]) continue;
            if (i != free) items_[free] = std::exchange(items_[i], nullptr);
            ++free;
        }
        count_ = free;
    }

    // Slots cut off by shrinking are freed like any other dropped slot.
    void SetCapacity(uint32_t capacity)
    {
        for (uint32_t i = capacity; i < Capacity(); ++i)
            if (items_[i]) FreeItem(i);
        items_.resize(capacity, nullptr);
        count_ = std::min(count_, capacity);
        modified = true;
    }

    void SetCount(uint32_t count)
    {
        SetCapacity(count);
        count_ = count;
        modified = true;
    }

    bool IndexOf(const T* item, uint32_t& index) const
    {
        for (uint32_t i = 0; i < count_; ++i) {
            if (items_[i] == item) {
                index = i;
                return true;
            }
        }
        index = 0;
        return false;
    }

    // Every slot, not only those below the count: Set may have stored an
    // object beyond it, which a later PushBack would otherwise overwrite.
    void Clear()
    {
        for (uint32_t i = 0; i < items_.size(); ++i)
            if (items_[i]) FreeItem(i);
        count_ = 0;
        modified = true;
    }

    template <typename Compare>
    void Sort(Compare atOrAfter)
    {
        detail::SortAtOrAfter(items_.data(), items_.data() + count_, atOrAfter);
    }

    T* const* begin() const noexcept { return items_.data(); }
    T* const* end() const noexcept { return items_.data() + count_; }

private:
    std::vector<T*> items_;
    uint32_t count_ = 0;

public:
    // After the count, in what would be its padding: every item of a tree
    // holds one of these vectors.
    bool ownsObjects = true;
    bool modified = true;
};

// Array of records with a signed 64-bit id per slot.
template <typename T>
class TIDVector {
public:
    explicit TIDVector(uint32_t initialCapacity) : items_(initialCapacity), ids_(initialCapacity, 0) {}

    uint32_t Count() const noexcept { return count_; }
    uint32_t Capacity() const noexcept { return static_cast<uint32_t>(items_.size()); }
    bool IsEmpty() const noexcept { return count_ == 0; }

    uint32_t PushBack(const T& item, int64_t id)
    {
        if (count_ == Capacity()) {
            const uint32_t capacity = detail::GrownCapacity(Capacity());
            items_.resize(capacity);
            ids_.resize(capacity, 0);
        }
        items_[count_] = item;
        ids_[count_] = id;
        return count_++;
    }

    void Get(uint32_t index, T& item) const { item = Get(index); }
    T& Get(uint32_t index)
    {
        if (index >= Capacity()) detail::RaiseBadGet();
        return items_[index];
    }
    const T& Get(uint32_t index) const
    {
        if (index >= Capacity()) detail::RaiseBadGet();
        return items_[index];
    }

    int64_t GetID(uint32_t index) const
    {
        if (index >= Capacity()) detail::RaiseBadGet();
        return ids_[index];
    }

    int64_t IndexOfID(int64_t id) const
    {
        for (uint32_t i = 0; i < count_; ++i)
            if (ids_[i] == id) return i;
        return -1;
    }

    void Clear() noexcept { count_ = 0; }

private:
    std::vector<T> items_;
    std::vector<int64_t> ids_;
    uint32_t count_ = 0;
};

// Ordered set of keys.
template <typename K, typename Less = TKeyLess<K>>
class TSet {
public:
    int32_t Count() const noexcept { return static_cast<int32_t>(keys_.size()); }
    bool IsEmpty() const noexcept { return keys_.empty(); }

    // A key already present changes nothing.
    void Add(const K& key) { keys_.insert(key); }
    bool Contains(const K& key) const { return keys_.find(key) != keys_.end(); }
    void Clear() noexcept { keys_.clear(); }

private:
    std::set<K, Less> keys_;
};

// Ordered map with a default value that Get answers for absent keys.
template <typename K, typename V, typename Less = TKeyLess<K>>
class TMap {
public:
    explicit TMap(V defaultValue = V{}) : defaultValue_(std::move(defaultValue)) {}

    // The entry at which the last ForEach stopped.
    K lastKey{};
    V lastValue{};

    int32_t Count() const noexcept { return static_cast<int32_t>(entries_.size()); }
    bool IsEmpty() const noexcept { return entries_.empty(); }
    const V& DefaultValue() const noexcept { return defaultValue_; }

    V Get(const K& key) const
    {
        auto it = entries_.find(key);
        return it == entries_.end() ? defaultValue_ : it->second;
    }

    void Put(const K& key, V value) { entries_.insert_or_assign(key, std::move(value)); }
    bool Contains(const K& key) const { return entries_.find(key) != entries_.end(); }
    void Remove(const K& key) { entries_.erase(key); }
    void Clear() noexcept { entries_.clear(); }

    // Visits the entries in ascending key order; callback(key, value&) may
    // change the value and returns false to stop. False when stopped.
    template <typename Callback>
    bool ForEach(Callback callback)
    {
        for (auto& [key, value] : entries_) {
            if (!callback(key, value)) {
                lastKey = key;
                lastValue = value;
                return false;
            }
        }
        return true;
    }

private:
    std::map<K, V, Less> entries_;
    V defaultValue_;
};

}  // namespace vestrel
