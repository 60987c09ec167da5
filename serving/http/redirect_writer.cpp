#include "serving/http/redirect_writer.h"

#include <algorithm>
#include <utility>

#include "serving/http/redirect_text.h"
#include "serving/http/status_text.h"

namespace serving {

RedirectWriter::RedirectWriter(const ReplyStream::Framing& framing, std::string_view method,
                               std::string_view date, std::string location, int code)
    : location_(std::move(location)), path_end_(location_.find('?')) {
  // The target is most of what is kept; the fixed parts are a few hundred
  // bytes at most.
  constexpr std::size_t kFixedParts = 512;
  share_.resize(location_.capacity() + kFixedParts);
  // The framing the reply stream gives the router's redirect: Content-Type
  // and Location set, a body only for GET. A body that fits the stream's
  // buffer gets a Content-Length; a larger one is one chunk to HTTP/1.1 and
  // ends with the connection for HTTP/1.0. Without a body, a HEAD reply has
  // no length and any other has Content-Length: 0.
  const bool get = method == "GET";
  const bool typed = get || method == "HEAD";
  has_body_ = get && !framing.head && status_allows_body(code);
  constexpr std::string_view kBodyStart = "<a href=\"";
  std::size_t body_size = 0;
  if (get && status_allows_body(code)) {
    end_ = "\">";
    end_.append(status_text(code));
    end_.append("</a>.\n\n");
    body_size = kBodyStart.size() + location_href_size(location_) + end_.size();
  }
  const bool length_known = !get || body_size <= ReplyStream::kBufferSize;
  const bool content_length = !framing.head && (!get || length_known);
  close_after_ = framing.must_close;
  bool chunked = false;
  if (!length_known) {
    if (framing.http11) {
      chunked = true;
    } else {
      close_after_ = true;
    }
  }
  std::string_view connection;
  if (framing.http11) {
    if (close_after_) connection = "close";
  } else if (framing.keep_alive_10 && length_known && !close_after_) {
    connection = "keep-alive";
  } else {
    close_after_ = true;
  }

  append_status_line(before_location_, framing.http11, code);
  if (typed) before_location_.append("Content-Type: text/html; charset=utf-8\r\n");
  before_location_.append("Location: ");

  after_location_.append("\r\nDate: ");
  after_location_.append(date);
  after_location_.append("\r\n");
  if (content_length) {
    after_location_.append("Content-Length: ");
    append_decimal(after_location_, get ? body_size : 0);
    after_location_.append("\r\n");
  }
  if (!connection.empty()) {
    after_location_.append("Connection: ");
    after_location_.append(connection);
    after_location_.append("\r\n");
  }
  if (chunked) after_location_.append("Transfer-Encoding: chunked\r\n");
  after_location_.append("\r\n");
  if (has_body_) {
    if (chunked) {
      append_hex(after_location_, body_size);
      after_location_.append("\r\n");
    }
    after_location_.append(kBodyStart);
    if (chunked) end_.append("\r\n0\r\n\r\n");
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
