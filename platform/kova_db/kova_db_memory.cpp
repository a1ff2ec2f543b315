/*
 * Hands out memory from one of three sources picked by block size: blocks of at least
 * KOVA_BULK_MIN_BYTES get their own anonymous mapping, smaller ones come from operator new or
 * calloc. No record is kept beside a block, so freeing picks the matching release from the
 * arguments alone. An atomic counter holds the page-rounded size of the live mappings.
 */
#include "kova_db/kova_db_memory.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <sys/mman.h>

namespace {

constexpr size_t HUGE_PAGE = size_t(2) << 20;
constexpr size_t PAGE = 4096;

std::atomic<size_t> g_mapped{0};

size_t mapped_size(size_t bytes) {
    return (bytes + PAGE - 1) & ~(PAGE - 1);
}

// A mapping of `bytes` rounded up to whole pages, starting on a huge-page boundary: the kernel
// backs the whole huge pages of it with huge pages, the rest with small ones.
void* map(size_t bytes) {
    const size_t size = mapped_size(bytes);
    void* raw = ::mmap(nullptr, size + HUGE_PAGE, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED)
        throw std::bad_alloc();
    const uintptr_t begin = reinterpret_cast<uintptr_t>(raw);
    // With raw at 5 MiB, aligned is 6 MiB: 1 MiB is unmapped in front and 1 MiB behind, leaving
    // exactly `size` bytes for the later munmap.
    const uintptr_t aligned = (begin + HUGE_PAGE - 1) & ~uintptr_t(HUGE_PAGE - 1);
    if (aligned > begin)
        ::munmap(raw, aligned - begin);
    if (const size_t tail = begin + size + HUGE_PAGE - (aligned + size))
        ::munmap(reinterpret_cast<void*>(aligned + size), tail);
    void* p = reinterpret_cast<void*>(aligned);
#ifdef MADV_HUGEPAGE
    ::madvise(p, size, MADV_HUGEPAGE);
#endif
    g_mapped.fetch_add(size, std::memory_order_relaxed);
    return p;
}

} // namespace

void* kova_bulk_allocate(size_t bytes) {
    if (bytes >= KOVA_BULK_MIN_BYTES)
        return map(bytes);
    return ::operator new(bytes);
}

void* kova_bulk_allocate_zeroed(size_t bytes) {
    if (bytes >= KOVA_BULK_MIN_BYTES)
        return map(bytes);
    // calloc may answer null for zero bytes, which would read as a failure here, so one byte is
    // requested instead.
    if (void* p = std::calloc(1, bytes ? bytes : 1))
        return p;
    throw std::bad_alloc();
}

void kova_bulk_free(void* p, size_t bytes, bool zeroed) noexcept {
    if (!p)
        return;
    if (bytes >= KOVA_BULK_MIN_BYTES) {
        // Rounded as in map, so the whole mapping goes and the counter drops by what was added.
        const size_t size = mapped_size(bytes);
        ::munmap(p, size);
        g_mapped.fetch_sub(size, std::memory_order_relaxed);
    } else if (zeroed) {
        std::free(p);
    } else {
        ::operator delete(p);
    }
}

size_t kova_bulk_bytes_in_use() {
    return g_mapped.load(std::memory_order_relaxed);
}
