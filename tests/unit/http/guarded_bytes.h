#pragma once
// Test helper: a copy of some bytes placed flush against an inaccessible
// page, so a parser that reads even one byte past the end of its input
// crashes the test instead of passing by luck on whatever memory follows.
// Placed after the page instead, the copy catches reads before its start.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace serving::testing {

class GuardedBytes {
 public:
  enum class Guard { kAfter, kBefore };

  explicit GuardedBytes(std::string_view bytes, Guard where = Guard::kAfter) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t data_pages = (bytes.size() + page - 1) / page;
    size_ = (data_pages + 1) * page;
    void* map = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) throw std::runtime_error("mmap failed");
    base_ = static_cast<char*>(map);
    char* guard = where == Guard::kAfter ? base_ + data_pages * page : base_;
    if (mprotect(guard, page, PROT_NONE) != 0) throw std::runtime_error("mprotect failed");
    char* start = where == Guard::kAfter ? guard - bytes.size() : guard + page;
    if (!bytes.empty()) std::memcpy(start, bytes.data(), bytes.size());
    view_ = std::string_view(start, bytes.size());
  }
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;
  ~GuardedBytes() { munmap(base_, size_); }

  std::string_view view() const { return view_; }

 private:
  char* base_ = nullptr;
  std::size_t size_ = 0;
  std::string_view view_;
};

}  // namespace serving::testing
