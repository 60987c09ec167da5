/*
 * Checks and skips a chunked body with a state machine that counts data bytes but does not store
 * them. Chunk data is passed over in blocks, while framing goes through the switch one byte at a
 * time. State, remaining chunk size and line count live in the object, so input may be split at
 * any byte between calls. A size of zero leads to the trailers, and the empty line after them ends
 * the body.
 */
#include "serving/http/chunked_decoder.h"

#include <limits>

#include "serving/base/ascii.h"
#include "serving/http/http_chars.h"

namespace serving::http {
namespace {

bool is_ws(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// consumed is set on every return, but data_bytes is only added to, so the caller must initialise
// it. Fed whole, "3\\r\\nabc\\r\\n0\\r\\n\\r\\n" adds 3 to data_bytes and sets consumed to 13.
ChunkedDecoder::Status ChunkedDecoder::feed(std::string_view input, std::size_t& consumed,
                                            std::uint64_t& data_bytes) {
  std::size_t i = 0;
  const std::size_t n = input.size();
  auto fail = [&]() {
    state_ = State::kError;
    // The offending byte is not included, since i moves on only after a byte is accepted.
    consumed = i;
    return Status::kError;
  };

  while (i < n) {
    if (state_ == State::kData) {  // the bulk of the work: skip data at once
      const std::uint64_t left = n - i;
      const std::uint64_t take = size_ < left ? size_ : left;
      i += static_cast<std::size_t>(take);
      size_ -= take;
      data_bytes += take;
      if (size_ == 0) state_ = State::kDataCr;
      continue;
    }
    if (state_ == State::kDone || state_ == State::kError) break;

    const char c = input[i];
    // The chunk-size line, its extensions included, is bounded (its line
    // end is not counted).
    if (state_ <= State::kExtValueWs && c != '\r' && ++count_ > kMaxSizeLine) {
      return fail();
    }
    // So are the trailer field lines, together, line ends included (the
    // final empty line is not counted).
    if (((state_ >= State::kTrailerName && state_ <= State::kTrailerLf) ||
         (state_ == State::kTrailerStart && c != '\r')) &&
        ++count_ > kMaxTrailers) {
      return fail();
    }

    switch (state_) {
      case State::kSizeStart: {
        const int d = base::hex_value(c);
        // At least one digit is required, so an empty size line is an error.
        if (d < 0) return fail();
        size_ = static_cast<std::uint64_t>(d);
        state_ = State::kSize;
        break;
      }
      case State::kSize: {
        const int d = base::hex_value(c);
        if (d >= 0) {
          // Above this bound the shift would push out high bits and a huge size would wrap to a
          // small one. Sixteen "f" digits still fit; a seventeenth fails.
          if (size_ > (std::numeric_limits<std::uint64_t>::max() >> 4)) return fail();
          // "1a" gives 1, then 1 * 16 + 10 = 26.
          size_ = (size_ << 4) | static_cast<std::uint64_t>(d);
        } else if (c == ';') {
          state_ = State::kExtStart;
        } else if (is_ws(c)) {
          state_ = State::kSizeWs;
        } else if (c == '\r') {
          state_ = State::kSizeLf;
        } else {
          return fail();
        }
        break;
      }
      // A blank here must lead to another extension, not to the line end: "5 ;a" is accepted, but
      // "5 " followed by CR fails.
      case State::kSizeWs:
      case State::kExtValueWs:
        if (c == ';') {
          state_ = State::kExtStart;
        } else if (!is_ws(c)) {
          return fail();
        }
        break;
      // A name must follow the semicolon, so "5;" followed by CR fails.
      case State::kExtStart:
        if (in_class(c, kTchar)) {
          state_ = State::kExtName;
        } else if (!is_ws(c)) {
          return fail();
        }
        break;
      case State::kExtName:
        if (in_class(c, kTchar)) break;
        if (c == '=') {
          state_ = State::kExtValueStart;
        } else if (c == ';') {
          state_ = State::kExtStart;
        } else if (is_ws(c)) {
          state_ = State::kExtNameWs;
        } else if (c == '\r') {
          state_ = State::kSizeLf;
        } else {
          return fail();
        }
        break;
      case State::kExtNameWs:
        if (c == '=') {
          state_ = State::kExtValueStart;
        } else if (c == ';') {
          state_ = State::kExtStart;
        } else if (!is_ws(c)) {
          return fail();
        }
        break;
      case State::kExtValueStart:
        if (in_class(c, kTchar)) {
          state_ = State::kExtToken;
        } else if (c == '"') {
          state_ = State::kExtQuoted;
        } else if (!is_ws(c)) {
          return fail();
        }
        break;
      case State::kExtToken:
        if (in_class(c, kTchar)) break;
        if (c == ';') {
          state_ = State::kExtStart;
        } else if (is_ws(c)) {
          state_ = State::kExtValueWs;
        } else if (c == '\r') {
          state_ = State::kSizeLf;
        } else {
          return fail();
        }
        break;
      case State::kExtQuoted:
        if (c == '"') {
          state_ = State::kExtValueEnd;
        } else if (c == '\\') {
          state_ = State::kExtQuotedPair;
        } else if (!in_class(c, kQdtext)) {
          return fail();
        }
        break;
      // Taking the escaped byte in its own state keeps an escaped quote from ending the string.
      case State::kExtQuotedPair:  // quoted-pair = "\" ( HTAB / SP / VCHAR / obs-text )
        if (!in_class(c, kFieldByte)) return fail();
        state_ = State::kExtQuoted;
        break;
      case State::kExtValueEnd:
        if (c == ';') {
          state_ = State::kExtStart;
        } else if (is_ws(c)) {
          state_ = State::kExtValueWs;
        } else if (c == '\r') {
          state_ = State::kSizeLf;
        } else {
          return fail();
        }
        break;
      case State::kSizeLf:
        if (c != '\n') return fail();
        // Gives the next size line, or the trailers as a whole, a fresh count. kTrailerLf does no
        // such reset, which is why the trailer limit covers all trailer lines together.
        count_ = 0;
        // Sending zero to the trailers also means kData is entered only with bytes left to skip.
        state_ = size_ == 0 ? State::kTrailerStart : State::kData;
        break;
      // Exactly CR LF must follow the data, so a chunk longer than its stated size is caught here
      // unless its extra bytes happen to be CR LF.
      case State::kDataCr:
        if (c != '\r') return fail();
        state_ = State::kDataLf;
        break;
      case State::kDataLf:
        if (c != '\n') return fail();
        state_ = State::kSizeStart;
        break;
      case State::kTrailerStart:
        if (c == '\r') {
          state_ = State::kFinalLf;
        } else if (in_class(c, kTchar)) {
          state_ = State::kTrailerName;
        } else {
          return fail();  // obsolete folding, whitespace before a name, or a bad name byte
        }
        break;
      case State::kTrailerName:
        if (c == ':') {
          state_ = State::kTrailerValue;
        } else if (!in_class(c, kTchar)) {
          return fail();
        }
        break;
      case State::kTrailerValue:
        if (c == '\r') {
          state_ = State::kTrailerLf;
        } else if (!in_class(c, kFieldByte)) {
          return fail();
        }
        break;
      case State::kTrailerLf:
        if (c != '\n') return fail();
        state_ = State::kTrailerStart;
        break;
      case State::kFinalLf:
        if (c != '\n') return fail();
        state_ = State::kDone;
        break;
      case State::kData:
      case State::kDone:
      case State::kError:
        break;  // handled before the switch
    }
    ++i;
    // Returning right at the final LF leaves whatever follows, such as the next request,
    // unconsumed in input.
    if (state_ == State::kDone) {
      consumed = i;
      return Status::kDone;
    }
  }

  // Reached when feed is called again after the end; nothing more is taken, however often it is
  // called.
  if (state_ == State::kDone) {
    consumed = 0;
    return Status::kDone;
  }
  // An error is lasting as well: later calls report it again without looking at their input.
  if (state_ == State::kError) {
    consumed = 0;
    return Status::kError;
  }
  consumed = n;
  return Status::kNeedMore;
}

}  // namespace serving::http
