// The byte scans: the SSE2 implementation, the plain one and the one the
// server calls must find the same offset in the same bytes, from every start
// the input leads them to, and none may read a byte outside its input.
//
// The input is the text scanned. It is placed twice in memory, once right
// after an unreadable page and once right before one, so a read on either
// side of it faults; its length sets how far its start and end lie from a
// 16-byte boundary. Each scan runs from 0, from an offset the input's first
// two bytes choose, from each of the last 33 offsets (where the wide scans
// finish with a window that overlaps what they have judged), and from just
// past each offset it finds, walking the text from one find to the next.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "serving/http/byte_scan.h"

namespace {

namespace http = serving::http;
using Scan = std::size_t (*)(std::string_view, std::size_t);

[[noreturn]] void fail() { std::abort(); }

struct Twins {
  Scan server, scalar, sse2;  // sse2 is null where there is no such implementation
};

#ifdef SERVING_BYTE_SCAN_SSE2
#define SSE2_SCAN(name) http::byte_scan_sse2::name
#else
#define SSE2_SCAN(name) nullptr
#endif

const Twins kScans[] = {
    {http::find_empty_line, http::byte_scan_scalar::find_empty_line, SSE2_SCAN(find_empty_line)},
    {http::find_non_field_byte, http::byte_scan_scalar::find_non_field_byte,
     SSE2_SCAN(find_non_field_byte)},
    {http::find_space_or_control, http::byte_scan_scalar::find_space_or_control,
     SSE2_SCAN(find_space_or_control)},
};

#undef SSE2_SCAN

// On 32-bit x86 the SSE2 implementations may run only where the processor
// has it; on x86_64 it always does.
const bool kHaveSse2 = http::byte_scan_uses_sse2();

// Readable pages between two unreadable ones, set up once: the text is
// copied flush against one guard or the other.
class Arena {
 public:
  static constexpr std::size_t kPages = 16;

  Arena() {
    page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* map = mmap(nullptr, (kPages + 2) * page_, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) fail();
    char* base = static_cast<char*>(map);
    if (mprotect(base, page_, PROT_NONE) != 0) fail();
    if (mprotect(base + (kPages + 1) * page_, page_, PROT_NONE) != 0) fail();
    begin_ = base + page_;
  }

  std::size_t capacity() const { return kPages * page_; }

  std::string_view after_guard(std::string_view text) {
    if (!text.empty()) std::memcpy(begin_, text.data(), text.size());
    return {begin_, text.size()};
  }

  std::string_view before_guard(std::string_view text) {
    char* start = begin_ + capacity() - text.size();
    if (!text.empty()) std::memcpy(start, text.data(), text.size());
    return {start, text.size()};
  }

 private:
  std::size_t page_ = 0;
  char* begin_ = nullptr;
};

// The one offset all three implementations find from `from`.
std::size_t agreed(const Twins& scan, std::string_view s, std::size_t from) {
  const std::size_t want = scan.scalar(s, from);
  if (want < from || want > s.size()) fail();
  if (scan.server(s, from) != want) fail();
  if (scan.sse2 != nullptr && kHaveSse2 && scan.sse2(s, from) != want) fail();
  return want;
}

void check(std::string_view s, std::size_t chosen) {
  const std::size_t n = s.size();
  for (const Twins& scan : kScans) {
    agreed(scan, s, chosen);
    for (std::size_t from = n > 32 ? n - 32 : 0; from <= n; ++from) agreed(scan, s, from);
    for (std::size_t at = agreed(scan, s, 0); at < n; at = agreed(scan, s, at + 1)) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Arena& arena = *new Arena;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (text.size() > arena.capacity()) text = text.substr(0, arena.capacity());
  const std::size_t chosen =
      size < 2 ? 0 : (static_cast<std::size_t>(data[0]) << 8 | data[1]) % (text.size() + 1);
  check(arena.after_guard(text), chosen);
  check(arena.before_guard(text), chosen);
  return 0;
}
