#include "serving/http/redirect_writer.h"

#include <algorithm>
#include <utility>

#include "serving/http/redirect_text.h"
#include "serving/http/status_text.h"

namespace serving {

RedirectWriter::RedirectWriter(const FramingRequest& framing, std::string_view method,
                               std::string_view date, std::string location, int code)
    : location_(std::move(location)), path_end_(location_.find('?')) {
  // The target is most of what is kept; the fixed parts are a few hundred
  // bytes at most.
  constexpr std::size_t kFixedParts = 512;
  share_.resize(location_.capacity() + kFixedParts);
  // The router's redirect as the reply stream frames it: Content-Type and
  // Location set, a body only for GET, written in one piece, so that it is
  // whole when the head is written if it fits the stream's buffer.
  const bool get = method == "GET";
  const bool typed = get || method == "HEAD";
  const bool body_allowed = status_allows_body(code);
  has_body_ = get && !framing.head && body_allowed;
  constexpr std::string_view kBodyStart = "<a href=\"";
  std::size_t body_size = 0;
  if (get && body_allowed) {
    end_ = "\">";
    end_.append(status_text(code));
    end_.append("</a>.\n\n");
    body_size = kBodyStart.size() + location_href_size(location_) + end_.size();
  }
  FramingReply reply;
  reply.body_allowed = body_allowed;
  reply.body_whole = body_size <= ReplyStream::kBufferSize;
  reply.body_empty = body_size == 0;
  const FramingPlan plan = plan_framing(framing, reply);
  close_after_ = plan.close_after;

  append_status_line(before_location_, framing.http11, code);
  if (typed) before_location_.append("Content-Type: text/html; charset=utf-8\r\n");
  before_location_.append("Location: ");

  after_location_.append("\r\nDate: ");
  after_location_.append(date);
  after_location_.append("\r\n");
  if (plan.content_length) {
    after_location_.append("Content-Length: ");
    append_decimal(after_location_, body_size);
    after_location_.append("\r\n");
  }
  if (!plan.connection.empty()) {
    after_location_.append("Connection: ");
    after_location_.append(plan.connection);
    after_location_.append("\r\n");
  }
  if (plan.chunked) after_location_.append("Transfer-Encoding: chunked\r\n");
  after_location_.append("\r\n");
  if (has_body_) {
    if (plan.chunked) {
      append_hex(after_location_, body_size);
      after_location_.append("\r\n");
    }
    after_location_.append(kBodyStart);
    if (plan.chunked) end_.append("\r\n0\r\n\r\n");
  }
}

bool RedirectWriter::write(std::string& out, std::size_t max) {
  const std::size_t start = out.size();
  auto room = [&] { return out.size() - start < max; };
  auto literal = [&](const std::string& text, Part next) {
    const std::size_t n = std::min(text.size() - at_, max - (out.size() - start));
    out.append(text, at_, n);
    at_ += n;
    if (at_ == text.size()) {
      part_ = next;
      at_ = 0;
    }
  };
  // `widest`: the most bytes one target byte expands to. Taking no more
  // target bytes than fit even at that width overruns `max` by less than
  // one expansion.
  auto expanded = [&](void (*append)(std::string&, std::string_view, bool), std::size_t widest,
                      Part next) {
    const std::size_t fit = std::max<std::size_t>(1, (max - (out.size() - start)) / widest);
    const std::size_t n = std::min(location_.size() - at_, fit);
    append(out, std::string_view(location_).substr(at_, n), at_ > path_end_);
    at_ += n;
    if (at_ == location_.size()) {
      part_ = next;
      at_ = 0;
    }
  };
  while (room() && part_ != Part::kDone) {
    switch (part_) {
      case Part::kBeforeLocation:
        literal(before_location_, Part::kLocation);
        break;
      case Part::kLocation:
        expanded(append_location, kLocationWidest, Part::kAfterLocation);
        break;
      case Part::kAfterLocation:
        literal(after_location_, has_body_ ? Part::kHref : Part::kDone);
        break;
      case Part::kHref:
        expanded(append_location_href, kHrefWidest, Part::kEnd);
        break;
      case Part::kEnd:
        literal(end_, Part::kDone);
        break;
      case Part::kDone:
        break;
    }
  }
  return out.size() > start;
}

}  // namespace serving
