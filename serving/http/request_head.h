#pragma once
// The HTTP/1.x request head: finding where it ends in the bytes read so far,
// and parsing it (request line, target, header fields) into the facts the
// connection handling and the router need (RFC 9112 sections 2 to 6 for
// what the rules below leave open).
//
// Both functions are pure: no I/O, no allocation, no copy. Every view in a
// RequestHead points into the caller's buffer, which must outlive it.
//
// Line ends: CR LF, or a bare LF (RFC 9112 section 2.2 lets a recipient
// accept it). A CR that is not directly followed by LF is never a line end;
// inside a line it is a control byte and makes the head unparseable. The
// bare LF hides nothing from a front end: to make it read a different head,
// the front end would itself have to pass an LF on inside a field value.
// (The lines of a chunked body are stricter: serving/http/chunked_decoder.h.)

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace serving::http {

// Why a head cannot be served. Each value selects one fixed reply
// (serving/http/fixed_reply.h).
enum class HeadError : std::uint8_t {
  kBadRequest,  // any other fault
  kMissingHost,
  kMalformedHost,
  kInvalidHeaderName,
  kUnsupportedVersion,
  kUnsupportedTransferEncoding,
};

// The text that names the fault in its fixed reply; empty for kBadRequest,
// whose reply names none.
constexpr std::string_view head_error_text(HeadError error) {
  switch (error) {
    case HeadError::kBadRequest:
      return {};
    case HeadError::kMissingHost:
      return "missing required Host header";
    case HeadError::kMalformedHost:
      return "malformed Host header";
    case HeadError::kInvalidHeaderName:
      return "invalid header name";
    case HeadError::kUnsupportedVersion:
      return "unsupported protocol version";
    case HeadError::kUnsupportedTransferEncoding:
      return "Unsupported transfer encoding";
  }
  return {};
}

// How the request body is framed (RFC 9112 section 6.3).
enum class BodyKind : std::uint8_t {
  kNone,     // no body: neither a Content-Length nor (on >= 1.1) a chunked coding
  kLength,   // Content-Length bytes follow (content_length may be 0)
  kChunked,  // the chunked coding follows (serving/http/chunked_decoder.h)
};

struct RequestHead {
  std::string_view method, target;  // views into the input
  // Escaped path as received: the origin-form path; the absolute-form path
  // (may be empty); empty for the authority-form (CONNECT host:port) and for
  // an opaque absolute-form ("scheme:rest" without "//"); "*" for the
  // asterisk form. '#' has no special meaning and stays in the path.
  std::string_view path;
  // Raw query after the first '?' of the target, without the '?'; empty if
  // none (so "/x?" and "/x" both give an empty query).
  std::string_view query;
  int major = 1, minor = 1;
  // Tokens of the comma lists in all Connection headers, compared without
  // regard to case.
  bool connection_close = false;       // a "close" token
  bool connection_keep_alive = false;  // a "keep-alive" token
  // The first Expect header only (OWS-trimmed), as a comma list.
  bool expect_continue = false;  // it has the token "100-continue" (case-insensitive)
  bool expect_other = false;     // it is non-empty without that token
  BodyKind body = BodyKind::kNone;
  std::uint64_t content_length = 0;  // when body == kLength
  // Both framings given (>= 1.1): the body is framed by the coding and the
  // connection closes after the reply (request smuggling, RFC 9112 6.3).
  bool length_and_chunked = false;
  // An HTTP/1.0 request with a Transfer-Encoding header, which does not frame
  // its body here (Content-Length does, or nothing); a peer in the path may
  // have framed it by the coding all the same.
  bool transfer_encoding_10 = false;
  bool preface = false;  // "PRI * HTTP/2.0", the HTTP/2 connection preface
  // The value of the Host header (OWS-trimmed) when there is exactly one;
  // empty otherwise. Informational: nothing in this program routes by host.
  std::string_view host;

  // major.minor >= 1.1
  bool at_least_1_1() const { return major > 1 || (major == 1 && minor >= 1); }

  // The same head over a copy of the bytes it was parsed from: each view
  // into `parsed` points to the same place in `copy` (the same bytes
  // elsewhere), so that the head can outlive the buffer it was read into.
  RequestHead moved_to(std::string_view parsed, std::string_view copy) const;
};

// Finds the end of a head: the offset just past the empty line that ends it,
// or 0 when the head is not complete yet. Empty lines before the request
// line are skipped and counted in the head (RFC 9112 section 2.2).
//
// Resumable: *scanned tells how far earlier calls on the same growing input
// already looked; start it at 0 for every new head (input then starting at
// the head's first byte) and pass it back unchanged with the same bytes plus
// whatever arrived since. The total work over all calls is then linear in
// the input (plus a constant per call), even when bytes arrive one at a time.
// On success *scanned is set to the returned offset.
std::size_t find_head_end(std::string_view input, std::size_t& scanned);

// Parses a complete head in place: `head` is exactly the bytes up to
// find_head_end()'s result. Fills `out` (reset first) and returns nullopt,
// or returns the error that decides the fixed reply. When a head has several
// faults the first in this order wins: request line and version syntax,
// target, header line syntax, more than one Host, Transfer-Encoding (501),
// Content-Length, major version other than 1 unless the preface (505),
// missing Host, malformed Host, header name with a space.
// On error `out` holds whatever was parsed so far and must not be used.
std::optional<HeadError> parse_request_head(std::string_view head, RequestHead& out);

}  // namespace serving::http
