#pragma once
// Reading and throwing away a request body that no handler reads, so the
// next request on the connection starts at the right byte. Counts the body
// bytes against a budget; a body over it is not read to its end.
//
// A chunked body also carries framing (chunk-size lines and their
// extensions, line ends, trailers) that is no data and so escapes the
// budget, yet has to be read and parsed all the same: with long extensions
// on one-byte chunks it could be thousands of times the data. Its framing is
// therefore capped too, at kFramingPerBudget times the budget; past that the
// body counts as over the budget.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "serving/http/chunked_decoder.h"
#include "serving/http/request_head.h"

namespace serving::http {

class BodyDiscard {
 public:
  enum class Status : std::uint8_t {
    kDone,  // the whole body has been consumed
    kMore,  // all input used; more body to come
    kOver,  // more than the budget, or framing over its cap: stop reading the body
    kBad,   // a malformed chunked body
  };

  // The cap on a chunked body's framing bytes, as a multiple of the budget.
  static constexpr std::uint64_t kFramingPerBudget = 4;

  BodyDiscard() = default;
  // A body framed as head announces, discarded up to budget bytes.
  BodyDiscard(const RequestHead& head, std::uint64_t budget);

  // Consumes body bytes from the front of input; `used` says how many.
  // Of a body framed by its length, reads at most the budget and the one
  // byte that proves the body over it; of a chunked body, at most the budget
  // and the framing cap, and a byte past each.
  Status feed(std::string_view input, std::size_t& used);

 private:
  BodyKind kind_ = BodyKind::kNone;
  std::uint64_t remaining_ = 0;  // kLength
  std::uint64_t discarded_ = 0;
  std::uint64_t framing_ = 0;  // kChunked: bytes consumed that were not data
  std::uint64_t budget_ = 0;
  ChunkedDecoder chunked_;
};

}  // namespace serving::http
