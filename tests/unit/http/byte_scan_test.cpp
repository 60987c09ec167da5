#include "serving/http/byte_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tests/unit/http/guarded_bytes.h"

namespace serving::http {
namespace {

using serving::testing::GuardedBytes;
using Scan = std::size_t (*)(std::string_view, std::size_t);

// The definitions, spelled out position by position.
std::size_t empty_line_reference(std::string_view s, std::size_t from) {
  for (std::size_t i = from; i < s.size(); ++i) {
    if (s[i] != '\n') continue;
    if (s.substr(i + 1, 1) == "\n" || s.substr(i + 1, 2) == "\r\n") return i;
  }
  return s.size();
}

bool non_field(unsigned char b) { return (b <= 0x1F && b != '\t') || b == 0x7F; }
bool space_or_control(unsigned char b) { return b <= 0x20 || b == 0x7F; }

template <bool (*Stop)(unsigned char)>
std::size_t first_reference(std::string_view s, std::size_t from) {
  for (std::size_t i = from; i < s.size(); ++i) {
    if (Stop(static_cast<unsigned char>(s[i]))) return i;
  }
  return s.size();
}

struct Search {
  const char* name;
  Scan reference;
  std::vector<Scan>
      implementations;  // the dispatched one, the scalar one, SSE2 when the CPU has it
};

std::vector<Search> searches() {
  std::vector<Search> all = {
      {"find_empty_line",
       empty_line_reference,
       {find_empty_line, byte_scan_scalar::find_empty_line}},
      {"find_non_field_byte",
       first_reference<non_field>,
       {find_non_field_byte, byte_scan_scalar::find_non_field_byte}},
      {"find_space_or_control",
       first_reference<space_or_control>,
       {find_space_or_control, byte_scan_scalar::find_space_or_control}},
  };
#ifdef SERVING_BYTE_SCAN_SSE2
  if (byte_scan_uses_sse2()) {
    all[0].implementations.push_back(byte_scan_sse2::find_empty_line);
    all[1].implementations.push_back(byte_scan_sse2::find_non_field_byte);
    all[2].implementations.push_back(byte_scan_sse2::find_space_or_control);
  }
#endif
  return all;
}

enum Which : unsigned { kEmptyLine = 1, kNonField = 2, kSpaceOrControl = 4, kAll = 7 };

// The chosen searches, every implementation of each, from each offset in
// `froms` (every offset when empty), against the reference.
void expect_agree_in_place(std::string_view s, unsigned which, std::vector<std::size_t> froms) {
  if (froms.empty()) {
    for (std::size_t from = 0; from <= s.size(); ++from) froms.push_back(from);
  }
  const std::vector<Search> all = searches();
  for (std::size_t k = 0; k < all.size(); ++k) {
    if ((which & (1u << k)) == 0) continue;
    const Search& search = all[k];
    for (std::size_t from : froms) {
      if (from > s.size()) continue;
      const std::size_t want = search.reference(s, from);
      for (std::size_t i = 0; i < search.implementations.size(); ++i) {
        ASSERT_EQ(search.implementations[i](s, from), want)
            << search.name << " implementation " << i << " from " << from << " in "
            << ::testing::PrintToString(s);
      }
    }
  }
}

// Two copies of some bytes, one that ends at an unreadable page and one
// that starts right after one, which the cases may change in place (the
// copies are writable memory): a read outside the input crashes the test.
class Guarded {
 public:
  explicit Guarded(std::string_view bytes)
      : after_(bytes), before_(bytes, GuardedBytes::Guard::kBefore) {}
  void set(std::size_t at, std::string_view bytes) {
    for (const GuardedBytes* copy : {&after_, &before_}) {
      bytes.copy(const_cast<char*>(copy->view().data()) + at, bytes.size());
    }
  }
  void expect_agree(unsigned which, const std::vector<std::size_t>& froms = {}) const {
    expect_agree_in_place(after_.view(), which, froms);
    expect_agree_in_place(before_.view(), which, froms);
  }

 private:
  GuardedBytes after_;
  GuardedBytes before_;
};

void expect_agree(std::string_view input, unsigned which, std::vector<std::size_t> froms = {}) {
  Guarded(input).expect_agree(which, froms);
}

TEST(ByteScan, TheWideSearchRunsWhereTheProcessorHasIt) {
#if defined(__x86_64__)
  EXPECT_TRUE(byte_scan_uses_sse2());
#elif !defined(SERVING_BYTE_SCAN_SSE2)
  EXPECT_FALSE(byte_scan_uses_sse2());
#endif
  ::testing::Test::RecordProperty("sse2", byte_scan_uses_sse2() ? "yes" : "no");
}

// Line ends and their broken forms at every offset around the 16-byte
// windows, in inputs of every length that spans one to four windows.
TEST(ByteScan, LineEndsAtEveryOffset) {
  const std::string_view marks[] = {"\n\n",   "\r\n\r\n", "\n\r\n", "\n",    "\n\r",
                                    "\r\r\n", "\r",       "\r\r",   "\n\r\r"};
  for (std::size_t length = 0; length <= 40; ++length) {
    const std::string plain(length, 'a');
    Guarded bytes(plain);
    for (std::string_view mark : marks) {
      for (std::size_t at = 0; at < length; ++at) {
        const std::size_t n = std::min(mark.size(), length - at);
        bytes.set(at, mark.substr(0, n));
        bytes.expect_agree(kEmptyLine);
        bytes.set(at, std::string_view(plain).substr(at, n));
      }
    }
  }
}

// Each byte value alone in a run of ordinary text, at every offset, looked
// for from before it, at it and after it, and from around the last window.
TEST(ByteScan, EachByteValueAtEveryOffset) {
  for (std::size_t length : {1u, 15u, 16u, 17u, 31u, 33u, 40u}) {
    Guarded bytes(std::string(length, 'x'));
    for (std::size_t at = 0; at < length; ++at) {
      for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        bytes.set(at, {&c, 1});
        const std::size_t before = at == 0 ? 0 : at - 1;
        const std::size_t window = length < 16 ? 0 : length - 16;
        bytes.expect_agree(kNonField | kSpaceOrControl,
                           {0, at / 2, before, at, at + 1, window, window + 1, length - 1, length});
      }
      bytes.set(at, "x");
    }
  }
}

// Mixtures of the bytes the searches care about and those next to them.
TEST(ByteScan, RandomMixtures) {
  std::mt19937 rng(7);
  const char alphabet[] = {'\n',   '\r',   '\t',   ' ',    'a',  ':',  '\x00', '\x1F',
                           '\x21', '\x7F', '\x80', '\xFF', '\n', '\r', 'a'};
  for (int round = 0; round < 1500; ++round) {
    std::string input(rng() % 90, 'a');
    for (char& c : input) c = alphabet[rng() % sizeof alphabet];
    expect_agree(input, kAll);
  }
}

// Long input with nothing to find, and the one byte to find at its very end.
TEST(ByteScan, LongInputs) {
  std::string input(5000, 'a');
  expect_agree(input, kAll, {0, 1, 4983, 4984, 4999, 5000});
  input.back() = '\x01';
  input[input.size() - 3] = '\n';
  input[input.size() - 2] = '\n';
  expect_agree(input, kAll, {0, 1, 4983, 4984, 4997, 4998, 4999, 5000});
}

}  // namespace
}  // namespace serving::http
