#include "serving/http/reply_stream.h"

#include <cstring>

#include "serving/http/content_sniff.h"
#include "serving/http/http_chars.h"
#include "serving/http/status_text.h"

namespace serving {
namespace {

void append_field(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  out.append(value);
  out.append("\r\n");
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
  out.append(http11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  append_decimal(out, static_cast<unsigned>(code));
  out.push_back(' ');
  const std::string_view reason = status_text(code);
  if (reason.empty()) {
    out.append("status code ");
    append_decimal(out, static_cast<unsigned>(code));
  } else {
    out.append(reason);
  }
  out.append("\r\n");
}

void append_decimal(std::string& out, unsigned long long v) {
  char digits[20];
  std::size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) out.push_back(digits[--n]);
}

void ReplyStream::set_status(int code) {
  if (status_ == 0) status_ = code;
}

std::size_t ReplyStream::write(std::string_view bytes) {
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

bool ReplyStream::finish() {
  if (status_ == 0) status_ = 200;
  if (!head_written_) {
    write_head({buffer_, buffered_}, true);
    emit({buffer_, buffered_});
  } else if (buffered_ > 0) {
    emit({buffer_, buffered_});
  }
  buffered_ = 0;
  if (chunked_) out_.append("0\r\n\r\n");
  return close_after_;
}

void ReplyStream::flush(std::string_view data, bool done) {
  if (!head_written_) write_head(data, done);
  emit(data);
}

void ReplyStream::emit(std::string_view data) {
  if (framing_.head || data.empty()) return;
  if (chunked_) {
    append_hex(out_, data.size());
    out_.append("\r\n");
    out_.append(data);
    out_.append("\r\n");
  } else {
    out_.append(data);
  }
}

void ReplyStream::write_head(std::string_view first, bool done) {
  head_written_ = true;
  const bool body_allowed = status_allows_body(status_);
  const bool has_te = header_.has("Transfer-Encoding");
  const bool handler_length = header_.has("Content-Length");

  // Content-Length is known only when the whole body is in hand.
  bool set_length =
      done && body_allowed && !has_te && !handler_length && (!framing_.head || !first.empty());
  const bool known_length = set_length || handler_length || framing_.head || !body_allowed;

  close_after_ = framing_.must_close || has_token(header_.get("Connection"), "close");
  if (!known_length) {
    if (framing_.http11) {
      chunked_ = true;
      header_.remove("Transfer-Encoding");
    } else {
      close_after_ = true;  // the close is what ends the body
    }
  }
  std::string_view connection;
  if (framing_.http11) {
    if (close_after_ && !has_token(header_.get("Connection"), "close")) {
      header_.remove("Connection");
      connection = "close";
    }
  } else if (framing_.keep_alive_10 && known_length && !close_after_) {
    if (!header_.has("Connection")) connection = "keep-alive";
  } else {
    close_after_ = true;
  }

  append_status_line(out_, framing_.http11, status_);

  if (!header_.empty()) {
    header_.sort();
    for (const HeaderField& f : header_.fields()) append_field(out_, f.name, f.value);
  }
  if (!header_.has("Date")) append_field(out_, "Date", date_);
  if (set_length) {
    out_.append("Content-Length: ");
    append_decimal(out_, first.size());
    out_.append("\r\n");
  }
  if (!header_.has("Content-Type") && !has_te && body_allowed && !first.empty()) {
    append_field(out_, "Content-Type", sniff_content_type(first));
  }
  if (!connection.empty()) append_field(out_, "Connection", connection);
  if (chunked_) out_.append("Transfer-Encoding: chunked\r\n");
  out_.append("\r\n");
}

}  // namespace serving
