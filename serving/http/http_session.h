#pragma once
// The HTTP/1.x handling of one connection, as a state machine with no I/O.
//
// The worker feeds it the bytes read from the socket; it answers every
// complete request among them (appending the framed replies to one output
// string, so a pipelined batch leaves in one write) and says what the
// connection does next. Requests are answered strictly in order.
//
// Per request: read the head under the byte limit (431 past it); answer a
// malformed head with its fixed reply and close; answer an unmet Expect
// with 417; answer OPTIONS "*" itself; hand everything else to the router.
// A request body is never given to a handler: it is read and discarded
// before the reply, within a budget, so that the next request is read from
// the right byte; past the budget the connection is closed after the reply.
// An HTTP/1.0 request that names a transfer coding may have a body whose end
// is not known here: after its reply the connection is closed too.
//
// State while idle is a few bytes. A request whose body has not fully
// arrived keeps a copy of its head (heap) until the body is done. A reply
// with parts written later (serving/http/reply_rest.h, such as the router's
// redirect to a long target) is not appended whole: the session keeps its
// rest, and the caller takes it piece by piece (write_more) before
// anything else.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "serving/http/reply_rest.h"
#include "serving/http/router.h"

namespace serving::http {

// Bytes allowed for one request head, line ends and read-ahead included.
inline constexpr std::size_t kHeadLimit = 1048576 + 4096;
// Unread body discarded so that a connection can be reused.
inline constexpr std::uint64_t kBodyDiscardLimit = 262144;
// Body discarded for OPTIONS "*".
inline constexpr std::uint64_t kOptionsBodyLimit = 4096;
// Replies produced by one on_input call before it stops starting requests,
// so that a client that pipelines small requests and never reads cannot
// make the server hold more than about this much output for it.
inline constexpr std::size_t kReplyBatchLimit = 65536;

class HttpSession {
 public:
  // What the connection does after the output produced so far is sent.
  enum class Next : std::uint8_t {
    kRead,    // keep reading
    kClose,   // close now
    kLinger,  // shut down the sending side, wait, then close; read nothing more
    // The batch's replies reached kReplyBatchLimit: send them, then pass the
    // unconsumed input (complete requests among it) again before reading.
    kFlush,
  };

  struct Context {
    const Router& router;
    std::string_view date;  // the current Date text
  };

  HttpSession();
  ~HttpSession();

  // Consumes input, appending replies to out. `consumed` tells how many
  // leading bytes of input were used; when Next is kRead the rest is the
  // start of an incomplete head, to be passed again with more bytes after
  // it; when kFlush, the rest is passed again as it is once the output is
  // sent. After kClose or kLinger, call nothing more.
  Next on_input(const Context& ctx, std::string_view input, std::size_t& consumed,
                std::string& out);

  // The client closed its sending side, or reading failed.
  Next on_end(const Context& ctx, std::string& out);

  // Appends the next piece, about `max` bytes (at least 1), of the rest of
  // a reply that was not written whole; false, appending nothing, when
  // there is none (left). Call it after on_input and on_end, until it
  // returns false, before calling on_input again: the next replies come
  // after this one, and when on_input said kClose or kLinger, the close
  // comes after it too.
  bool write_more(std::string& out, std::size_t max);
  // Whether the session is where a new one starts: no request in progress,
  // nothing of a head scanned, nothing left to write.
  bool between_requests() const {
    return phase_ == Phase::kHead && scanned_ == 0 && pending_ == nullptr && rest_ == nullptr;
  }
  // Frees what the session holds (a head whose body is arriving, the rest
  // of a reply) for a connection that is being closed: call nothing more.
  void abandon();

 private:
  struct Pending;
  enum class Phase : std::uint8_t { kHead, kBody, kDrain };

  Next begin_request(const Context& ctx, std::string_view head_bytes, std::string_view input,
                     std::size_t& pos, std::string& out);
  Next continue_body(const Context& ctx, std::string_view input, std::size_t& pos,
                     std::string& out);

  Phase phase_ = Phase::kHead;
  std::uint32_t scanned_ = 0;  // bytes of the incomplete head already searched
  std::unique_ptr<Pending> pending_;
  std::unique_ptr<ReplyRest> rest_;  // of a reply not written whole
};

}  // namespace serving::http
