// SPDX-License-Identifier: GPL-3.0-or-later
// One object per thread, made on the thread's first use and deleted when the
// thread ends, whose making may fail without ending the process.
#pragma once

#include <pthread.h>

#include <memory>
#include <new>
#include <system_error>

namespace vestrel {

// A thread_local of a type with a destructor does the same, but the C
// library registers that destructor with an allocation of its own on the
// thread's first use, and when the allocation fails (a process under an
// address-space limit, a machine out of memory) it aborts the whole program.
// Here a failed allocation is a std::bad_alloc the caller's read handles.
// Meant to live for the whole program: made once, never destroyed.
template <typename T>
class TThreadOwned {
public:
    TThreadOwned()
    {
        const int failed = pthread_key_create(&key_, [](void* object) { delete static_cast<T*>(object); });
        if (failed != 0) throw std::system_error(failed, std::generic_category(), "no thread key is left");
    }
    TThreadOwned(const TThreadOwned&) = delete;
    TThreadOwned& operator=(const TThreadOwned&) = delete;

    // This thread's object, or nullptr before its first get(): for readers
    // that have nothing to do without one.
    T* find() const { return static_cast<T*>(pthread_getspecific(key_)); }

    // This thread's object, made on the first call.
    T& get()
    {
        if (T* object = find()) return *object;
        auto made = std::make_unique<T>();
        if (pthread_setspecific(key_, made.get()) != 0) throw std::bad_alloc();
        return *made.release();
    }

private:
    pthread_key_t key_{};
};

}  // namespace vestrel
