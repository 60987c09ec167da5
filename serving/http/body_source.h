#pragma once
// Bytes of a reply made as the connection takes them, for a part of a reply
// much larger than what it is made from: held whole for a client that reads
// slowly, or not at all, it would cost the server that size for as long as
// the client likes. A source keeps what it is made from and writes its bytes
// a piece at a time instead (serving/http/reply_stream.h: write_later,
// set_header_later).
//
// What a source keeps is its own to count in the client memory budget
// (serving/memory/budget.h: BudgetShare).

#include <cstddef>
#include <string>

namespace serving::http {

class BodySource {
 public:
  virtual ~BodySource() = default;

  // How many bytes it writes in all; fixed before the first write, since a
  // body's framing is decided from it before any of the body is sent.
  virtual std::size_t size() const = 0;

  // Appends the next bytes: about `max` of them (at least one; a piece may
  // run a few bytes over, by less than what one input byte expands to).
  // Returns false, appending nothing, once all are written.
  virtual bool write(std::string& out, std::size_t max) = 0;
};

}  // namespace serving::http
