#include "serving/http/byte_scan.h"

#include <cstring>

#ifdef SERVING_BYTE_SCAN_SSE2
#include <emmintrin.h>
#endif

// On 32-bit x86 the compiler may not assume SSE2: the wide functions are
// compiled for it one by one and called only after the processor said yes.
#if defined(SERVING_BYTE_SCAN_SSE2) && !defined(__SSE2__)
#define SERVING_SSE2_FUNCTION __attribute__((target("sse2")))
#else
#define SERVING_SSE2_FUNCTION
#endif

namespace serving::http {
namespace {

constexpr bool is_non_field_byte(unsigned char b) { return (b < 0x20 && b != '\t') || b == 0x7F; }

constexpr bool is_space_or_control(unsigned char b) { return b <= 0x20 || b == 0x7F; }

// Whether an empty line starts after the LF at d[lf]: LF, or CR LF,
// follows it inside the n bytes at d.
inline bool empty_line_after(const char* d, std::size_t n, std::size_t lf) {
  return lf + 1 < n &&
         (d[lf + 1] == '\n' || (d[lf + 1] == '\r' && lf + 2 < n && d[lf + 2] == '\n'));
}

template <bool (*Stop)(unsigned char)>
std::size_t find_scalar(std::string_view s, std::size_t from) {
  for (std::size_t i = from; i < s.size(); ++i) {
    if (Stop(static_cast<unsigned char>(s[i]))) return i;
  }
  return s.size();
}

}  // namespace

namespace byte_scan_scalar {

std::size_t find_empty_line(std::string_view s, std::size_t from) {
  const std::size_t n = s.size();
  const char* const d = s.data();
  std::size_t p = from;
  while (p < n) {
    const void* found = std::memchr(d + p, '\n', n - p);
    if (found == nullptr) break;
    const std::size_t lf = static_cast<std::size_t>(static_cast<const char*>(found) - d);
    if (empty_line_after(d, n, lf)) return lf;
    p = lf + 1;
  }
  return n;
}

std::size_t find_non_field_byte(std::string_view s, std::size_t from) {
  return find_scalar<is_non_field_byte>(s, from);
}

std::size_t find_space_or_control(std::string_view s, std::size_t from) {
  return find_scalar<is_space_or_control>(s, from);
}

}  // namespace byte_scan_scalar

#ifdef SERVING_BYTE_SCAN_SSE2
namespace {

constexpr std::size_t kWidth = 16;

SERVING_SSE2_FUNCTION inline __m128i load(const char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Byte i all ones when x's byte i is at most `max` as an unsigned byte.
SERVING_SSE2_FUNCTION inline __m128i at_most(__m128i x, char max) {
  return _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(max)), x);
}

// Bit i set when p[i] is LF.
SERVING_SSE2_FUNCTION inline unsigned lf_bits(const char* p) {
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(load(p), _mm_set1_epi8('\n'))));
}

SERVING_SSE2_FUNCTION inline unsigned non_field_bits(const char* p) {
  const __m128i x = load(p);
  const __m128i control =
      _mm_andnot_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('\t')), at_most(x, 0x1F));
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_or_si128(control, _mm_cmpeq_epi8(x, _mm_set1_epi8(0x7F)))));
}

SERVING_SSE2_FUNCTION inline unsigned space_or_control_bits(const char* p) {
  const __m128i x = load(p);
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_or_si128(at_most(x, 0x20), _mm_cmpeq_epi8(x, _mm_set1_epi8(0x7F)))));
}

// The first position in [from, n) whose bit is set, where Bits judges
// positions i..i+15 from the bytes p[0..16) with p = d + i. Positions too
// close to the end for a whole window are judged by a last window that ends
// at s's last byte, with its bits before them cleared.
template <unsigned (*Bits)(const char*)>
SERVING_SSE2_FUNCTION std::size_t find_wide(const char* d, std::size_t n, std::size_t from) {
  std::size_t i = from;
  for (; i + kWidth <= n; i += kWidth) {
    const unsigned bits = Bits(d + i);
    if (bits != 0) return i + static_cast<std::size_t>(__builtin_ctz(bits));
  }
  if (i < n) {
    const std::size_t last = n - kWidth;  // i - last is 1..15 here
    const unsigned bits = Bits(d + last) & (~0u << (i - last));
    if (bits != 0) return last + static_cast<std::size_t>(__builtin_ctz(bits));
  }
  return n;
}

// The first LF among `bits` (bit k for d[at + k]) that an empty line follows.
inline std::size_t first_empty_line(const char* d, std::size_t n, std::size_t at, unsigned bits) {
  for (; bits != 0; bits &= bits - 1) {
    const std::size_t lf = at + static_cast<std::size_t>(__builtin_ctz(bits));
    if (empty_line_after(d, n, lf)) return lf;
  }
  return n;
}

}  // namespace

namespace byte_scan_sse2 {

// Finds the LFs a window at a time and looks at the bytes after each: a
// head has one LF per line, far fewer than bytes.
SERVING_SSE2_FUNCTION std::size_t find_empty_line(std::string_view s, std::size_t from) {
  const std::size_t n = s.size();
  if (n < kWidth || from >= n) return byte_scan_scalar::find_empty_line(s, from);
  const char* const d = s.data();
  std::size_t i = from;
  for (; i + kWidth <= n; i += kWidth) {
    const std::size_t lf = first_empty_line(d, n, i, lf_bits(d + i));
    if (lf != n) return lf;
  }
  if (i < n) {
    const std::size_t last = n - kWidth;  // i - last is 1..15 here
    return first_empty_line(d, n, last, lf_bits(d + last) & (~0u << (i - last)));
  }
  return n;
}

SERVING_SSE2_FUNCTION std::size_t find_non_field_byte(std::string_view s, std::size_t from) {
  if (s.size() < kWidth || from >= s.size()) return byte_scan_scalar::find_non_field_byte(s, from);
  return find_wide<non_field_bits>(s.data(), s.size(), from);
}

SERVING_SSE2_FUNCTION std::size_t find_space_or_control(std::string_view s, std::size_t from) {
  if (s.size() < kWidth || from >= s.size()) {
    return byte_scan_scalar::find_space_or_control(s, from);
  }
  return find_wide<space_or_control_bits>(s.data(), s.size(), from);
}

}  // namespace byte_scan_sse2
#endif

#if defined(__SSE2__)
bool byte_scan_uses_sse2() { return true; }
#elif defined(SERVING_BYTE_SCAN_SSE2)
// Reads what the C runtime learned of the processor at start-up: one load.
bool byte_scan_uses_sse2() { return __builtin_cpu_supports("sse2"); }
#else
bool byte_scan_uses_sse2() { return false; }
#endif

// Each search calls the implementation the processor allows.
#if defined(__SSE2__)
#define SERVING_SCAN(name, s, from) byte_scan_sse2::name(s, from)
#elif defined(SERVING_BYTE_SCAN_SSE2)
#define SERVING_SCAN(name, s, from) \
  (byte_scan_uses_sse2() ? byte_scan_sse2::name(s, from) : byte_scan_scalar::name(s, from))
#else
#define SERVING_SCAN(name, s, from) byte_scan_scalar::name(s, from)
#endif

std::size_t find_empty_line(std::string_view s, std::size_t from) {
  return SERVING_SCAN(find_empty_line, s, from);
}

std::size_t find_non_field_byte(std::string_view s, std::size_t from) {
  return SERVING_SCAN(find_non_field_byte, s, from);
}

std::size_t find_space_or_control(std::string_view s, std::size_t from) {
  return SERVING_SCAN(find_space_or_control, s, from);
}

#undef SERVING_SCAN

}  // namespace serving::http
