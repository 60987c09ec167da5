#include "serving/memory/large_blocks.h"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <mutex>

#include "serving/base/assert.h"
#include "serving/base/monotonic_clock.h"
#include "serving/memory/budget.h"

namespace serving::memory::large_blocks {
namespace {

struct Kept {
  void* block = nullptr;
  std::size_t size = 0;
  std::int64_t since_ms = 0;
};

// Few enough to search in a glance; with kKeptLimit it is at most a head's
// growth (128 KiB to 1 MiB) for each of a few connections.
constexpr std::size_t kSlots = 8;

// Taken only for blocks of kSmallest bytes or more, whose copying and
// first touching cost far more than the lock.
std::mutex lock;
std::array<Kept, kSlots> slots;
std::atomic<std::size_t> kept_bytes{0};

void release(void* block, std::size_t size) {
  std::free(block);
  client_memory().give(size);
}

}  // namespace

void fix_allocator_threshold() { mallopt(M_MMAP_THRESHOLD, static_cast<int>(kSmallest)); }

std::size_t block_size(std::size_t n) {
  SERVING_ASSERT(n >= kSmallest, "small buffers come from the allocator");
  constexpr std::size_t kMiB = 1024 * 1024;
  if (n <= kMiB) return std::bit_ceil(n);
  constexpr std::size_t kStep = 64 * 1024;
  return (n + kStep - 1) / kStep * kStep;
}

void* take(std::size_t size) {
  {
    std::lock_guard<std::mutex> hold(lock);
    for (Kept& k : slots) {
      if (k.block != nullptr && k.size == size) {
        void* block = k.block;
        k = Kept{};
        kept_bytes.fetch_sub(size, std::memory_order_relaxed);
        MemoryBudget::attach(size);
        return block;
      }
    }
  }
  if (!client_memory().take(size)) return nullptr;
  void* block = std::malloc(size);
  if (block == nullptr) client_memory().give(size);
  return block;
}

void* grow(void* block, std::size_t from, std::size_t to) {
  SERVING_ASSERT(from >= kSmallest && to > from, "only a large block grows in place");
  if (!client_memory().take(to - from)) return nullptr;
  // Above the allocator's mmap threshold a block is a mapping of its own,
  // which realloc grows by remapping its pages.
  void* grown = std::realloc(block, to);
  if (grown == nullptr) client_memory().give(to - from);
  return grown;
}

void give(void* block, std::size_t size) {
  if (block == nullptr) return;
  {
    std::lock_guard<std::mutex> hold(lock);
    if (kept_bytes.load(std::memory_order_relaxed) + size <= kKeptLimit) {
      for (Kept& k : slots) {
        if (k.block == nullptr) {
          k = Kept{block, size, base::monotonic_ms()};
          kept_bytes.fetch_add(size, std::memory_order_relaxed);
          MemoryBudget::detach(size);
          return;
        }
      }
    }
  }
  release(block, size);
}

std::size_t drop(std::size_t at_least) {
  std::size_t freed = 0;
  while (freed < at_least) {
    Kept largest;
    {
      std::lock_guard<std::mutex> hold(lock);
      Kept* pick = nullptr;
      for (Kept& k : slots) {
        if (k.block != nullptr && (pick == nullptr || k.size > pick->size)) pick = &k;
      }
      if (pick == nullptr) break;
      largest = *pick;
      *pick = Kept{};
      kept_bytes.fetch_sub(largest.size, std::memory_order_relaxed);
    }
    // Counted by no account: give it back as such.
    const AccountScope none(nullptr);
    release(largest.block, largest.size);
    freed += largest.size;
  }
  return freed;
}

std::int64_t trim(std::int64_t now_ms) {
  if (kept_bytes.load(std::memory_order_relaxed) == 0) return -1;
  std::array<Kept, kSlots> old{};
  std::size_t count = 0;
  std::int64_t next = -1;
  {
    std::lock_guard<std::mutex> hold(lock);
    for (Kept& k : slots) {
      if (k.block == nullptr) continue;
      const std::int64_t due = k.since_ms + kIdleMs - now_ms;
      if (due <= 0) {
        old[count++] = k;
        kept_bytes.fetch_sub(k.size, std::memory_order_relaxed);
        k = Kept{};
      } else if (next < 0 || due < next) {
        next = due;
      }
    }
  }
  const AccountScope none(nullptr);
  for (std::size_t i = 0; i < count; ++i) release(old[i].block, old[i].size);
  return next;
}

std::size_t kept() { return kept_bytes.load(std::memory_order_relaxed); }

}  // namespace serving::memory::large_blocks
