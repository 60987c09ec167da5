#include "serving/http/body_discard.h"

#include <algorithm>

namespace serving::http {

BodyDiscard::BodyDiscard(const RequestHead& head, std::uint64_t budget)
    : kind_(head.body),
      remaining_(head.body == BodyKind::kLength ? head.content_length : 0),
      budget_(budget) {}

BodyDiscard::Status BodyDiscard::feed(std::string_view input, std::size_t& used) {
  used = 0;
  switch (kind_) {
    case BodyKind::kNone:
      return Status::kDone;
    case BodyKind::kLength: {
      // Never read past what the budget allows plus the one byte that
      // proves the body is over it.
      const std::uint64_t allowed = budget_ + 1 - std::min(discarded_, budget_ + 1);
      const std::uint64_t take = std::min<std::uint64_t>({remaining_, input.size(), allowed});
      used = static_cast<std::size_t>(take);
      remaining_ -= take;
      discarded_ += take;
      if (discarded_ > budget_) return Status::kOver;
      if (remaining_ == 0) return Status::kDone;
      return Status::kMore;
    }
    case BodyKind::kChunked: {
      // Every byte is either data or framing, so once this many more are
      // consumed one of the two is over its limit.
      const std::uint64_t framing_cap = kFramingPerBudget * budget_;
      const std::uint64_t allowed = (budget_ + 1 - std::min(discarded_, budget_ + 1)) +
                                    (framing_cap + 1 - std::min(framing_, framing_cap + 1));
      const std::string_view slice =
          input.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(input.size(), allowed)));
      std::uint64_t data = 0;
      const ChunkedDecoder::Status s = chunked_.feed(slice, used, data);
      discarded_ += data;
      framing_ += used - data;
      if (s == ChunkedDecoder::Status::kError) return Status::kBad;
      if (discarded_ > budget_ || framing_ > framing_cap) return Status::kOver;
      if (s == ChunkedDecoder::Status::kDone) return Status::kDone;
      return Status::kMore;
    }
  }
  return Status::kBad;
}

}  // namespace serving::http
