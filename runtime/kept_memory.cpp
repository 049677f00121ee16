#include "runtime/kept_memory.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace {

// Only a hint: without transparent huge pages the mapping works the same,
// one small page at a time.
void preferHugePages(char* data, std::size_t size) {
#ifdef MADV_HUGEPAGE
    (void)::madvise(data, size, MADV_HUGEPAGE);
#else
    (void)data;
    (void)size;
#endif
}

}  // namespace

std::size_t keptMemorySize(std::size_t size) {
    return (size + kKeptMemoryUnit - 1) / kKeptMemoryUnit * kKeptMemoryUnit;
}

// The kernel aligns large anonymous mappings by itself only from 6.7 on: a
// unit more is mapped, and what lies outside the aligned middle unmapped.
char* mapKeptMemory(std::size_t size) {
    const std::size_t mapped = size + kKeptMemoryUnit;
    void* mapping = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) throw std::bad_alloc();
    char* const start = static_cast<char*>(mapping);
    const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(start);
    const std::size_t head = (kKeptMemoryUnit - address % kKeptMemoryUnit) % kKeptMemoryUnit;
    char* const data = start + head;
    // A slack piece that stays mapped is never touched and costs nothing.
    if (head > 0) (void)::munmap(start, head);
    (void)::munmap(data + size, mapped - head - size);
    preferHugePages(data, size);
    return data;
}

char* growKeptMemory(char* data, std::size_t size, std::size_t newSize) {
    void* grown = ::mremap(data, size, newSize, MREMAP_MAYMOVE);
    if (grown == MAP_FAILED) throw std::bad_alloc();
    return static_cast<char*>(grown);
}

void giveBackLazily(char* data, std::size_t size) noexcept {
#ifdef MADV_FREE
    if (::madvise(data, size, MADV_FREE) == 0) return;
#endif
    (void)::madvise(data, size, MADV_DONTNEED);
}

// munmap fails only for a range that is not a mapping of ours, and then
// there is nothing left to give back.
void unmapKeptMemory(char* data, std::size_t size) noexcept { (void)::munmap(data, size); }
