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
//
// A reply much larger than what it is made from can leave its body, and the
// value of one header, to body sources (serving/http/body_source.h). It is
// framed exactly as if the handler had set that value and written that body
// in one write; what comes from the sources, and everything after the first
// of them, is handed back by finish as the rest of the reply
// (serving/http/reply_rest.h), to be written as the connection takes it.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "serving/http/body_source.h"
#include "serving/http/header_set.h"
#include "serving/http/reply_framing.h"
#include "serving/http/reply_rest.h"

namespace serving::http {

class ReplyStream {
 public:
  static constexpr std::size_t kBufferSize = 2048;

  // date: the cached Date text, used unless the handler sets its own.
  ReplyStream(FramingRequest framing, std::string& out, std::string_view date)
      : framing_(framing), out_(out), date_(date) {}
  ReplyStream(const ReplyStream&) = delete;
  ReplyStream& operator=(const ReplyStream&) = delete;

  // The handler's headers. `name` is a literal in canonical form (the
  // stream keeps a view of it); `value` is copied. Set them before the head
  // is written: before the first write that passes the reply buffer, or
  // before the handler returns. One set later is a caller's mistake: it
  // fails an assertion in the debug builds, and is dropped in the release.
  // set_header replaces every value of `name`; add_header adds one more.
  void set_header(std::string_view name, std::string_view value);
  void add_header(std::string_view name, std::string_view value);
  bool has_header(std::string_view name) const { return header_.has(name); }
  // Sets the status, once. Unset at the first write, it is 200. Another
  // status after that is a caller's mistake: it fails an assertion in the
  // debug builds, and the release keeps the first.
  void set_status(int code);
  // Writes body bytes; returns how many were taken (0 when the status
  // allows no body). Not after write_later.
  std::size_t write(std::string_view bytes);

  // The value of header `name` (a literal, as for set_header) comes from
  // `value`, and replaces any the handler set; the handler sets no other
  // afterwards. At most one per reply, set before the status or the first
  // write, and never a header the server frames by or adds (Content-Length,
  // Transfer-Encoding, Connection, Date, Content-Type).
  void set_header_later(std::string_view name, std::unique_ptr<BodySource> value);
  // The body is `body`'s bytes, the whole of it: nothing written before or
  // after. Its type is not derived from its bytes, which are not at hand
  // when the head is framed: the handler sets Content-Type first. Dropped
  // when the status allows no body.
  void write_later(std::unique_ptr<BodySource> body);

  struct Finished {
    bool close_after;  // the connection must be closed once the reply is sent
    // What is still to be written, when a part of the reply comes from a
    // body source; null otherwise, the whole reply being in the output.
    std::unique_ptr<ReplyRest> rest;
  };
  // Completes the reply after the handler returned. (Inline, so that for a
  // reply without sources, the usual kind, the rest costs one test.)
  Finished finish() {
    const bool close_after = finish_written();
    return {close_after, later_ != nullptr ? finish_later() : nullptr};
  }

 private:
  void flush(std::string_view data, bool done);
  void write_head(std::string_view first, bool done);
  void emit(std::string_view data);
  // Frames what the handler wrote (the head, if not yet framed, and what is
  // buffered); returns whether the connection closes after the reply.
  bool finish_written();
  // Frames what comes of the sources and hands it back, with what follows
  // a later header value; null when nothing of them is to be sent.
  std::unique_ptr<ReplyRest> finish_later();

  FramingRequest framing_;
  std::string& out_;
  std::string_view date_;
  HeaderSet header_;
  int status_ = 0;
  bool head_written_ = false;
  bool chunked_ = false;
  bool close_after_ = false;
  std::size_t buffered_ = 0;
  // The parts from body sources, made when a handler gives one.
  struct Later {
    std::string_view name;              // of the header whose value comes later
    std::unique_ptr<BodySource> value;  // that value, until the head writer places it
    std::unique_ptr<BodySource> body;
    // The rest of the reply, once the head is split at the value: the value,
    // then the bytes that follow it (the rest of the head, and what is
    // written after), then the body and its end.
    std::vector<ReplyRest::Piece> pieces;
  };
  Later& later();
  std::unique_ptr<Later> later_;
  // Where body bytes go: out_, or the last piece of the rest once the head
  // is split.
  std::string* sink_ = &out_;
  char buffer_[kBufferSize];
};

// Appends the decimal text of v.
void append_decimal(std::string& out, unsigned long long v);
// Appends the lower-case hexadecimal text of v (a chunk size).
void append_hex(std::string& out, std::size_t v);
// Appends "HTTP/1.x CODE Reason\r\n".
void append_status_line(std::string& out, bool http11, int code);

}  // namespace serving::http
