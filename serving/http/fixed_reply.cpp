#include "serving/http/fixed_reply.h"

#include <array>
#include <cstddef>

namespace serving {
namespace {

// Joins string constants into one array at compile time. The parts are
// references to constexpr string_views with static storage, which C++20
// accepts as template arguments.
template <const std::string_view&... Parts>
struct Joined {
  static constexpr std::size_t kSize = (Parts.size() + ...);
  static constexpr std::array<char, kSize> kBytes = [] {
    std::array<char, kSize> out{};
    std::size_t at = 0;
    ((Parts.copy(out.data() + at, Parts.size()), at += Parts.size()), ...);
    return out;
  }();
  static constexpr std::string_view view() { return {kBytes.data(), kSize}; }
};

constexpr std::string_view kHttp11 = "HTTP/1.1 ";
constexpr std::string_view kColon = ": ";
constexpr std::string_view kSpace = " ";

constexpr std::string_view k400 = "400";
constexpr std::string_view k431 = "431";
constexpr std::string_view k501 = "501";
constexpr std::string_view k505 = "505";
constexpr std::string_view kBadRequestPhrase = "Bad Request";
constexpr std::string_view kTooLargePhrase = "Request Header Fields Too Large";
constexpr std::string_view kNotImplementedPhrase = "Not Implemented";
constexpr std::string_view kVersionPhrase = "HTTP Version Not Supported";

constexpr std::string_view kMissingHostText = "missing required Host header";
constexpr std::string_view kMalformedHostText = "malformed Host header";
constexpr std::string_view kInvalidNameText = "invalid header name";
constexpr std::string_view kVersionText = "unsupported protocol version";
constexpr std::string_view kTransferEncodingText = "Unsupported transfer encoding";

// "HTTP/1.1 %d %s" + headers + "%d %s": the replies without a text.
template <const std::string_view& Code, const std::string_view& Phrase>
using Plain = Joined<kHttp11, Code, kSpace, Phrase, kFixedReplyHeaders, Code, kSpace, Phrase>;

// "HTTP/1.1 %d %s: %s%s%d %s: %s"
template <const std::string_view& Code, const std::string_view& Phrase,
          const std::string_view& Text>
using Texted = Joined<kHttp11, Code, kSpace, Phrase, kColon, Text, kFixedReplyHeaders, Code, kSpace,
                      Phrase, kColon, Text>;

using BadRequest = Plain<k400, kBadRequestPhrase>;
using TooLarge = Plain<k431, kTooLargePhrase>;
using MissingHost = Texted<k400, kBadRequestPhrase, kMissingHostText>;
using MalformedHost = Texted<k400, kBadRequestPhrase, kMalformedHostText>;
using InvalidName = Texted<k400, kBadRequestPhrase, kInvalidNameText>;
using UnsupportedVersion = Texted<k505, kVersionPhrase, kVersionText>;
// "HTTP/1.1 %d %s%sUnsupported transfer encoding"
using UnsupportedTransferEncoding =
    Joined<kHttp11, k501, kSpace, kNotImplementedPhrase, kFixedReplyHeaders, kTransferEncodingText>;

static_assert(BadRequest::kSize == 103);
static_assert(TooLarge::kSize == 143);

}  // namespace

std::string_view fixed_reply(HeadError error) {
  switch (error) {
    case HeadError::kBadRequest:
      return BadRequest::view();
    case HeadError::kMissingHost:
      return MissingHost::view();
    case HeadError::kMalformedHost:
      return MalformedHost::view();
    case HeadError::kInvalidHeaderName:
      return InvalidName::view();
    case HeadError::kUnsupportedVersion:
      return UnsupportedVersion::view();
    case HeadError::kUnsupportedTransferEncoding:
      return UnsupportedTransferEncoding::view();
  }
  return BadRequest::view();  // not reached: every enumerator is handled above
}

std::string_view head_too_large_reply() { return TooLarge::view(); }

}  // namespace serving
