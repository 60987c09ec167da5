#pragma once
// The rest of a reply that was not written whole when its handler returned,
// because part of it comes from a body source (serving/http/body_source.h):
// a header value written later and what follows it of the head, and a body
// written later with its framing. The reply stream makes it
// (serving/http/reply_stream.h); the connection writes it, a piece at a
// time, before anything else it owes the client: the next pipelined reply,
// or the close.
//
// What it holds besides its sources (the end of the head, at most a few
// hundred bytes, unless the body written before a later header value was
// larger) is counted in the client memory budget.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "serving/http/body_source.h"
#include "serving/memory/budget.h"

namespace serving::http {

class ReplyRest {
 public:
  // In order: `value`'s bytes (or none when null), `text`, `body`'s bytes
  // (or none when null), `end` (a literal). Throws std::bad_alloc when the
  // budget refuses what it holds.
  ReplyRest(std::unique_ptr<BodySource> value, std::string text, std::unique_ptr<BodySource> body,
            std::string_view end);
  ReplyRest(const ReplyRest&) = delete;
  ReplyRest& operator=(const ReplyRest&) = delete;

  // Appends the next piece, about `max` bytes (at least one; it may run over
  // as a source's piece does). Returns false, appending nothing, once the
  // whole reply is written.
  bool write(std::string& out, std::size_t max);

 private:
  enum class Part : std::uint8_t { kValue, kText, kBody, kEnd, kDone };

  memory::BudgetShare share_;
  std::unique_ptr<BodySource> value_;
  std::string text_;
  std::unique_ptr<BodySource> body_;
  std::string_view end_;
  Part part_;
  std::size_t at_ = 0;  // within text_ or end_
};

}  // namespace serving::http
