/*
 * Charges a reply's leftover pieces to the memory budget, then appends them in order, resuming
 * mid-piece between calls.
 */
#include "serving/http/reply_rest.h"

#include <algorithm>
#include <utility>

namespace serving::http {

ReplyRest::ReplyRest(std::vector<Piece> pieces) : pieces_(std::move(pieces)) {
  // Capacity, not size, because spare room is allocated too.
  std::size_t held = sizeof(ReplyRest) + pieces_.capacity() * sizeof(Piece);
  for (const Piece& piece : pieces_) held += piece.bytes.capacity();
  share_.resize(held);
}

bool ReplyRest::write(std::string& out, std::size_t max) {
  const std::size_t start = out.size();
  while (next_ < pieces_.size() && out.size() - start < max) {
    const std::size_t room = max - (out.size() - start);
    Piece& piece = pieces_[next_];
    if (piece.source != nullptr) {
      // A source stays current across calls until its write returns false.
      if (!piece.source->write(out, room)) ++next_;
      continue;
    }
    // With 10 bytes held, at_ 4 and room 3, three are copied and at_ becomes 7.
    const std::size_t n = std::min(piece.bytes.size() - at_, room);
    out.append(piece.bytes, at_, n);
    at_ += n;
    if (at_ == piece.bytes.size()) {
      ++next_;
      at_ = 0;
    }
  }
  return out.size() > start;
}

}  // namespace serving::http
