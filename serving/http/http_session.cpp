#include "serving/http/http_session.h"

#include "serving/base/memory_budget.h"
#include "serving/http/body_discard.h"
#include "serving/http/fixed_reply.h"
#include "serving/http/request_head.h"

namespace serving {

// A request whose body is still arriving: its head, copied out of the read
// buffer, and where the body stands.
struct HttpSession::Pending {
  BudgetShare share;  // the head's copy, counted while the body arrives
  std::string head_bytes;
  RequestHead head;
  BodyDiscard body;
  bool options_star = false;
};

namespace {

bool has_body(const RequestHead& head) {
  return head.body == BodyKind::kChunked ||
         (head.body == BodyKind::kLength && head.content_length > 0);
}

bool is_options_star(const RequestHead& head) {
  return head.method == "OPTIONS" && head.target == "*";
}

// Answers one request: OPTIONS "*" here, everything else through the
// router. A reply the router hands back to be written piece by piece is
// left in `piecewise`. Returns whether the connection must close after the
// reply.
bool respond(const HttpSession::Context& ctx, const RequestHead& head, bool must_close,
             bool body_over, std::string& out, std::unique_ptr<RedirectWriter>& piecewise) {
  FramingRequest framing;
  framing.http11 = head.at_least_1_1();
  framing.head = head.method == "HEAD";
  framing.keep_alive_10 = !framing.http11 && head.connection_keep_alive;
  framing.must_close = must_close || (framing.http11 && head.connection_close);
  ReplyStream reply(framing, out, ctx.date);
  if (is_options_star(head)) {
    // A tiny built-in handler: its own headers come sorted before Date.
    reply.header().set("Content-Length", "0");
    if (body_over) reply.header().set("Connection", "close");
    reply.set_status(200);
  } else {
    piecewise = ctx.router.serve(reply, head, ctx.long_redirect);
    if (piecewise != nullptr) return piecewise->close_after();
  }
  return reply.finish();
}

HttpSession::Next after_reply(bool close, bool linger) {
  if (linger) return HttpSession::Next::kLinger;
  return close ? HttpSession::Next::kClose : HttpSession::Next::kRead;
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
    if (piecewise_ != nullptr) {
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
    if (head.transfer_encoding_10) return Next::kLinger;  // its body's end is unknown
    if (!body) return Next::kClose;
    BodyDiscard rest(head, kBodyDiscardLimit);
    std::size_t used = 0;
    return rest.feed(input.substr(pos), used) == BodyDiscard::Status::kDone ? Next::kClose
                                                                            : Next::kLinger;
  };

  if (head.expect_other) {
    // An expectation this server cannot meet: 417 instead of the request.
    ReplyStream reply({http11, head.method == "HEAD", false, true}, out, ctx.date);
    reply.header().set("Connection", "close");
    reply.set_status(417);
    reply.finish();
    return close_after_body();
  }

  if (head.transfer_encoding_10) {
    // Whatever follows the head may be a body framed by the coding, so it
    // cannot be read as the next request: answer, then linger rather than
    // close, so that a body still arriving does not reset the reply away.
    respond(ctx, head, true, false, out, piecewise_);
    return Next::kLinger;
  }
  if (!body) {
    return after_reply(respond(ctx, head, false, false, out, piecewise_), false);
  }

  if (http11 && head.expect_continue) {
    // The client waits for a go-ahead that never comes before sending the
    // body; answer now and close, after draining what it sends anyway.
    respond(ctx, head, true, false, out, piecewise_);
    pending_ = std::make_unique<Pending>();
    pending_->body = BodyDiscard(head, kBodyDiscardLimit);
    phase_ = Phase::kDrain;
    return continue_body(ctx, input, pos, out);
  }

  const bool options_star = is_options_star(head);
  const bool stays_open =
      (http11 ? !head.connection_close : head.connection_keep_alive) && !head.length_and_chunked;
  if (!options_star && !stays_open) {
    respond(ctx, head, true, false, out, piecewise_);
    return close_after_body();
  }
  if (!options_star && head.body == BodyKind::kLength && head.content_length >= kBodyDiscardLimit) {
    respond(ctx, head, true, false, out, piecewise_);
    return Next::kLinger;
  }

  BodyDiscard discard(head, options_star ? kOptionsBodyLimit : kBodyDiscardLimit);
  std::size_t used = 0;
  const BodyDiscard::Status status = discard.feed(input.substr(pos), used);
  pos += used;
  switch (status) {
    case BodyDiscard::Status::kDone:
      return after_reply(respond(ctx, head, false, false, out, piecewise_), false);
    case BodyDiscard::Status::kOver:
      respond(ctx, head, true, true, out, piecewise_);
      return Next::kLinger;
    case BodyDiscard::Status::kBad:
      respond(ctx, head, true, false, out, piecewise_);
      return Next::kClose;
    case BodyDiscard::Status::kMore:
      break;
  }
  // The body is still arriving: keep the head until it is through.
  pending_ = std::make_unique<Pending>();
  pending_->share.resize(sizeof(Pending) + head_bytes.size());
  pending_->head_bytes.assign(head_bytes);
  pending_->options_star = options_star;
  pending_->body = discard;
  if (parse_request_head(pending_->head_bytes, pending_->head))
    return Next::kClose;  // cannot happen
  phase_ = Phase::kBody;
  return Next::kRead;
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
  switch (status) {
    case BodyDiscard::Status::kDone:
      return after_reply(respond(ctx, pending->head, false, false, out, piecewise_), false);
    case BodyDiscard::Status::kOver:
      respond(ctx, pending->head, true, true, out, piecewise_);
      return Next::kLinger;
    default:
      respond(ctx, pending->head, true, false, out, piecewise_);
      return Next::kClose;
  }
}

bool HttpSession::write_more(std::string& out, std::size_t max) {
  if (piecewise_ == nullptr) return false;
  if (piecewise_->write(out, max)) return true;
  piecewise_.reset();
  return false;
}

HttpSession::Next HttpSession::on_end(const Context& ctx, std::string& out) {
  if (phase_ == Phase::kBody) {
    // The body broke off: the request still gets its reply.
    std::unique_ptr<Pending> pending = std::move(pending_);
    phase_ = Phase::kHead;
    respond(ctx, pending->head, true, false, out, piecewise_);
  }
  pending_.reset();
  phase_ = Phase::kHead;
  return Next::kClose;
}

}  // namespace serving
