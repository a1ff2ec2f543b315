// An allocator for the large arrays the augmentation fills in parallel: a block of
// KOVA_PREFAULT_MIN_BYTES or more has its pages touched in parallel before it is handed out, so
// that the kernel's work of mapping and clearing them is shared out rather than done by the one
// thread that then constructs the elements. What is stored, and where, is not changed.
#pragma once

#include "kova_par/kova_par.h"

#include <cstddef>
#include <memory>
#include <vector>

template <class T> struct KOVA_PREFAULTED_ALLOCATOR {
    using value_type = T;
    static constexpr size_t PAGE = 4096;
    static constexpr size_t KOVA_PREFAULT_MIN_BYTES = size_t(1) << 22;

    KOVA_PREFAULTED_ALLOCATOR() = default;
    template <class U> KOVA_PREFAULTED_ALLOCATOR(const KOVA_PREFAULTED_ALLOCATOR<U>&) {}

    T* allocate(size_t n) {
        T* p = std::allocator<T>().allocate(n);
        const size_t bytes = n * sizeof(T);
        if (bytes >= KOVA_PREFAULT_MIN_BYTES) {
            // Raw storage: no element lives there yet.
            volatile unsigned char* raw = reinterpret_cast<volatile unsigned char*>(p);
            KOVA_PAR::parallel_for(
                KOVA_PAR::BLOCKED_RANGE<size_t>(0, (bytes + PAGE - 1) / PAGE, 64),
                [raw](const KOVA_PAR::BLOCKED_RANGE<size_t>& range) {
                    for (size_t page = range.begin(); page != range.end(); ++page)
                        raw[page * PAGE] = 0;
                });
        }
        return p;
    }
    void deallocate(T* p, size_t n) { std::allocator<T>().deallocate(p, n); }

    template <class U> bool operator==(const KOVA_PREFAULTED_ALLOCATOR<U>&) const { return true; }
    template <class U> bool operator!=(const KOVA_PREFAULTED_ALLOCATOR<U>&) const { return false; }
};

template <class T> using KOVA_PREFAULTED_VECTOR = std::vector<T, KOVA_PREFAULTED_ALLOCATOR<T>>;
