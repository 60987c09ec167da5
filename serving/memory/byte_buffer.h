#pragma once
// A minimal growable byte buffer for per-connection leftovers (a partial
// request head, unsent output). Sixteen bytes when empty on 64-bit, and it
// owns no memory until something must be kept, so idle connections stay
// small. Its memory is counted in the client memory budget; buffers of
// large_blocks::kSmallest bytes or more are large blocks, kept for reuse
// once given back (large_blocks.h). Not copyable.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "serving/memory/budget.h"
#include "serving/memory/large_blocks.h"

namespace serving::memory {

class ByteBuffer {
 public:
  ByteBuffer() = default;
  ~ByteBuffer() { release(); }
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  std::string_view view() const { return {data_ + start_, size_ - start_}; }
  bool empty() const { return size_ == start_; }
  std::size_t capacity() const { return cap_; }

  // Appends bytes; false when memory runs out or the budget refuses it (the
  // buffer is unchanged). A first append takes just what it needs; later
  // ones double the room, so that a head read in many pieces is copied a
  // few times only, but not past `most` unless the bytes need more.
  bool append(std::string_view bytes, std::size_t most = SIZE_MAX) {
    if (start_ > 0) compact();
    const std::size_t need = static_cast<std::size_t>(size_) + bytes.size();
    if (need > UINT32_MAX) return false;
    if (need > cap_) {
      std::size_t cap = cap_ == 0 ? need : static_cast<std::size_t>(cap_) * 2;
      if (cap > most) cap = most;
      if (cap < need) cap = need;
      if (cap > UINT32_MAX) cap = UINT32_MAX;
      if (!resize(cap)) return false;
    }
    if (!bytes.empty()) std::memcpy(data_ + size_, bytes.data(), bytes.size());
    size_ = static_cast<std::uint32_t>(need);
    return true;
  }

  // Drops n leading bytes; frees the memory once nothing is left. What is
  // left of a large buffer moves to one of its own size, so that a few
  // bytes of a next request do not keep a head's worth of memory.
  void consume(std::size_t n) {
    start_ += static_cast<std::uint32_t>(n);
    if (start_ == size_) {
      release();
    } else if (start_ > 0 && cap_ >= kShrinkFrom && size_ - start_ <= cap_ / 4) {
      compact();
      resize(size_);  // keeps the larger buffer if memory is short
    }
  }

  void release() {
    release_data();
    data_ = nullptr;
    size_ = start_ = cap_ = 0;
  }

 private:
  static constexpr std::uint32_t kShrinkFrom = 4096;

  void compact() {
    std::memmove(data_, data_ + start_, size_ - start_);
    size_ -= start_;
    start_ = 0;
  }

  // Moves the bytes to a buffer of cap bytes or more (at least size_);
  // false, with nothing changed, when memory or the budget says no.
  bool resize(std::size_t cap) {
    if (cap >= large_blocks::kSmallest) cap = large_blocks::block_size(cap);
    if (cap == cap_) return true;
    if (cap < large_blocks::kSmallest && cap_ < large_blocks::kSmallest) return reallocate(cap);
    if (cap > cap_ && cap_ >= large_blocks::kSmallest) return grow(cap);
    char* moved = cap >= large_blocks::kSmallest ? static_cast<char*>(large_blocks::take(cap))
                                                 : allocate(cap);
    if (moved == nullptr) return false;
    if (size_ > start_) std::memcpy(moved, data_ + start_, size_ - start_);
    size_ -= start_;
    start_ = 0;
    release_data();
    data_ = moved;
    cap_ = static_cast<std::uint32_t>(cap);
    return true;
  }

  // Both sizes below large_blocks::kSmallest: the allocator's realloc.
  bool reallocate(std::size_t cap) {
    if (cap > cap_ && !client_memory().take(cap - cap_)) return false;
    void* moved = std::realloc(data_, cap);
    if (moved == nullptr) {
      if (cap > cap_) client_memory().give(cap - cap_);
      return false;
    }
    if (cap < cap_) client_memory().give(cap_ - cap);
    data_ = static_cast<char*>(moved);
    cap_ = static_cast<std::uint32_t>(cap);
    return true;
  }

  // Both sizes large, growing: the block grows where it is, so that a
  // head at the limit needs its own size of the budget, not that and the
  // block it outgrew.
  bool grow(std::size_t cap) {
    if (start_ > 0) compact();
    void* grown = large_blocks::grow(data_, cap_, cap);
    if (grown == nullptr) return false;
    data_ = static_cast<char*>(grown);
    cap_ = static_cast<std::uint32_t>(cap);
    return true;
  }

  static char* allocate(std::size_t cap) {
    if (!client_memory().take(cap)) return nullptr;
    void* p = std::malloc(cap);
    if (p == nullptr) client_memory().give(cap);
    return static_cast<char*>(p);
  }

  void release_data() {
    if (cap_ >= large_blocks::kSmallest) {
      large_blocks::give(data_, cap_);
    } else {
      std::free(data_);
      client_memory().give(cap_);
    }
  }

  char* data_ = nullptr;
  std::uint32_t start_ = 0;
  std::uint32_t size_ = 0;
  std::uint32_t cap_ = 0;
};

}  // namespace serving::memory
