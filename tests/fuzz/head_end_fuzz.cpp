// The search for a head's end, resumed as the session resumes it when a head
// arrives in several reads, must reach what one search over all the bytes
// reaches: the same ends of the same heads, and the same refusal of a head
// past the limit.
//
// Input: a byte choosing the head limit (255: the server's own; otherwise
// that many bytes, so that refusals happen in small inputs), a byte k (mod
// 16) and then k bytes, the growth of the successive reads less one, taken
// in turn (no such bytes: one byte per read); the rest is the stream of
// heads, one after another as a client pipelines them.
//
// Each read is handled as HttpSession::on_input handles it: search the bytes
// from the current head's first byte on, passing back what earlier searches of
// that head left in the scanned count (kept as the session keeps it); a
// complete head within the limit is consumed and the next head starts with a
// count of 0; an incomplete head larger than the limit, or a head that ends
// past it, is refused and ends the connection. At every step the resumed
// search must find what a fresh search of the same bytes finds, and at the end
// the heads and the refusal must be those of the stream searched in one go.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "serving/http/http_session.h"
#include "serving/http/request_head.h"

namespace {

namespace http = serving::http;

[[noreturn]] void fail() { std::abort(); }

enum class Verdict : std::uint8_t { kIncomplete, kComplete, kTooLarge };

// The session's judgement of a search's result over the `size` bytes of a
// head read so far; HttpSession::on_input makes it with kHeadLimit.
Verdict judge(std::size_t end, std::size_t size, std::size_t limit) {
  if (end == 0 || end > limit) {
    return end == 0 && size <= limit ? Verdict::kIncomplete : Verdict::kTooLarge;
  }
  return Verdict::kComplete;
}

struct Outcome {
  std::vector<std::size_t> ends;  // in the stream, just past each head
  bool refused = false;
  bool operator==(const Outcome&) const = default;
};

// Each head searched once over everything that follows its start.
Outcome in_one_go(std::string_view stream, std::size_t limit) {
  Outcome outcome;
  std::size_t pos = 0;
  while (pos < stream.size()) {
    const std::string_view rest = stream.substr(pos);
    std::size_t scanned = 0;
    const std::size_t end = http::find_head_end(rest, scanned);
    const Verdict verdict = judge(end, rest.size(), limit);
    if (verdict != Verdict::kComplete) {
      outcome.refused = verdict == Verdict::kTooLarge;
      break;
    }
    pos += end;
    outcome.ends.push_back(pos);
  }
  return outcome;
}

// The stream read in pieces: unconsumed bytes are kept in front of the next
// piece, as the worker keeps them.
Outcome in_pieces(std::string_view stream, std::string_view growth, std::size_t limit) {
  Outcome outcome;
  std::string kept;
  std::size_t kept_at = 0;            // where kept starts in the stream
  std::uint32_t session_scanned = 0;  // the session's count for the head in kept
  std::size_t read = 0, at = 0;       // reads so far; bytes of the stream read
  while (at < stream.size()) {
    const std::size_t piece =
        growth.empty() ? 1 : 1 + static_cast<unsigned char>(growth[read % growth.size()]);
    ++read;
    kept.append(stream.substr(at, piece));
    at = std::min(at + piece, stream.size());

    std::size_t pos = 0;
    while (pos < kept.size()) {
      const std::string_view rest = std::string_view(kept).substr(pos);
      std::size_t scanned = session_scanned;
      const std::size_t end = http::find_head_end(rest, scanned);
      std::size_t fresh = 0;
      if (http::find_head_end(rest, fresh) != end) fail();
      const Verdict verdict = judge(end, rest.size(), limit);
      if (verdict == Verdict::kTooLarge) {
        outcome.refused = true;
        return outcome;
      }
      if (verdict == Verdict::kIncomplete) {
        if (scanned > rest.size()) fail();
        session_scanned = static_cast<std::uint32_t>(scanned);
        break;
      }
      session_scanned = 0;
      pos += end;
      outcome.ends.push_back(kept_at + pos);
    }
    kept.erase(0, pos);
    kept_at += pos;
  }
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t limit = data[0] == 255 ? http::kHeadLimit : data[0];
  const std::size_t k = std::min<std::size_t>(data[1] % 16, size - 2);
  const std::string_view growth(reinterpret_cast<const char*>(data + 2), k);
  const std::string_view stream(reinterpret_cast<const char*>(data + 2 + k), size - 2 - k);

  if (in_pieces(stream, growth, limit) != in_one_go(stream, limit)) fail();
  return 0;
}
