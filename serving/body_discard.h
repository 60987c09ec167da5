#pragma once
// Reading and throwing away a request body that no handler reads, so the
// next request on the connection starts at the right byte. Counts the body
// bytes against a budget; a body over it is not read to its end.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "serving/chunked_decoder.h"
#include "serving/request_head.h"

namespace serving {

class BodyDiscard {
 public:
  enum class Status : std::uint8_t {
    kDone,  // the whole body has been consumed
    kMore,  // all input used; more body to come
    kOver,  // more than the budget: stop reading the body
    kBad,   // a malformed chunked body
  };

  BodyDiscard() = default;
  // A body framed as head announces, discarded up to budget bytes.
  BodyDiscard(const RequestHead& head, std::uint64_t budget);

  // Consumes body bytes from the front of input; `used` says how many.
  Status feed(std::string_view input, std::size_t& used);

  // Whether the body is known to be complete already (no bytes needed).
  bool empty() const {
    return kind_ == BodyKind::kNone || (kind_ == BodyKind::kLength && remaining_ == 0);
  }

 private:
  BodyKind kind_ = BodyKind::kNone;
  std::uint64_t remaining_ = 0;  // kLength
  std::uint64_t discarded_ = 0;
  std::uint64_t budget_ = 0;
  ChunkedDecoder chunked_;
};

}  // namespace serving
