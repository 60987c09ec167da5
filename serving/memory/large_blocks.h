#pragma once
// Blocks of memory for large connection buffers (a long head, a large
// reply the client is slow to read), kept a while for reuse after they are
// given back.
//
// A buffer this large is mapped from the system and handed back to it when
// freed (the allocator's threshold is fixed at start, below);
// mapping, first touching and unmapping a megabyte costs milliseconds, so a
// client sending one large head after another would make its worker pay
// that for every head, ahead of the other connections. Blocks given back are
// kept instead, in a few sizes, and reused by the next buffer of their size;
// a block unused for kIdleMs goes back to the system, so memory held after a
// burst of large heads is returned once it is over.
//
// Kept blocks stay counted in the client memory budget (budget.h) as
// held, by no connection: drop() frees them first when the budget is short.
// All functions may be called from any thread.

#include <cstddef>
#include <cstdint>

namespace serving::memory::large_blocks {

// The smallest size taken from here: below it the allocator's own arenas
// serve. It is also the allocator's mmap threshold (fix_allocator_threshold).
inline constexpr std::size_t kSmallest = 128 * 1024;
// How long a kept block waits for reuse.
inline constexpr std::int64_t kIdleMs = 1000;
// The most kept at once, in bytes: a few heads' worth.
inline constexpr std::size_t kKeptLimit = 4 * 1024 * 1024;

// Fixes the allocator's mmap threshold at kSmallest, once at start, before
// any connection is served. A long head or a long redirect target needs a
// buffer of up to about a megabyte while it lasts. With the threshold fixed,
// such buffers come from the system and go back to it when freed; left to
// itself the allocator raises the threshold after the first is freed and
// keeps the later ones in its arenas, among small blocks that pin them
// there. The connection buffers that size come from here instead.
void fix_allocator_threshold();

// The size of the block that holds n bytes (n >= kSmallest): a power of two
// up to a megabyte, then a multiple of 64 KiB, so that growing buffers find
// blocks of their size again and the largest head wastes little.
std::size_t block_size(std::size_t n);

// A block of `size` bytes (a block_size()), counted in the budget: a kept
// one, or a new one once the budget has taken its size. Null when the
// budget or memory refuses it.
void* take(std::size_t size);

// The block of `from` bytes, grown to `to` (both block_size()s, to > from)
// with its bytes kept: its pages are moved, not copied, so that the budget
// takes only the difference and the process never holds both sizes at
// once. Null, with the block as it was, when the budget or memory refuses.
void* grow(void* block, std::size_t from, std::size_t to);

// Gives a block of `size` bytes back: it is kept, still counted, or freed
// and given back to the budget.
void give(void* block, std::size_t size);

// Frees kept blocks, largest first, until `at_least` bytes of the budget
// are given back or none is left. Returns the bytes given back.
std::size_t drop(std::size_t at_least);

// Frees blocks kept longer than kIdleMs at `now_ms` (CLOCK_MONOTONIC).
// Returns the milliseconds until the next one is due, or -1 when none is
// kept.
std::int64_t trim(std::int64_t now_ms);

// Bytes kept now.
std::size_t kept();

}  // namespace serving::memory::large_blocks
