#pragma once
// Used only inside the http layer.
//
// The byte searches that walk whole request heads and reply bodies, each
// the first offset at or after `from` (which must not exceed s.size())
// where a condition holds, or s.size() when it holds nowhere. The head end
// search, the head parser and the content sniffer spend most of their time
// in them, so each has two implementations that give the same answer for
// every input: a plain loop, and one that judges 16 bytes at a time with
// SSE2. Neither reads a byte outside s: the wide one loads only whole
// 16-byte windows inside s, and finishes with a window that ends at s's last
// byte, overlapping what it has already judged.
//
// The functions in namespace serving use SSE2 where the processor has it:
// always on x86_64; on 32-bit x86 after asking the processor, since the
// release binary must run on any i686; elsewhere never. Both sets of
// implementations are declared too, for the tests that run them side by
// side. Pure functions: no allocation, thread-safe.

#include <cstddef>
#include <string_view>

#if defined(__x86_64__) || defined(__i386__)
#define SERVING_BYTE_SCAN_SSE2 1
#endif

namespace serving::http {

// The first LF that is directly followed by LF or by CR LF, so that an empty
// line starts after it. An LF counts only when those following bytes are in
// s: with s = "a\n\r", the LF may yet start one, but it does not count.
std::size_t find_empty_line(std::string_view s, std::size_t from);

// The first byte that cannot appear in a field value: a control byte other
// than HTAB (0x00-0x08, 0x0A-0x1F), or DEL. On a well-formed field line that
// is the CR or LF that ends it.
std::size_t find_non_field_byte(std::string_view s, std::size_t from);

// The first byte that cannot appear in a request target: SP, a control byte
// (HTAB included), or DEL. On a well-formed request line that is the SP
// after the target.
std::size_t find_space_or_control(std::string_view s, std::size_t from);

// Whether the functions above use the SSE2 implementations on this processor.
bool byte_scan_uses_sse2();

// Plain loops (the empty-line search from LF to LF with memchr): where SSE2
// is missing.
namespace byte_scan_scalar {
std::size_t find_empty_line(std::string_view s, std::size_t from);
std::size_t find_non_field_byte(std::string_view s, std::size_t from);
std::size_t find_space_or_control(std::string_view s, std::size_t from);
}  // namespace byte_scan_scalar

#ifdef SERVING_BYTE_SCAN_SSE2
// Sixteen bytes at a time. On 32-bit x86, call these only when
// byte_scan_uses_sse2() says so: they execute SSE2 instructions whatever the
// processor.
namespace byte_scan_sse2 {
std::size_t find_empty_line(std::string_view s, std::size_t from);
std::size_t find_non_field_byte(std::string_view s, std::size_t from);
std::size_t find_space_or_control(std::string_view s, std::size_t from);
}  // namespace byte_scan_sse2
#endif

}  // namespace serving::http
