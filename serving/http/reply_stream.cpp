#include "serving/http/reply_stream.h"

#include <cstring>

#include "serving/base/ascii.h"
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
  FramingReply reply;
  reply.body_allowed = status_allows_body(status_);
  reply.body_whole = done;
  reply.body_empty = first.empty();
  // What the handler set of the headers the server frames by or adds, in
  // one pass (of several Connection headers, the first one's tokens count).
  bool own_date = false;
  bool own_type = false;
  for (const HeaderField& f : header_.fields()) {
    if (equal_fold(f.name, "Content-Length")) {
      reply.own_length = true;
    } else if (equal_fold(f.name, "Transfer-Encoding")) {
      reply.own_transfer_encoding = true;
    } else if (equal_fold(f.name, "Connection")) {
      if (!reply.own_connection) reply.own_close = has_token(f.value, "close");
      reply.own_connection = true;
    } else if (equal_fold(f.name, "Date")) {
      own_date = true;
    } else if (equal_fold(f.name, "Content-Type")) {
      own_type = true;
    }
  }
  const FramingPlan plan = plan_framing(framing_, reply);
  chunked_ = plan.chunked;
  close_after_ = plan.close_after;
  if (plan.chunked && reply.own_transfer_encoding) header_.remove("Transfer-Encoding");
  if (!plan.connection.empty() && reply.own_connection) header_.remove("Connection");

  append_status_line(out_, framing_.http11, status_);

  if (!header_.empty()) {
    header_.sort();
    for (const HeaderField& f : header_.fields()) append_field(out_, f.name, f.value);
  }
  if (!own_date) append_field(out_, "Date", date_);
  if (plan.content_length) {
    out_.append("Content-Length: ");
    append_decimal(out_, first.size());
    out_.append("\r\n");
  }
  if (!own_type && !reply.own_transfer_encoding && reply.body_allowed && !first.empty()) {
    append_field(out_, "Content-Type", sniff_content_type(first));
  }
  if (!plan.connection.empty()) append_field(out_, "Connection", plan.connection);
  if (chunked_) out_.append("Transfer-Encoding: chunked\r\n");
  out_.append("\r\n");
}

}  // namespace serving
