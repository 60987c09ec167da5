#pragma once
// The reply stream a handler writes to, and the framing of its reply.
//
// A handler sets headers and a status and writes body bytes; the writes go
// into a 2048-byte reply buffer. The head is framed when the buffer first
// overflows or when the handler returns (finish): status line by request
// version, the handler's headers sorted by name, then Date, Content-Length,
// Content-Type, Connection and Transfer-Encoding as the server adds them.
// A reply that fits the buffer has its whole body in hand when the head is
// framed; a larger one does not (serving/http/reply_framing.h decides what
// follows from that). HEAD replies keep their head and lose their body.
//
// Everything framed is appended to a caller-owned output string, so that
// several pipelined replies leave in one write. No allocation happens
// beyond growing that string and the header set a handler fills.

#include <cstddef>
#include <string>
#include <string_view>

#include "serving/http/header_set.h"
#include "serving/http/reply_framing.h"

namespace serving {

class ReplyStream {
 public:
  static constexpr std::size_t kBufferSize = 2048;

  // date: the cached Date text, used unless the handler sets its own.
  ReplyStream(FramingRequest framing, std::string& out, std::string_view date)
      : framing_(framing), out_(out), date_(date) {}
  ReplyStream(const ReplyStream&) = delete;
  ReplyStream& operator=(const ReplyStream&) = delete;

  // What the stream was made with.
  const FramingRequest& framing() const { return framing_; }
  std::string_view date() const { return date_; }

  // The handler's header set; set headers before the status or first write.
  HeaderSet& header() { return header_; }
  // Sets the status; only the first call counts. Unset, it is 200.
  void set_status(int code);
  // Writes body bytes; returns how many were taken (0 when the status
  // allows no body).
  std::size_t write(std::string_view bytes);

  // Completes the reply after the handler returned. Returns true when the
  // connection must be closed once the reply is sent.
  bool finish();

 private:
  void flush(std::string_view data, bool done);
  void write_head(std::string_view first, bool done);
  void emit(std::string_view data);

  FramingRequest framing_;
  std::string& out_;
  std::string_view date_;
  HeaderSet header_;
  int status_ = 0;
  bool head_written_ = false;
  bool chunked_ = false;
  bool close_after_ = false;
  std::size_t buffered_ = 0;
  char buffer_[kBufferSize];
};

// Appends the decimal text of v.
void append_decimal(std::string& out, unsigned long long v);
// Appends the lower-case hexadecimal text of v (a chunk size).
void append_hex(std::string& out, std::size_t v);
// Appends "HTTP/1.x CODE Reason\r\n".
void append_status_line(std::string& out, bool http11, int code);

}  // namespace serving
