#pragma once
// The rest of a reply that was not written whole when its handler returned,
// because part of it comes from a body source (serving/http/body_source.h):
// a list of pieces, each bytes held or a body source, written in order. The
// reply stream makes it (serving/http/reply_stream.h), starting a new piece
// where a source's bytes go; the connection writes it, a piece at a time,
// before anything else it owes the client: the next pipelined reply, or the
// close.
//
// What it holds besides its sources (the end of the head, at most a few
// hundred bytes, unless the body written before a later header value was
// larger, and the framing around a body) is counted in the client memory
// budget.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "serving/http/body_source.h"
#include "serving/memory/budget.h"

namespace serving::http {

class ReplyRest {
 public:
  struct Piece {
    std::string bytes;                   // when source is null
    std::unique_ptr<BodySource> source;  // or the bytes of this source
  };

  // Throws std::bad_alloc when the budget refuses what it holds.
  explicit ReplyRest(std::vector<Piece> pieces);
  ReplyRest(const ReplyRest&) = delete;
  ReplyRest& operator=(const ReplyRest&) = delete;

  // Appends the next piece, about `max` bytes (at least one; it may run over
  // as a source's piece does). Returns false, appending nothing, once the
  // whole reply is written.
  bool write(std::string& out, std::size_t max);

 private:
  memory::BudgetShare share_;
  std::vector<Piece> pieces_;
  std::size_t next_ = 0;  // the piece being written
  std::size_t at_ = 0;    // within its bytes
};

}  // namespace serving::http
