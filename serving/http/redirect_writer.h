#pragma once
// The router's own redirect reply for a long target, written piece by
// piece as the connection can send it.
//
// A redirect repeats its target twice, escaped (in Location and in the
// body's link), so its reply can be six times the size of the request that
// asked for it. Holding that whole for a client that reads slowly, or not
// at all, would let one request head cost several times the head limit.
// The writer keeps the target and the few fixed parts of the reply instead
// and expands the target as the pieces are asked for. The bytes are
// exactly those the reply stream frames for the same redirect: both take
// their framing from serving/http/reply_framing.h.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "serving/base/memory_budget.h"
#include "serving/http/reply_stream.h"

namespace serving {

class RedirectWriter {
 public:
  // `method` of the request; `location` the redirect target as the router
  // gives it (not yet escaped); `date` the Date text of the reply. What the
  // writer keeps is counted in the client memory budget; throws
  // std::bad_alloc when the budget refuses it.
  RedirectWriter(const FramingRequest& framing, std::string_view method, std::string_view date,
                 std::string location, int code);

  // Appends the next piece of the reply, about `max` bytes (at least 1; a
  // target byte expands whole, so a piece may run four bytes over). Returns
  // false, and appends nothing, once the whole reply is written.
  bool write(std::string& out, std::size_t max);

  // Whether the connection must close once the reply is sent.
  bool close_after() const { return close_after_; }

 private:
  // The reply in order: fixed text, the target as Location, fixed text,
  // the target as the body's link, fixed text.
  enum class Part : std::uint8_t { kBeforeLocation, kLocation, kAfterLocation, kHref, kEnd, kDone };

  BudgetShare share_;
  std::string location_;
  // Where the query's "?" is (npos without one): path and query bytes
  // escape differently, so each slice is told which it starts in.
  std::size_t path_end_;
  std::string before_location_;
  std::string after_location_;
  std::string end_;
  bool has_body_ = false;
  bool close_after_ = false;
  Part part_ = Part::kBeforeLocation;
  std::size_t at_ = 0;  // within the current part (for the target: its bytes)
};

}  // namespace serving
