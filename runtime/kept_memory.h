// Memory that a serving process keeps from one large request for the next:
// the escaped blocks of an exec's output and the mapping of a large body.
//
// On a virtual machine a fresh page costs far more than the bytes written
// into it: the host backs a guest page on its first touch, and takes back
// what the guest frees, so a page that was unmapped is fresh again the next
// time (measured here at 65 to 95 µs a 4 KiB page). This memory is therefore
// not unmapped while it stays within its bounds: what is not in use is given
// back lazily (MADV_FREE), which leaves the pages in place until the kernel
// needs them for something else and then takes them without writing them
// anywhere. Writing such a page again makes it ours again without a fault;
// only a page that the kernel did take is fresh (and zero).
//
// Mappings are aligned to and sized in huge pages and marked for transparent
// huge pages where the kernel offers them: one fault per 2 MiB instead of
// 512, and a lazily freed huge page is written again at the price of a warm
// one, where a lazily freed small page still costs the host a fault of its
// own on its first write.
#pragma once

#include <cstddef>

// The unit of every kept mapping: one huge page.
inline constexpr std::size_t kKeptMemoryUnit = 2 * 1024 * 1024;

// size rounded up to whole units.
std::size_t keptMemorySize(std::size_t size);

// A new private anonymous mapping of size bytes (whole units), aligned to a
// unit. Throws std::bad_alloc when it cannot be had.
char* mapKeptMemory(std::size_t size);

// The mapping of size bytes at data grown to newSize (whole units), moved
// when it cannot grow in place; its bytes are kept. Throws std::bad_alloc,
// and then the mapping at data is left as it was.
char* growKeptMemory(char* data, std::size_t size, std::size_t newSize);

// Lets the kernel take the pages of size bytes at data whenever it needs
// them; their contents are lost if it does. Where the kernel cannot do that
// lazily, the pages are freed at once.
void giveBackLazily(char* data, std::size_t size) noexcept;

void unmapKeptMemory(char* data, std::size_t size) noexcept;
