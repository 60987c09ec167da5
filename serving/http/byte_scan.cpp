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

namespace serving {
namespace {

constexpr bool is_non_field_byte(unsigned char b) { return (b < 0x20 && b != '\t') || b == 0x7F; }

constexpr bool is_space_or_control(unsigned char b) { return b <= 0x20 || b == 0x7F; }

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
    if (lf + 1 < n &&
        (d[lf + 1] == '\n' || (d[lf + 1] == '\r' && lf + 2 < n && d[lf + 2] == '\n'))) {
      return lf;
    }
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

// Bit i set when p[i] is at most `max` as an unsigned byte.
SERVING_SSE2_FUNCTION inline __m128i at_most(__m128i x, char max) {
  return _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(max)), x);
}

// Bit i set when an empty line starts after p[i]; reads p[0..18).
SERVING_SSE2_FUNCTION inline unsigned empty_line_bits(const char* p) {
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i next = load(p + 1);
  const __m128i lf_lf = _mm_cmpeq_epi8(next, lf);
  const __m128i lf_cr_lf =
      _mm_and_si128(_mm_cmpeq_epi8(next, _mm_set1_epi8('\r')), _mm_cmpeq_epi8(load(p + 2), lf));
  const __m128i hit = _mm_and_si128(_mm_cmpeq_epi8(load(p), lf), _mm_or_si128(lf_lf, lf_cr_lf));
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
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

// The first position in [from, n) whose window bit is set, where Bits
// judges positions i..i+15 from the bytes p[0..16+reach) with p = d + i.
// Positions from which the window would leave s are judged by a last window
// moved back to end at s's last byte, its bits before `from` cleared; the
// `reach` positions at the very end are left to the caller.
template <unsigned (*Bits)(const char*), std::size_t reach>
SERVING_SSE2_FUNCTION std::size_t find_wide(const char* d, std::size_t n, std::size_t from) {
  const std::size_t span = kWidth + reach;  // bytes one window reads
  std::size_t i = from;
  for (; i + span <= n; i += kWidth) {
    const unsigned bits = Bits(d + i);
    if (bits != 0) return i + static_cast<std::size_t>(__builtin_ctz(bits));
  }
  if (i + reach < n) {
    const std::size_t last = n - span;  // i - last is 1..15 here
    const unsigned bits = Bits(d + last) & (~0u << (i - last));
    if (bits != 0) return last + static_cast<std::size_t>(__builtin_ctz(bits));
  }
  return n;
}

}  // namespace

namespace byte_scan_sse2 {

SERVING_SSE2_FUNCTION std::size_t find_empty_line(std::string_view s, std::size_t from) {
  const std::size_t n = s.size();
  if (n < kWidth + 2 || from + 2 >= n) return byte_scan_scalar::find_empty_line(s, from);
  const std::size_t lf = find_wide<empty_line_bits, 2>(s.data(), n, from);
  if (lf != n) return lf;
  // The one position left with a follower inside s: only LF LF is complete there.
  return s[n - 2] == '\n' && s[n - 1] == '\n' ? n - 2 : n;
}

SERVING_SSE2_FUNCTION std::size_t find_non_field_byte(std::string_view s, std::size_t from) {
  if (s.size() < kWidth || from >= s.size()) return byte_scan_scalar::find_non_field_byte(s, from);
  return find_wide<non_field_bits, 0>(s.data(), s.size(), from);
}

SERVING_SSE2_FUNCTION std::size_t find_space_or_control(std::string_view s, std::size_t from) {
  if (s.size() < kWidth || from >= s.size()) {
    return byte_scan_scalar::find_space_or_control(s, from);
  }
  return find_wide<space_or_control_bits, 0>(s.data(), s.size(), from);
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

}  // namespace serving
