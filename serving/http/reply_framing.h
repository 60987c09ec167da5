#pragma once
// How a reply is framed: how a client finds where its body ends, and the
// Connection header the server adds. Decided once, here, for every reply:
// the reply stream's and the router's redirect written piece by piece.
//
// The body's end is told by a Content-Length when the whole body is in hand
// when the head is written; otherwise by the chunked coding on HTTP/1.1, or
// by closing the connection on HTTP/1.0, which has no other way. A reply
// that can carry no body (HEAD, 1xx, 204, 304) needs neither.
//
// Content-Length is written only for a body the server has whole, of a
// status that allows one, when the handler framed nothing itself (its own
// Content-Length or Transfer-Encoding stands); a HEAD reply gets one only
// when the handler wrote the body it would send, since an empty one says
// nothing of the length a GET would get.
//
// Connection: on HTTP/1.1, "close" when the connection closes after the
// reply and the handler did not say so itself; on HTTP/1.0, "keep-alive"
// when the request asked for it, the body's end is known and nothing else
// closes the connection (and the handler set no Connection of its own), and
// otherwise nothing: an HTTP/1.0 connection closes unless kept.

#include <string_view>

namespace serving::http {

// What the framing needs to know of the request and the connection.
struct FramingRequest {
  bool http11 = true;          // request version 1.1 or later
  bool head = false;           // HEAD: no body bytes on the wire
  bool keep_alive_10 = false;  // an HTTP/1.0 request that asked for keep-alive
  bool must_close = false;     // the connection closes after this reply regardless
};

// What is known of the reply when its head is written.
struct FramingReply {
  bool body_allowed = true;  // the status allows a body (not 1xx, 204, 304)
  bool body_whole = true;    // the whole body is in hand, so its size is known
  bool body_empty = true;    // that body is empty (with body_whole)
  // Framing headers the handler set itself.
  bool own_length = false;             // Content-Length
  bool own_transfer_encoding = false;  // Transfer-Encoding
  bool own_connection = false;         // Connection, with any value
  bool own_close = false;              // Connection, with the token "close"
};

struct FramingPlan {
  bool content_length = false;  // the server writes Content-Length: the body's size
  bool chunked = false;         // the body goes chunked; the handler's Transfer-Encoding goes
  // The Connection value the server writes ("close", "keep-alive"), or
  // empty for none; when set, it replaces the handler's own.
  std::string_view connection = {};
  bool close_after = false;  // the connection closes once the reply is sent
};

constexpr FramingPlan plan_framing(const FramingRequest& request, const FramingReply& reply) {
  FramingPlan plan;
  plan.content_length = reply.body_allowed && reply.body_whole && !reply.own_length &&
                        !reply.own_transfer_encoding && (!request.head || !reply.body_empty);
  const bool end_known =
      plan.content_length || reply.own_length || request.head || !reply.body_allowed;
  plan.close_after = request.must_close || reply.own_close;
  if (!end_known) {
    if (request.http11) {
      plan.chunked = true;
    } else {
      plan.close_after = true;  // the close is what ends the body
    }
  }
  if (request.http11) {
    if (plan.close_after && !reply.own_close) plan.connection = "close";
  } else if (request.keep_alive_10 && !plan.close_after) {
    if (!reply.own_connection) plan.connection = "keep-alive";
  } else {
    plan.close_after = true;
  }
  return plan;
}

}  // namespace serving::http
