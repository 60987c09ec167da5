#pragma once
// A minimal growable byte buffer for per-connection leftovers (a partial
// request head, unsent output). Sixteen bytes when empty on 64-bit, and it
// owns no memory until something must be kept, so idle connections stay
// small. Not copyable.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace serving {

class ByteBuffer {
 public:
  ByteBuffer() = default;
  ~ByteBuffer() { std::free(data_); }
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  std::string_view view() const { return {data_ + start_, size_ - start_}; }
  bool empty() const { return size_ == start_; }

  // Appends bytes; false when memory runs out (the buffer is unchanged).
  bool append(std::string_view bytes) {
    if (start_ > 0) compact();
    const std::size_t need = static_cast<std::size_t>(size_) + bytes.size();
    if (need > cap_) {
      std::size_t cap = cap_ == 0 ? 256 : static_cast<std::size_t>(cap_) * 2;
      while (cap < need) cap *= 2;
      if (cap > UINT32_MAX) return false;
      void* grown = std::realloc(data_, cap);
      if (grown == nullptr) return false;
      data_ = static_cast<char*>(grown);
      cap_ = static_cast<std::uint32_t>(cap);
    }
    if (!bytes.empty()) std::memcpy(data_ + size_, bytes.data(), bytes.size());
    size_ = static_cast<std::uint32_t>(need);
    return true;
  }

  // Drops n leading bytes; frees the memory once nothing is left.
  void consume(std::size_t n) {
    start_ += static_cast<std::uint32_t>(n);
    if (start_ == size_) release();
  }

  void release() {
    std::free(data_);
    data_ = nullptr;
    size_ = start_ = cap_ = 0;
  }

 private:
  void compact() {
    std::memmove(data_, data_ + start_, size_ - start_);
    size_ -= start_;
    start_ = 0;
  }

  char* data_ = nullptr;
  std::uint32_t start_ = 0;
  std::uint32_t size_ = 0;
  std::uint32_t cap_ = 0;
};

}  // namespace serving
