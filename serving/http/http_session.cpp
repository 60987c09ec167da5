#include "serving/http/http_session.h"

#include "serving/http/body_discard.h"
#include "serving/http/fixed_reply.h"
#include "serving/http/request_head.h"
#include "serving/memory/budget.h"

namespace serving::http {

// A request whose body is still arriving: its head, over a copy of its
// bytes, and where the body stands.
struct HttpSession::Pending {
  memory::BudgetShare share;  // the head's copy, counted while the body arrives
  std::string head_bytes;
  RequestHead head;
  BodyDiscard body;
};

namespace {

// What of a request's body its reply must know: only whether more of it
// came than may be discarded (the OPTIONS "*" reply then says it closes).
// Whether the connection closes after the reply is After's to say.
enum class Body : std::uint8_t {
  kSettled,     // none, read to its end, or left to the close
  kOverBudget,  // more than may be discarded: the rest is left unread
};

// What the connection does once the reply is sent.
enum class After : std::uint8_t {
  kKeep,    // stays open, unless the request or the reply says close
  kClose,   // closes
  kLinger,  // closes after a wait, the sending side shut down first
};

bool has_body(const RequestHead& head) {
  return head.body == BodyKind::kChunked ||
         (head.body == BodyKind::kLength && head.content_length > 0);
}

bool is_options_star(const RequestHead& head) {
  return head.method == "OPTIONS" && head.target == "*";
}

// Answers one request: an expectation this server cannot meet with 417,
// OPTIONS "*" here, everything else through the router. What of the reply
// is written later is left in `rest`.
HttpSession::Next respond(const HttpSession::Context& ctx, const RequestHead& head, Body body,
                          After after, std::string& out, std::unique_ptr<ReplyRest>& rest) {
  const bool http11 = head.at_least_1_1();
  ReplyStream reply(
      FramingRequest{
          .http11 = http11,
          .head = head.method == "HEAD",
          .keep_alive_10 = !http11 && head.connection_keep_alive,
          .must_close = after != After::kKeep || (http11 && head.connection_close),
      },
      out, ctx.date);
  if (head.expect_other) {
    reply.set_header("Connection", "close");
    reply.set_status(417);
  } else if (is_options_star(head)) {
    // A tiny built-in handler: its own headers come sorted before Date.
    reply.set_header("Content-Length", "0");
    if (body == Body::kOverBudget) reply.set_header("Connection", "close");
    reply.set_status(200);
  } else {
    ctx.router.serve(reply, head);
  }
  ReplyStream::Finished finished = reply.finish();
  rest = std::move(finished.rest);
  if (after == After::kKeep) {
    return finished.close_after ? HttpSession::Next::kClose : HttpSession::Next::kRead;
  }
  return after == After::kClose ? HttpSession::Next::kClose : HttpSession::Next::kLinger;
}

// Answers a request whose body the discard has finished with.
HttpSession::Next respond_after(BodyDiscard::Status discarded, const HttpSession::Context& ctx,
                                const RequestHead& head, std::string& out,
                                std::unique_ptr<ReplyRest>& rest) {
  switch (discarded) {
    case BodyDiscard::Status::kDone:
      return respond(ctx, head, Body::kSettled, After::kKeep, out, rest);
    case BodyDiscard::Status::kOver:
      return respond(ctx, head, Body::kOverBudget, After::kLinger, out, rest);
    case BodyDiscard::Status::kBad:
    case BodyDiscard::Status::kMore:  // not finished: not called with it
      break;
  }
  return respond(ctx, head, Body::kSettled, After::kClose, out, rest);
}

}  // namespace

HttpSession::HttpSession() = default;
HttpSession::~HttpSession() = default;

HttpSession::Next HttpSession::on_input(const Context& ctx, std::string_view input,
                                        std::size_t& consumed, std::string& out) {
  std::size_t pos = 0;
  const std::size_t out_start = out.size();
  Next next = Next::kRead;
  while (next == Next::kRead) {
    if (rest_ != nullptr) {
      next = Next::kFlush;  // the rest waits until that reply is written
      break;
    }
    if (phase_ != Phase::kHead) {
      next = continue_body(ctx, input, pos, out);
      if (phase_ != Phase::kHead) break;  // waiting for more body, or done with the connection
      continue;
    }
    if (pos == input.size()) break;
    if (out.size() - out_start >= kReplyBatchLimit) {
      next = Next::kFlush;  // at a request boundary: nothing of the next head is scanned yet
      break;
    }
    const std::string_view rest = input.substr(pos);
    std::size_t scanned = scanned_;
    const std::size_t end = find_head_end(rest, scanned);
    if (end == 0 || end > kHeadLimit) {
      if (end == 0 && rest.size() <= kHeadLimit) {
        scanned_ = static_cast<std::uint32_t>(scanned);
        break;  // an incomplete head: keep it for the next read
      }
      out.append(head_too_large_reply());
      next = Next::kLinger;
      break;
    }
    scanned_ = 0;
    pos += end;
    next = begin_request(ctx, rest.substr(0, end), input, pos, out);
  }
  consumed = pos;
  return next;
}

HttpSession::Next HttpSession::begin_request(const Context& ctx, std::string_view head_bytes,
                                             std::string_view input, std::size_t& pos,
                                             std::string& out) {
  RequestHead head;
  if (const std::optional<HeadError> error = parse_request_head(head_bytes, head)) {
    out.append(fixed_reply(*error));
    return Next::kClose;
  }
  const bool http11 = head.at_least_1_1();
  const bool body = has_body(head);

  // The body that is already here costs nothing to skip; a closing
  // connection lingers only when some of it is still on its way, so that
  // the reply is not lost to a reset.
  auto close_after_body = [&] {
    if (head.transfer_encoding_10) return After::kLinger;  // its body's end is unknown
    if (!body) return After::kClose;
    BodyDiscard rest(head, kBodyDiscardLimit);
    std::size_t used = 0;
    return rest.feed(input.substr(pos), used) == BodyDiscard::Status::kDone ? After::kClose
                                                                            : After::kLinger;
  };

  if (head.expect_other) {
    // 417 instead of the request, which is not served.
    return respond(ctx, head, Body::kSettled, close_after_body(), out, rest_);
  }

  if (head.transfer_encoding_10) {
    // Whatever follows the head may be a body framed by the coding, so it
    // cannot be read as the next request: answer, then linger rather than
    // close, so that a body still arriving does not reset the reply away.
    return respond(ctx, head, Body::kSettled, After::kLinger, out, rest_);
  }
  if (!body) return respond(ctx, head, Body::kSettled, After::kKeep, out, rest_);

  if (http11 && head.expect_continue) {
    // The client waits for a go-ahead that never comes before sending the
    // body; answer now and close, after draining what it sends anyway.
    respond(ctx, head, Body::kSettled, After::kClose, out, rest_);
    pending_ = std::make_unique<Pending>();
    pending_->body = BodyDiscard(head, kBodyDiscardLimit);
    phase_ = Phase::kDrain;
    return continue_body(ctx, input, pos, out);
  }

  const bool options_star = is_options_star(head);
  const bool stays_open =
      (http11 ? !head.connection_close : head.connection_keep_alive) && !head.length_and_chunked;
  if (!options_star && !stays_open) {
    return respond(ctx, head, Body::kSettled, close_after_body(), out, rest_);
  }
  if (!options_star && head.body == BodyKind::kLength && head.content_length >= kBodyDiscardLimit) {
    return respond(ctx, head, Body::kOverBudget, After::kLinger, out, rest_);
  }

  BodyDiscard discard(head, options_star ? kOptionsBodyLimit : kBodyDiscardLimit);
  std::size_t used = 0;
  const BodyDiscard::Status status = discard.feed(input.substr(pos), used);
  pos += used;
  if (status != BodyDiscard::Status::kMore) return respond_after(status, ctx, head, out, rest_);

  // The body is still arriving: keep the head until it is through.
  pending_ = std::make_unique<Pending>();
  pending_->share.resize(sizeof(Pending) + head_bytes.size());
  pending_->head_bytes.assign(head_bytes);
  pending_->head = head.moved_to(head_bytes, pending_->head_bytes);
  pending_->body = discard;
  phase_ = Phase::kBody;
  return Next::kRead;
}

void HttpSession::abandon() {
  pending_.reset();
  rest_.reset();
}

HttpSession::Next HttpSession::continue_body(const Context& ctx, std::string_view input,
                                             std::size_t& pos, std::string& out) {
  std::size_t used = 0;
  const BodyDiscard::Status status = pending_->body.feed(input.substr(pos), used);
  pos += used;
  if (status == BodyDiscard::Status::kMore) return Next::kRead;

  if (phase_ == Phase::kDrain) {
    // The reply is out already; the connection closes whatever came.
    pending_.reset();
    phase_ = Phase::kHead;
    return Next::kClose;
  }
  std::unique_ptr<Pending> pending = std::move(pending_);
  phase_ = Phase::kHead;
  return respond_after(status, ctx, pending->head, out, rest_);
}

bool HttpSession::write_more(std::string& out, std::size_t max) {
  if (rest_ == nullptr) return false;
  if (rest_->write(out, max)) return true;
  rest_.reset();
  return false;
}

HttpSession::Next HttpSession::on_end(const Context& ctx, std::string& out) {
  if (phase_ == Phase::kBody) {
    // The body broke off: the request still gets its reply.
    std::unique_ptr<Pending> pending = std::move(pending_);
    phase_ = Phase::kHead;
    respond(ctx, pending->head, Body::kSettled, After::kClose, out, rest_);
  }
  pending_.reset();
  phase_ = Phase::kHead;
  return Next::kClose;
}

}  // namespace serving::http
