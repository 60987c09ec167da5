#pragma once
// An incremental, strict decoder of the chunked transfer coding of a request
// body (RFC 9112 section 7.1). The connection handling uses it to read past
// (discard) a chunked body, so it reports how many data bytes went by but
// hands none of them out.
//
// It is a small value (16 bytes) with no allocation, fed slices of any size,
// one byte at a time included; a default-constructed decoder starts at the
// first chunk-size line.
//
// Grammar accepted:
//   chunked-body   = *chunk last-chunk trailer-section CRLF
//   chunk          = chunk-size [ chunk-ext ] CRLF chunk-data CRLF
//   last-chunk     = 1*("0") [ chunk-ext ] CRLF
//   chunk-size     = 1*HEXDIG                    (a value over 2^64-1 is an error)
//   chunk-ext      = *( BWS ";" BWS chunk-ext-name [ BWS "=" BWS chunk-ext-val ] )
//   chunk-ext-name = token
//   chunk-ext-val  = token / quoted-string
//   trailer-section = *( field-line CRLF )       (field-line as in a request head)
// Line ends: every line of the body (chunk-size lines, the last-chunk line,
// trailer field lines, the final empty line, and the CRLF after chunk-data)
// must end in exactly CR LF; a bare LF anywhere is an error, unlike in a
// request head. A front end in the path that ends these lines only at CR LF
// would otherwise read a different body than this decoder, and what one of
// them takes for chunk data (or a trailer) the other would take for the next
// request. No sender is allowed to end them with a bare LF, so rejecting it
// costs no correct peer. Whitespace after the size or an extension is
// allowed only before a following ";" or "=" (BWS), never right before the
// line end.
//
// Limits on what is not data: a chunk-size line (extensions included, line
// end excluded) over 4096 bytes, or trailer field lines (line ends included,
// final empty line excluded) over 65536 bytes in total, are errors.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace serving::http {

class ChunkedDecoder {
 public:
  enum class Status : std::uint8_t {
    kNeedMore,  // all of the input was used; feed more
    kDone,      // the body ended; bytes after `consumed` belong to the next request
    kError,     // the body is malformed or over a limit; the connection cannot be reused
  };

  static constexpr std::uint32_t kMaxSizeLine = 4096;
  static constexpr std::uint32_t kMaxTrailers = 65536;

  // Consumes from input. Sets `consumed` to the input bytes used: all of them
  // on kNeedMore; up to and including the final line end on kDone; up to the
  // offending byte on kError. Adds the chunk-data bytes among them to
  // `data_bytes`. Once kDone or kError is returned, later calls return the
  // same status and consume nothing.
  Status feed(std::string_view input, std::size_t& consumed, std::uint64_t& data_bytes);

  bool done() const { return state_ == State::kDone; }

 private:
  enum class State : std::uint8_t {
    kSizeStart,      // the first hex digit of a chunk-size
    kSize,           // more hex digits, ";", BWS or the line end
    kSizeWs,         // BWS after the size: more of it or ";"
    kExtStart,       // after ";": BWS or the first byte of the name
    kExtName,        // in a name: more of it, BWS, "=", ";" or the line end
    kExtNameWs,      // BWS after a name: more of it, "=" or ";"
    kExtValueStart,  // after "=": BWS, a token byte or a quotation mark
    kExtToken,       // in a token value: more of it, BWS, ";" or the line end
    kExtQuoted,      // in a quoted-string value
    kExtQuotedPair,  // after a backslash in a quoted string
    kExtValueEnd,    // right after a quoted string: BWS, ";" or the line end
    kExtValueWs,     // BWS after a value: more of it or ";"
    kSizeLf,         // the LF after the CR of a chunk-size line
    kData,           // chunk-data; size_ bytes remain
    kDataCr,         // the CR after chunk-data
    kDataLf,         // the LF after chunk-data
    kTrailerStart,   // start of a trailer line: a field name, or the final line end
    kTrailerName,    // in a field name: more of it or ":"
    kTrailerValue,   // in a field value, up to the line end
    kTrailerLf,      // the LF after the CR of a field line
    kFinalLf,        // the LF after the CR of the final empty line
    kDone,
    kError,
  };

  std::uint64_t size_ = 0;  // the chunk size while reading it, then the data bytes left
  // Bytes of the current chunk-size line, or, after the last chunk, of all
  // trailer field lines so far (the two are never needed at once).
  std::uint32_t count_ = 0;
  State state_ = State::kSizeStart;
};

}  // namespace serving::http
