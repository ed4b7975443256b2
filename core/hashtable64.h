// SPDX-License-Identifier: GPL-3.0-or-later
// THashTable64: non-negative 64-bit keys to pointers, open addressing with
// linear probing over a power-of-two slot array. Keys may repeat;
// FindFirst/FindNext walk the entries of one key. The cursor is the slot the
// last operation reached; the cursor operations act only when it holds an entry.
#pragma once

#include <cstdint>
#include <vector>

#include "core/exceptions.h"

namespace vestrel {

VESTREL_EXCEPTION(EHashTableError, Exception);

class THashTable64 {
public:
    static constexpr int32_t kMaxCapacity = 0x7FFFFFF;

    // capacity: a power of two, else "Invalid capacity".
    explicit THashTable64(int32_t capacity);
    virtual ~THashTable64() = default;
    THashTable64(const THashTable64&) = delete;
    THashTable64& operator=(const THashTable64&) = delete;

    int64_t Count() const noexcept { return count_; }
    int32_t Capacity() const noexcept { return capacity_; }
    int64_t Collisions() const noexcept { return collisions_; }
    int64_t Inserts() const noexcept { return inserts_; }

    // nil for a negative or absent key.
    virtual void* Find(int64_t key);
    virtual void Grow();
    // Slot of key; "Keys must be positive" for a negative key.
    virtual int32_t Hash(int64_t key) const;
    // Replaces the value of key, or adds it; a negative key does nothing.
    virtual void Put(void* value, int64_t key);
    virtual void Clear();
    virtual void* GetCurrentValue() const;
    virtual void SetCurrentValue(void* value);
    virtual void* First();
    // Adds an entry even when the key is present already; answers where its
    // value is stored (valid until the table grows), nil for a negative key.
    virtual void** Add(void* value, int64_t key);
    virtual void* Next();
    // Deletes the entry of key and answers its value; nil when absent,
    // "Keys must be positive" for a negative key.
    virtual void* Remove(int64_t key);

    // Deletes the entry at the cursor and answers its value; nil, with no
    // change, when the cursor holds no entry.
    void* DeleteCurrent();
    void* FindFirst(int64_t key);
    // The next entry of key after the cursor, nil when there is none.
    void* FindNext(int64_t key);
    // "Invalid capacity" unless n is a power of two up to kMaxCapacity that
    // keeps the load below 0.8.
    void SetCapacity(int32_t n);

private:
    static constexpr int64_t kEmpty = -1;
    static constexpr int64_t kDeleted = -2;
    // Multiplicative hashing by the golden ratio's fraction.
    static constexpr double kMultiplier = 0.6180339887498949;
    static constexpr double kMaxLoad = 0.8;
    struct Slot {
        int64_t key = kEmpty;
        void* value = nullptr;
    };

    int32_t FindSlot(int64_t key) const;
    bool CurrentHoldsEntry() const noexcept;
    int32_t Mask() const noexcept { return capacity_ - 1; }

    std::vector<Slot> slots_;
    int64_t count_ = 0;
    int32_t capacity_ = 0;
    int64_t current_ = -1;  // -1 before the first slot, -2 after Clear
    int64_t collisions_ = 0;
    int64_t inserts_ = 0;
    int64_t findStart_ = -1;
};

}  // namespace vestrel
