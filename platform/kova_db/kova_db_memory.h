// Memory for the device's large arrays (builder tables, graph nodes and edges, the child index):
// a block of KOVA_BULK_MIN_BYTES or more is mapped from the kernel on its own, in transparent
// huge pages where the kernel offers them, and unmapped when freed, so that the memory goes
// back to the system at once and a large array faults in a few hundred times instead of
// hundreds of thousands. Smaller blocks come from operator new (or calloc for zeroed ones).
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

constexpr size_t KOVA_BULK_MIN_BYTES = size_t(4) << 20;

void* kova_bulk_allocate(size_t bytes);
// Zeroed memory: mapped pages are zero already, smaller blocks come from calloc.
void* kova_bulk_allocate_zeroed(size_t bytes);
// `bytes` as allocated; `zeroed` as well, for a block smaller than KOVA_BULK_MIN_BYTES.
void kova_bulk_free(void* p, size_t bytes, bool zeroed = false) noexcept;
// Bytes of the mapped blocks not yet freed.
size_t kova_bulk_bytes_in_use();

// A standard allocator over kova_bulk_allocate. With UNINITIALIZED, constructing an element
// without a value leaves it as allocated: an array sized only to be overwritten is written once.
template <class T, bool UNINITIALIZED = false> struct KOVA_BULK_ALLOCATOR {
    using value_type = T;
    template <class U> struct rebind { using other = KOVA_BULK_ALLOCATOR<U, UNINITIALIZED>; };
    KOVA_BULK_ALLOCATOR() = default;
    template <class U> KOVA_BULK_ALLOCATOR(const KOVA_BULK_ALLOCATOR<U, UNINITIALIZED>&) noexcept {}

    T* allocate(size_t n) {
        if (n > size_t(-1) / sizeof(T))
            throw std::bad_array_new_length();
        return static_cast<T*>(kova_bulk_allocate(n * sizeof(T)));
    }
    void deallocate(T* p, size_t n) noexcept { kova_bulk_free(p, n * sizeof(T)); }

    template <class U, class... ARGS> void construct(U* p, ARGS&&... args) {
        if constexpr (UNINITIALIZED && sizeof...(ARGS) == 0)
            (void)p;
        else
            ::new (static_cast<void*>(p)) U(std::forward<ARGS>(args)...);
    }

    template <class U> bool operator==(const KOVA_BULK_ALLOCATOR<U, UNINITIALIZED>&) const {
        return true;
    }
    template <class U> bool operator!=(const KOVA_BULK_ALLOCATOR<U, UNINITIALIZED>&) const {
        return false;
    }
};
