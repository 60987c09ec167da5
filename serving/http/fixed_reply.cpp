#include "serving/http/fixed_reply.h"

#include <array>
#include <cstddef>
#include <cstdint>

#include "serving/http/status_text.h"

namespace serving::http {
namespace {

// Where a fixed reply puts the text that names its fault.
enum class Layout : std::uint8_t {
  kNoText,      // "HTTP/1.1 CODE PHRASE" + headers + "CODE PHRASE"
  kTextInBoth,  // "HTTP/1.1 CODE PHRASE: TEXT" + headers + "CODE PHRASE: TEXT"
  kTextAsBody,  // "HTTP/1.1 CODE PHRASE" + headers + "TEXT"
};

struct Recipe {
  int code;  // three digits
  std::string_view text;
  Layout layout;
};

constexpr Recipe kBadRequest = {400, head_error_text(HeadError::kBadRequest), Layout::kNoText};
constexpr Recipe kMissingHost = {400, head_error_text(HeadError::kMissingHost),
                                 Layout::kTextInBoth};
constexpr Recipe kMalformedHost = {400, head_error_text(HeadError::kMalformedHost),
                                   Layout::kTextInBoth};
constexpr Recipe kInvalidHeaderName = {400, head_error_text(HeadError::kInvalidHeaderName),
                                       Layout::kTextInBoth};
constexpr Recipe kUnsupportedVersion = {505, head_error_text(HeadError::kUnsupportedVersion),
                                        Layout::kTextInBoth};
constexpr Recipe kUnsupportedTransferEncoding = {
    501, head_error_text(HeadError::kUnsupportedTransferEncoding), Layout::kTextAsBody};
constexpr Recipe kHeadTooLarge = {431, {}, Layout::kNoText};

// Writes the reply's bytes to out, unless it is null, and returns their count.
constexpr std::size_t compose(const Recipe& r, char* out) {
  std::size_t n = 0;
  auto put = [&](std::string_view part) {
    if (out != nullptr) part.copy(out + n, part.size());
    n += part.size();
  };
  const char digits[] = {static_cast<char>('0' + r.code / 100),
                         static_cast<char>('0' + r.code / 10 % 10),
                         static_cast<char>('0' + r.code % 10)};
  auto status = [&] {
    put({digits, sizeof digits});
    put(" ");
    put(status_text(r.code));
    if (r.layout == Layout::kTextInBoth) {
      put(": ");
      put(r.text);
    }
  };
  put("HTTP/1.1 ");
  status();
  put(kFixedReplyHeaders);
  if (r.layout == Layout::kTextAsBody) {
    put(r.text);
  } else {
    status();
  }
  return n;
}

// One reply's bytes, made at compile time into static storage.
template <const Recipe& R>
struct Fixed {
  static constexpr std::size_t kSize = compose(R, nullptr);
  static constexpr std::array<char, kSize> kBytes = [] {
    std::array<char, kSize> bytes{};
    compose(R, bytes.data());
    return bytes;
  }();
  static constexpr std::string_view view() { return {kBytes.data(), kSize}; }
};

static_assert(Fixed<kBadRequest>::kSize == 103);
static_assert(Fixed<kHeadTooLarge>::kSize == 143);

}  // namespace

std::string_view fixed_reply(HeadError error) {
  switch (error) {
    case HeadError::kBadRequest:
      return Fixed<kBadRequest>::view();
    case HeadError::kMissingHost:
      return Fixed<kMissingHost>::view();
    case HeadError::kMalformedHost:
      return Fixed<kMalformedHost>::view();
    case HeadError::kInvalidHeaderName:
      return Fixed<kInvalidHeaderName>::view();
    case HeadError::kUnsupportedVersion:
      return Fixed<kUnsupportedVersion>::view();
    case HeadError::kUnsupportedTransferEncoding:
      return Fixed<kUnsupportedTransferEncoding>::view();
  }
  return Fixed<kBadRequest>::view();  // not reached: every enumerator is handled
                                      // above
}

std::string_view head_too_large_reply() { return Fixed<kHeadTooLarge>::view(); }

}  // namespace serving::http
