#include "serving/http/reply_rest.h"

#include <algorithm>
#include <utility>

namespace serving::http {

ReplyRest::ReplyRest(std::unique_ptr<BodySource> value, std::string text,
                     std::unique_ptr<BodySource> body, std::string_view end)
    : value_(std::move(value)),
      text_(std::move(text)),
      body_(std::move(body)),
      end_(end),
      part_(value_ != nullptr ? Part::kValue : Part::kText) {
  share_.resize(sizeof(ReplyRest) + text_.capacity());
}

bool ReplyRest::write(std::string& out, std::size_t max) {
  const std::size_t start = out.size();
  // Copies what fits of a held text; `next` once it is all out.
  auto literal = [&](std::string_view text, std::size_t room, Part next) {
    const std::size_t n = std::min(text.size() - at_, room);
    out.append(text.substr(at_, n));
    at_ += n;
    if (at_ == text.size()) {
      part_ = next;
      at_ = 0;
    }
  };
  while (part_ != Part::kDone && out.size() - start < max) {
    const std::size_t room = max - (out.size() - start);
    switch (part_) {
      case Part::kValue:
        if (!value_->write(out, room)) part_ = Part::kText;
        break;
      case Part::kText:
        literal(text_, room, body_ != nullptr ? Part::kBody : Part::kEnd);
        break;
      case Part::kBody:
        if (!body_->write(out, room)) part_ = Part::kEnd;
        break;
      case Part::kEnd:
        literal(end_, room, Part::kDone);
        break;
      case Part::kDone:
        break;
    }
  }
  return out.size() > start;
}

}  // namespace serving::http
