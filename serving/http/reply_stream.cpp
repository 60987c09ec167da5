#include "serving/http/reply_stream.h"

#include <array>
#include <cstring>
#include <utility>

#include "serving/base/ascii.h"
#include "serving/base/assert.h"
#include "serving/http/content_sniff.h"
#include "serving/http/http_chars.h"
#include "serving/http/status_text.h"

namespace serving::http {
namespace {

constexpr std::size_t decimal_digits(unsigned long long v) {
  std::size_t n = 1;
  while (v >= 100) {
    v /= 100;
    n += 2;
  }
  return v >= 10 ? n + 1 : n;
}

// "00", "01", ... "99": decimals are written two digits per division.
constexpr std::array<char, 200> kDigitPairs = [] {
  std::array<char, 200> pairs{};
  for (std::size_t i = 0; i < 100; ++i) {
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

// A reply head is text made of many small pieces. It is written twice by
// the same code: once to a Measure, which adds up the sizes, then to a
// Cursor, which copies the pieces into the output string grown once by that
// much. The string then grows once per head instead of once per piece.
class Measure {
 public:
  void put(std::string_view piece) { size_ += piece.size(); }
  void put_decimal(unsigned long long v) { size_ += decimal_digits(v); }
  std::size_t size() const { return size_; }

 private:
  std::size_t size_ = 0;
};

class Cursor {
 public:
  explicit Cursor(char* at) : at_(at) {}
  void put(std::string_view piece) { at_ += piece.copy(at_, piece.size()); }
  void put_decimal(unsigned long long v) {
    at_ += decimal_digits(v);
    char* digit = at_;
    while (v >= 100) {
      digit -= 2;
      std::memcpy(digit, &kDigitPairs[2 * (v % 100)], 2);
      v /= 100;
    }
    if (v >= 10) {
      std::memcpy(digit - 2, &kDigitPairs[2 * v], 2);
    } else {
      digit[-1] = static_cast<char>('0' + v);
    }
  }

 private:
  char* at_;
};

// Writes the text with `write` (called with a Measure, then a Cursor) at
// the end of out.
template <class Write>
void append_text(std::string& out, const Write& write) {
  Measure measure;
  write(measure);
  const std::size_t start = out.size();
  out.resize(start + measure.size());
  Cursor cursor(out.data() + start);
  write(cursor);
}

template <class Text>
void put_field(Text& text, std::string_view name, std::string_view value) {
  text.put(name);
  text.put(": ");
  text.put(value);
  text.put("\r\n");
}

// "HTTP/1.x CODE Reason\r\n"
template <class Text>
void put_status_line(Text& text, bool http11, int code) {
  text.put(http11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  text.put_decimal(static_cast<unsigned>(code));
  text.put(" ");
  const std::string_view reason = status_text(code);
  if (reason.empty()) {
    text.put("status code ");
    text.put_decimal(static_cast<unsigned>(code));
  } else {
    text.put(reason);
  }
  text.put("\r\n");
}

}  // namespace

void append_hex(std::string& out, std::size_t v) {
  char digits[2 * sizeof v];
  std::size_t n = 0;
  do {
    digits[n++] = "0123456789abcdef"[v & 0xF];
    v >>= 4;
  } while (v != 0);
  while (n > 0) out.push_back(digits[--n]);
}

void append_status_line(std::string& out, bool http11, int code) {
  append_text(out, [&](auto& text) { put_status_line(text, http11, code); });
}

void append_decimal(std::string& out, unsigned long long v) {
  append_text(out, [&](auto& text) { text.put_decimal(v); });
}

void ReplyStream::set_header(std::string_view name, std::string_view value) {
  SERVING_ASSERT(!head_written_, "headers are set before the head is written");
  if (!head_written_) header_.set(name, value);
}

void ReplyStream::add_header(std::string_view name, std::string_view value) {
  SERVING_ASSERT(!head_written_, "headers are set before the head is written");
  if (!head_written_) header_.add(name, value);
}

void ReplyStream::set_status(int code) {
  SERVING_ASSERT(status_ == 0 || status_ == code,
                 "the status is set once, before the first write (which makes it 200)");
  if (status_ == 0) status_ = code;
}

std::size_t ReplyStream::write(std::string_view bytes) {
  SERVING_ASSERT(later_ == nullptr || later_->body == nullptr,
                 "nothing written after a body source");
  if (status_ == 0) status_ = 200;
  if (!status_allows_body(status_)) return 0;
  const std::size_t taken = bytes.size();
  // Buffered output: fill the buffer, frame it once it overflows; a write
  // larger than an empty buffer goes out as it is.
  while (bytes.size() > kBufferSize - buffered_) {
    if (buffered_ == 0) {
      flush(bytes, false);
      return taken;
    }
    const std::size_t room = kBufferSize - buffered_;
    std::memcpy(buffer_ + buffered_, bytes.data(), room);
    bytes.remove_prefix(room);
    buffered_ = kBufferSize;
    flush({buffer_, buffered_}, false);
    buffered_ = 0;
  }
  std::memcpy(buffer_ + buffered_, bytes.data(), bytes.size());
  buffered_ += bytes.size();
  return taken;
}

ReplyStream::Later& ReplyStream::later() {
  if (later_ == nullptr) later_ = std::make_unique<Later>();
  return *later_;
}

void ReplyStream::set_header_later(std::string_view name, std::unique_ptr<BodySource> value) {
  SERVING_ASSERT(
      (later_ == nullptr || later_->value == nullptr) && !head_written_ && buffered_ == 0,
      "one header value written later, set before the body");
  SERVING_ASSERT(!base::equal_fold(name, "Content-Length") &&
                     !base::equal_fold(name, "Transfer-Encoding") &&
                     !base::equal_fold(name, "Connection") && !base::equal_fold(name, "Date") &&
                     !base::equal_fold(name, "Content-Type"),
                 "a header the server frames by or adds");
  // Set empty, so that the header sorts into its place; the head writer
  // starts a new piece of the rest where its value goes.
  header_.set(name, "");
  later().name = name;
  later().value = std::move(value);
}

void ReplyStream::write_later(std::unique_ptr<BodySource> body) {
  SERVING_ASSERT((later_ == nullptr || later_->body == nullptr) && !head_written_ && buffered_ == 0,
                 "a body source is the whole body");
  SERVING_ASSERT(header_.has("Content-Type"), "a body source's type is set by its handler");
  if (status_ == 0) status_ = 200;
  if (status_allows_body(status_)) later().body = std::move(body);
}

bool ReplyStream::finish_written() {
  if (status_ == 0) status_ = 200;
  if (!head_written_) {
    write_head({buffer_, buffered_}, true);
    emit({buffer_, buffered_});
  } else if (buffered_ > 0) {
    emit({buffer_, buffered_});
  }
  buffered_ = 0;
  if (chunked_ && later_ == nullptr) out_.append("0\r\n\r\n");
  return close_after_;
}

std::unique_ptr<ReplyRest> ReplyStream::finish_later() {
  std::unique_ptr<BodySource>& body = later_->body;
  // A source's size framed the head; a HEAD reply, or an empty body, has
  // nothing of it to send.
  if (body != nullptr && (framing_.head || body->size() == 0)) body.reset();
  std::vector<ReplyRest::Piece>& pieces = later_->pieces;
  if (body != nullptr) {
    // Framed as one write of the whole body would be: one chunk.
    if (chunked_) {
      append_hex(*sink_, body->size());
      sink_->append("\r\n");
    }
    pieces.push_back({{}, std::move(body)});
    if (chunked_) pieces.push_back({"\r\n0\r\n\r\n", nullptr});
  } else if (chunked_) {
    sink_->append("0\r\n\r\n");
  }
  sink_ = &out_;  // the pieces may have moved; nothing more is written
  if (pieces.empty()) return nullptr;
  return std::make_unique<ReplyRest>(std::move(pieces));
}

void ReplyStream::flush(std::string_view data, bool done) {
  if (!head_written_) write_head(data, done);
  emit(data);
}

void ReplyStream::emit(std::string_view data) {
  if (framing_.head || data.empty()) return;
  if (chunked_) {
    append_hex(*sink_, data.size());
    sink_->append("\r\n");
    sink_->append(data);
    sink_->append("\r\n");
  } else {
    sink_->append(data);
  }
}

void ReplyStream::write_head(std::string_view first, bool done) {
  head_written_ = true;
  // A body from a source is not at hand, but its size is.
  const BodySource* source = later_ != nullptr ? later_->body.get() : nullptr;
  const std::size_t body_size = source != nullptr ? source->size() : first.size();
  FramingReply reply;
  reply.body_allowed = status_allows_body(status_);
  reply.body_whole = source != nullptr ? body_size <= kBufferSize : done;
  reply.body_empty = body_size == 0;
  // What the handler set of the headers the server frames by or adds, in
  // one pass (of several Connection headers, the first one's tokens count).
  bool own_date = false;
  bool own_type = false;
  for (const HeaderField& f : header_.fields()) {
    if (base::equal_fold(f.name, "Content-Length")) {
      reply.own_length = true;
    } else if (base::equal_fold(f.name, "Transfer-Encoding")) {
      reply.own_transfer_encoding = true;
    } else if (base::equal_fold(f.name, "Connection")) {
      if (!reply.own_connection) reply.own_close = has_token(f.value, "close");
      reply.own_connection = true;
    } else if (base::equal_fold(f.name, "Date")) {
      own_date = true;
    } else if (base::equal_fold(f.name, "Content-Type")) {
      own_type = true;
    }
  }
  const FramingPlan plan = plan_framing(framing_, reply);
  chunked_ = plan.chunked;
  close_after_ = plan.close_after;
  if (plan.chunked && reply.own_transfer_encoding) header_.remove("Transfer-Encoding");
  if (!plan.connection.empty() && reply.own_connection) header_.remove("Connection");

  if (!header_.empty()) header_.sort();
  const std::string_view type =
      !own_type && !reply.own_transfer_encoding && reply.body_allowed && !first.empty()
          ? sniff_content_type(first)
          : std::string_view();
  // A header whose value comes later splits the head: what comes before
  // its value goes out now, and a new piece of the rest starts where it
  // goes (finish_later hands the pieces on).
  const std::vector<HeaderField>& fields = header_.fields();
  std::size_t split = fields.size();
  if (later_ != nullptr && later_->value != nullptr) {
    split = 0;
    while (split < fields.size() && fields[split].name != later_->name) ++split;
    SERVING_ASSERT(split < fields.size(), "the header whose value comes later is in the head");
  }
  const auto up_to_split = [&](auto& text) {
    put_status_line(text, framing_.http11, status_);
    for (std::size_t i = 0; i < split; ++i) put_field(text, fields[i].name, fields[i].value);
  };
  const auto from_split = [&](auto& text) {
    for (std::size_t i = split + 1; i < fields.size(); ++i) {
      put_field(text, fields[i].name, fields[i].value);
    }
    // The server's own fields, spelled out so that their fixed parts are
    // copied as constants.
    if (!own_date) {
      text.put("Date: ");
      text.put(date_);
      text.put("\r\n");
    }
    if (plan.content_length) {
      text.put("Content-Length: ");
      text.put_decimal(body_size);
      text.put("\r\n");
    }
    if (!type.empty()) {
      text.put("Content-Type: ");
      text.put(type);
      text.put("\r\n");
    }
    if (!plan.connection.empty()) {
      text.put("Connection: ");
      text.put(plan.connection);
      text.put("\r\n");
    }
    if (chunked_) text.put("Transfer-Encoding: chunked\r\n");
    text.put("\r\n");
  };
  if (split == fields.size()) {
    append_text(out_, [&](auto& text) {
      up_to_split(text);
      from_split(text);
    });
    return;
  }
  append_text(out_, [&](auto& text) {
    up_to_split(text);
    text.put(later_->name);
    text.put(": ");
  });
  later_->pieces.push_back({{}, std::move(later_->value)});
  later_->pieces.push_back({"\r\n", nullptr});
  sink_ = &later_->pieces.back().bytes;
  append_text(*sink_, from_split);
}

}  // namespace serving::http
