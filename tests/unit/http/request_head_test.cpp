// Test that the header is self-contained.
#include "serving/http/request_head.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tests/unit/http/guarded_bytes.h"

namespace serving::http {
namespace {

using namespace std::string_view_literals;
using serving::testing::GuardedBytes;

// Turns a result into text so that a failed comparison names the error instead of printing a
// number. Success, which is an empty optional, becomes "ok".
std::string name_of(std::optional<HeadError> e) {
  if (!e) return "ok";
  // There is no default branch, so a compiler that checks switches over enums can point out a
  // HeadError value added later. The "?" below is reached only by a value outside the listed ones.
  switch (*e) {
    case HeadError::kBadRequest:
      return "kBadRequest";
    case HeadError::kMissingHost:
      return "kMissingHost";
    case HeadError::kMalformedHost:
      return "kMalformedHost";
    case HeadError::kInvalidHeaderName:
      return "kInvalidHeaderName";
    case HeadError::kUnsupportedVersion:
      return "kUnsupportedVersion";
    case HeadError::kUnsupportedTransferEncoding:
      return "kUnsupportedTransferEncoding";
  }
  return "?";
}

// Parses bytes placed against a guard page (an over-read crashes).
std::optional<HeadError> parse(std::string_view head, RequestHead& out) {
  GuardedBytes bytes(head);
  auto result = parse_request_head(bytes.view(), out);
  // Views must point into the input; re-point them into `head` so they
  // outlive the guarded copy.
  out = out.moved_to(bytes.view(), head);
  // The move above runs whatever the result was, so after an error too the caller is not left with
  // views into the guarded copy, which is destroyed on return.
  return result;
}

// For tests that look only at the error; the parsed fields are thrown away.
std::optional<HeadError> parse(std::string_view head) {
  RequestHead out;
  return parse(head, out);
}

// ---------------------------------------------------------------------------
// The table: heads and the error (or success) each gives.

struct ErrorCase {
  const char* name;
  // Built from a plain literal, a view ends at the first NUL byte. Heads that contain a NUL
  // therefore need the sv suffix, which keeps the full length of the literal; without it the row
  // would test a head cut short.
  std::string_view head;
  // Empty means that the head must parse.
  std::optional<HeadError> want;
};

constexpr std::optional<HeadError> kOk = std::nullopt;
// The general answer to broken syntax. It also covers a repeated Host, even when both values are
// equal, and lengths that are malformed, too large or contradict each other.
constexpr auto kBad = HeadError::kBadRequest;
// Wanted when a served version above 1.0 comes without Host. HTTP/1.0 and CONNECT may leave it
// out, and a Host line with an empty value counts as present.
constexpr auto kNoHost = HeadError::kMissingHost;
// For a single Host line holding a byte that a host may not have, such as a slash, a space or "@".
// It applies to HTTP/1.0 and CONNECT as well, where the header is optional but must be well formed
// if given.
constexpr auto kBadHost = HeadError::kMalformedHost;
// Reserved for a space inside or at the end of a header name, as in "X Y" or "X ". Other bad bytes
// in a name, such as a tab, a parenthesis or a high byte, give kBad.
constexpr auto kBadName = HeadError::kInvalidHeaderName;
// For a version that is well formed but whose major number is not 1. The exact preface line "PRI *
// HTTP/2.0" is the exception and parses. Any of the minor versions tried with major 1 is served,
// up to 1.9, while "HTTP/10.1" and "HTTP/1.x" are syntax errors.
constexpr auto k505 = HeadError::kUnsupportedVersion;
// Wanted unless the header appears once and its value is just "chunked", in any case. An empty
// value, a list, a trailing comma or a second line all give this error. On HTTP/1.0 the header has
// no say and any value passes.
constexpr auto k501 = HeadError::kUnsupportedTransferEncoding;

// Neighbouring rows often differ in one detail, which marks where a rule begins. A length of
// 18446744073709551615 is the largest 64-bit value and passes, one more is refused, yet a long run
// of zeros before a 5 passes, so the value decides and not the digit count. "example.com:443" is
// an authority only for CONNECT. For other methods such text reads as a scheme and an opaque part,
// so lower-case "connect" gets as far as the Host check and fails there.
const ErrorCase kErrorCases[] = {
    // Request line.
    {"simple 1.1", "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n", kOk},
    {"simple 1.0 no host", "GET /hello HTTP/1.0\r\n\r\n", kOk},
    {"bare LF line ends", "GET / HTTP/1.1\nHost: x\n\n", kOk},
    {"mixed line ends", "GET / HTTP/1.1\r\nHost: x\n\r\n", kOk},
    {"leading empty lines", "\r\n\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", kOk},
    {"any token method", "M-1!#$%&'*+.^_`|~ / HTTP/1.1\r\nHost: x\r\n\r\n", kOk},
    {"lower-case method", "get / HTTP/1.1\r\nHost: x\r\n\r\n", kOk},
    {"minor 9", "GET / HTTP/1.9\r\nHost: x\r\n\r\n", kOk},
    {"no headers at all 1.0", "GET / HTTP/1.0\n\n", kOk},
    {"empty method", " / HTTP/1.1\r\nHost: x\r\n\r\n", kBad},
    {"method with (", "GE(T / HTTP/1.1\r\nHost: x\r\n\r\n", kBad},
    {"method with high byte", "G\xC3\xA9T / HTTP/1.1\r\nHost: x\r\n\r\n", kBad},
    {"two spaces before target", "GET  / HTTP/1.1\r\nHost: x\r\n\r\n", kBad},
    {"two spaces before version", "GET /  HTTP/1.1\r\nHost: x\r\n\r\n", kBad},
    {"trailing space", "GET / HTTP/1.1 \r\nHost: x\r\n\r\n", kBad},
    {"tab separator", "GET\t/ HTTP/1.1\r\nHost: x\r\n\r\n", kBad},
    {"no version", "GET /\r\nHost: x\r\n\r\n", kBad},
    {"HTTP/0.9 style", "GET /\r\n\r\n", kBad},
    {"lower-case http", "GET / http/1.1\r\nHost: x\r\n\r\n", kBad},
    {"two-digit major", "GET / HTTP/10.1\r\nHost: x\r\n\r\n", kBad},
    {"version without minor", "GET / HTTP/1\r\nHost: x\r\n\r\n", kBad},
    {"version with letters", "GET / HTTP/1.x\r\nHost: x\r\n\r\n", kBad},
    {"bare CR ending request line", "GET / HTTP/1.1\r\r\nHost: x\r\n\r\n", kBad},
    {"bare CR inside request line", "GET /\ra HTTP/1.1\r\nHost: x\r\n\r\n", kBad},
    {"only empty lines", "\r\n\r\n", kBad},
    {"no final empty line", "GET / HTTP/1.1\r\nHost: x\r\n", kBad},
    {"bytes after the head", "GET / HTTP/1.0\r\n\r\nX", kBad},
    // Versions.
    {"HTTP/2.0 not preface", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", k505},
    {"HTTP/0.9 version", "GET / HTTP/0.9\r\n\r\n", k505},
    {"HTTP/3.0 without host", "GET / HTTP/3.0\r\n\r\n", k505},
    {"HTTP/1.2 served", "GET / HTTP/1.2\r\nHost: x\r\n\r\n", kOk},
    {"HTTP/1.2 needs host", "GET / HTTP/1.2\r\n\r\n", kNoHost},
    {"preface", "PRI * HTTP/2.0\r\n\r\n", kOk},
    {"preface-like with other target", "PRI / HTTP/2.0\r\n\r\n", k505},
    {"preface-like with other method", "GET * HTTP/2.0\r\n\r\n", k505},
    {"PRI * as 1.1 needs host", "PRI * HTTP/1.1\r\n\r\n", kNoHost},
    // Targets.
    {"asterisk", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", kOk},
    {"asterisk any method", "GET * HTTP/1.1\r\nHost: x\r\n\r\n", kOk},
    {"asterisk with query", "OPTIONS *?a HTTP/1.1\r\nHost: x\r\n\r\n", kBad},
    {"asterisk prefix", "OPTIONS *x HTTP/1.1\r\nHost: x\r\n\r\n", kBad},
    {"percent escapes", "GET /a%2Fb%e9 HTTP/1.1\r\nHost: x\r\n\r\n", kOk},
    {"bad escape letter", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", kBad},
    {"bad escape one digit", "GET /a%4 HTTP/1.1\r\nHost: x\r\n\r\n", kBad},
    {"bad escape at end", "GET /a% HTTP/1.1\r\nHost: x\r\n\r\n", kBad},
    {"bad escape before query", "GET /a%4?x HTTP/1.1\r\nHost: x\r\n\r\n", kBad},
    {"query is not checked", "GET /a?%zz%%\xFF HTTP/1.1\r\nHost: x\r\n\r\n", kOk},
    {"high bytes in path", "GET /\xC3\xA9\x80\xFF HTTP/1.1\r\nHost: x\r\n\r\n", kOk},
    {"DEL in path", "GET /a\x7F HTTP/1.1\r\nHost: x\r\n\r\n", kBad},
    {"DEL in query", "GET /a?\x7F HTTP/1.1\r\nHost: x\r\n\r\n", kBad},
    {"NUL in path", "GET /a\0b HTTP/1.1\r\nHost: x\r\n\r\n"sv, kBad},
    {"control in query", "GET /a?\x01 HTTP/1.1\r\nHost: x\r\n\r\n", kBad},
    {"tab in target", "GET /a\tb HTTP/1.1\r\nHost: x\r\n\r\n", kBad},
    {"fragment stays", "GET /a#b HTTP/1.1\r\nHost: x\r\n\r\n", kOk},
    {"odd ASCII allowed", "GET /\"<>{}|\\^` HTTP/1.1\r\nHost: x\r\n\r\n", kOk},
    {"relative path", "GET hello HTTP/1.1\r\nHost: x\r\n\r\n", kBad},
    {"absolute http", "GET http://example.com/hello?x HTTP/1.1\r\nHost: x\r\n\r\n", kOk},
    {"absolute with port", "GET http://example.com:8080/ HTTP/1.1\r\nHost: x\r\n\r\n", kOk},
    {"absolute empty port", "GET http://example.com:/ HTTP/1.1\r\nHost: x\r\n\r\n", kOk},
    {"absolute IPv4", "GET http://127.0.0.1:80/a HTTP/1.1\r\nHost: x\r\n\r\n", kOk},
    {"absolute IPv6", "GET http://[::1]:80/a HTTP/1.1\r\nHost: x\r\n\r\n", kOk},
    {"absolute IPv6 zone", "GET http://[fe80::1%25eth0]/ HTTP/1.1\r\nHost: x\r\n\r\n", kOk},
    {"absolute IPvFuture", "GET http://[v1.x:y]/ HTTP/1.1\r\nHost: x\r\n\r\n", kOk},
    {"absolute no path", "GET http://example.com HTTP/1.1\r\nHost: x\r\n\r\n", kOk},
    {"absolute query after host", "GET http://example.com?q HTTP/1.1\r\nHost: x\r\n\r\n", kOk},
    {"absolute other scheme", "GET h2c+x.y-z://host/ HTTP/1.1\r\nHost: x\r\n\r\n", kOk},
    {"absolute escaped host", "GET http://ex%41mple/ HTTP/1.1\r\nHost: x\r\n\r\n", kOk},
    {"absolute bad host escape", "GET http://ex%4/ HTTP/1.1\r\nHost: x\r\n\r\n", kBad},
    {"absolute userinfo", "GET http://user@host/ HTTP/1.1\r\nHost: x\r\n\r\n", kBad},
    {"absolute empty host", "GET http:///a HTTP/1.1\r\nHost: x\r\n\r\n", kBad},
    {"absolute bad port", "GET http://host:8a/ HTTP/1.1\r\nHost: x\r\n\r\n", kBad},
    {"absolute two colons", "GET http://host:1:2/ HTTP/1.1\r\nHost: x\r\n\r\n", kBad},
    {"absolute unclosed bracket", "GET http://[::1/ HTTP/1.1\r\nHost: x\r\n\r\n", kBad},
    {"absolute bracket not IPv6", "GET http://[host]/ HTTP/1.1\r\nHost: x\r\n\r\n", kBad},
    {"absolute junk after bracket", "GET http://[::1]x/ HTTP/1.1\r\nHost: x\r\n\r\n", kBad},
    {"absolute bad path escape", "GET http://host/%g0 HTTP/1.1\r\nHost: x\r\n\r\n", kBad},
    {"absolute hash in authority", "GET http://host#x/ HTTP/1.1\r\nHost: x\r\n\r\n", kBad},
    {"scheme starting with digit", "GET 1http://host/ HTTP/1.1\r\nHost: x\r\n\r\n", kBad},
    {"scheme with bad byte", "GET ht_tp://host/ HTTP/1.1\r\nHost: x\r\n\r\n", kBad},
    {"empty scheme", "GET ://host/ HTTP/1.1\r\nHost: x\r\n\r\n", kBad},
    {"opaque form", "GET mailto:someone HTTP/1.1\r\nHost: x\r\n\r\n", kOk},
    {"host:port as opaque for GET", "GET example.com:80 HTTP/1.1\r\nHost: x\r\n\r\n", kOk},
    {"CONNECT authority", "CONNECT example.com:443 HTTP/1.1\r\n\r\n", kOk},
    {"CONNECT IPv6 authority", "CONNECT [::1]:443 HTTP/1.1\r\n\r\n", kOk},
    {"CONNECT origin-form", "CONNECT /hello HTTP/1.1\r\n\r\n", kOk},
    {"CONNECT asterisk", "CONNECT * HTTP/1.1\r\n\r\n", kOk},
    {"CONNECT without port", "CONNECT example.com HTTP/1.1\r\n\r\n", kBad},
    {"CONNECT absolute-form", "CONNECT http://example.com/ HTTP/1.1\r\n\r\n", kBad},
    {"CONNECT with query", "CONNECT example.com:443?x HTTP/1.1\r\n\r\n", kBad},
    {"CONNECT empty host", "CONNECT :443 HTTP/1.1\r\n\r\n", kBad},
    {"connect is case-sensitive", "connect example.com:443 HTTP/1.1\r\n\r\n", kNoHost},
    // Header lines.
    {"OWS around value", "GET / HTTP/1.1\r\nHost: \t x \t\r\n\r\n", kOk},
    {"no OWS", "GET / HTTP/1.1\r\nHost:x\r\n\r\n", kOk},
    {"empty value", "GET / HTTP/1.1\r\nHost: x\r\nX-Empty:\r\n\r\n", kOk},
    {"obs-text value", "GET / HTTP/1.1\r\nHost: x\r\nX: \x80\xFF\r\n\r\n", kOk},
    {"colon in value", "GET / HTTP/1.1\r\nHost: x\r\nX: a:b\r\n\r\n", kOk},
    {"name with odd tchars", "GET / HTTP/1.1\r\nHost: x\r\nX-!#$%&'*+.^_`|~: v\r\n\r\n", kOk},
    {"empty name", "GET / HTTP/1.1\r\nHost: x\r\n: v\r\n\r\n", kBad},
    {"no colon", "GET / HTTP/1.1\r\nHost: x\r\nNoColon\r\n\r\n", kBad},
    {"folded line", "GET / HTTP/1.1\r\nHost: x\r\nX: a\r\n b\r\n\r\n", kBad},
    {"tab-folded line", "GET / HTTP/1.1\r\nHost: x\r\nX: a\r\n\tb\r\n\r\n", kBad},
    {"space before first header", "GET / HTTP/1.1\r\n Host: x\r\n\r\n", kBad},
    {"name with tab", "GET / HTTP/1.1\r\nHost: x\r\nX\tY: v\r\n\r\n", kBad},
    {"name with (", "GET / HTTP/1.1\r\nHost: x\r\nX(Y: v\r\n\r\n", kBad},
    {"name with high byte", "GET / HTTP/1.1\r\nHost: x\r\nX\xC3\xA9: v\r\n\r\n", kBad},
    {"name with space", "GET / HTTP/1.1\r\nHost: x\r\nX Y: v\r\n\r\n", kBadName},
    {"space before colon", "GET / HTTP/1.1\r\nHost: x\r\nX : v\r\n\r\n", kBadName},
    {"NUL in value", "GET / HTTP/1.1\r\nHost: x\r\nX: a\0b\r\n\r\n"sv, kBad},
    {"DEL in value", "GET / HTTP/1.1\r\nHost: x\r\nX: a\x7F\r\n\r\n", kBad},
    {"bare CR in value", "GET / HTTP/1.1\r\nHost: x\r\nX: a\rb\r\n\r\n", kBad},
    {"bare CR before CRLF", "GET / HTTP/1.1\r\nHost: x\r\nX: a\r\r\n\r\n", kBad},
    {"CR CR LF line", "GET / HTTP/1.1\r\nHost: x\r\n\r\r\n\r\n", kBad},
    {"vertical tab in value", "GET / HTTP/1.1\r\nHost: x\r\nX: a\vb\r\n\r\n", kBad},
    // Host.
    {"missing host 1.1", "GET / HTTP/1.1\r\n\r\n", kNoHost},
    {"host name case", "GET / HTTP/1.1\r\nhOsT: x\r\n\r\n", kOk},
    {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", kBad},
    {"two hosts 1.0", "GET / HTTP/1.0\r\nHost: a\r\nhost: b\r\n\r\n", kBad},
    {"two hosts CONNECT", "CONNECT a:1 HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", kBad},
    {"empty host valid", "GET / HTTP/1.1\r\nHost:\r\n\r\n", kOk},
    {"host all allowed bytes", "GET / HTTP/1.1\r\nHost: aZ09!$%&'()*+,-.:;=[]_~\r\n\r\n", kOk},
    {"host with slash", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", kBadHost},
    {"host with space inside", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", kBadHost},
    {"host with @", "GET / HTTP/1.1\r\nHost: u@a\r\n\r\n", kBadHost},
    {"host with high byte", "GET / HTTP/1.1\r\nHost: \xC3\xA9\r\n\r\n", kBadHost},
    {"malformed host 1.0", "GET / HTTP/1.0\r\nHost: a\"b\r\n\r\n", kBadHost},
    {"malformed host CONNECT", "CONNECT a:1 HTTP/1.1\r\nHost: {}\r\n\r\n", kBadHost},
    {"host with space in name is no host", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", kNoHost},
    // Transfer-Encoding.
    {"chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", kOk},
    {"chunked any case", "POST / HTTP/1.1\r\nHost: x\r\ntransfer-encoding:  ChUnKeD \r\n\r\n", kOk},
    {"gzip, chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
     k501},
    {"identity", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n", k501},
    {"empty TE", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:\r\n\r\n", k501},
    {"chunked twice in one",
     "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", k501},
    {"two TE headers",
     "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
     "chunked\r\n\r\n",
     k501},
    {"chunked with trailing comma",
     "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked,\r\n\r\n", k501},
    {"TE ignored on 1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: gzip\r\n\r\n", kOk},
    {"TE on 2.0 is 501 first", "POST / HTTP/2.0\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
     k501},
    // Content-Length.
    {"length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n", kOk},
    {"length zero", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", kOk},
    {"length max", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 18446744073709551615\r\n\r\n",
     kOk},
    {"length overflow",
     "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 18446744073709551616\r\n\r\n", kBad},
    {"length way over",
     "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999999\r\n\r\n", kBad},
    {"length leading zeros",
     "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0000000000000000000000005\r\n\r\n", kOk},
    {"length plus sign", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: +5\r\n\r\n", kBad},
    {"length minus sign", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n", kBad},
    {"length hex", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0x5\r\n\r\n", kBad},
    {"length empty", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length:\r\n\r\n", kBad},
    {"length inner space", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1 2\r\n\r\n", kBad},
    {"length equal list", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5, 5 ,5\r\n\r\n", kOk},
    {"length differing list", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5, 6\r\n\r\n", kBad},
    {"length empty element", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5,,5\r\n\r\n", kBad},
    {"length trailing comma", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5,\r\n\r\n", kBad},
    {"length repeated equal",
     "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\ncontent-length: 5\r\n\r\n", kOk},
    {"length repeated differing",
     "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", kBad},
    {"length repeated one bad",
     "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: x\r\n\r\n", kBad},
    {"length and chunked",
     "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", kOk},
    {"bad length and chunked",
     "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: x\r\nTransfer-Encoding: chunked\r\n\r\n", kBad},
    {"length on 1.0", "POST / HTTP/1.0\r\nContent-Length: 7\r\n\r\n", kOk},
    {"bad length on 1.0", "POST / HTTP/1.0\r\nContent-Length: 7a\r\n\r\n", kBad},
};

TEST(ParseRequestHeadTest, Table) {
  for (const ErrorCase& c : kErrorCases) {
    // Expectations that do not stop the loop, so one run lists all rows that disagree, each by its
    // name.
    EXPECT_EQ(name_of(parse(c.head)), name_of(c.want)) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Check order: when a head has two faults, the earlier one in the order wins.

struct OrderCase {
  const char* name;
  std::string_view head;
  // Not optional, unlike the field in ErrorCase: a head in this table has a fault by design and
  // must not parse.
  HeadError want;
};

// Read together, the rows give a chain: request line, syntax of the header lines, two Hosts,
// transfer coding, length, version, missing or malformed Host, and last a name with a space. The
// syntax of all lines comes before the later checks, so a fault found early may have to wait: "X
// Y: v" followed by a folded line gives kBadRequest and not kInvalidHeaderName, because the later
// line is broken.
const OrderCase kOrderCases[] = {
    {"request line before header syntax", "GET  / HTTP/1.1\r\n bad\r\n\r\n", kBad},
    {"version syntax before target", "GET /%zz HTTP/1.x\r\n\r\n", kBad},
    {"target before 505", "GET /%zz HTTP/2.0\r\n\r\n", kBad},
    {"header syntax before two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\nBad\x01: v\r\n\r\n",
     kBad},
    {"header syntax before 501",
     "GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nNoColon\r\n\r\n", kBad},
    {"header syntax (late line) before name with space",
     "GET / HTTP/1.1\r\nHost: a\r\nX Y: v\r\n folded\r\n\r\n", kBad},
    {"header syntax (value) before name with space",
     "GET / HTTP/1.1\r\nHost: a\r\nX Y: v\x01\r\n\r\n", kBad},
    {"two hosts before 501",
     "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\nTransfer-Encoding: gzip\r\n\r\n", kBad},
    {"501 before bad length",
     "GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nContent-Length: x\r\n\r\n", k501},
    {"501 before 505", "GET / HTTP/2.0\r\nTransfer-Encoding: gzip\r\n\r\n", k501},
    {"501 before missing host", "GET / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", k501},
    {"bad length before 505", "GET / HTTP/2.0\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
     kBad},
    {"bad length before missing host", "GET / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", kBad},
    {"505 before missing host", "GET / HTTP/2.0\r\n\r\n", k505},
    {"505 before malformed host", "GET / HTTP/2.0\r\nHost: a b\r\n\r\n", k505},
    {"505 before name with space", "GET / HTTP/2.0\r\nHost: a\r\nX Y: v\r\n\r\n", k505},
    {"missing host before name with space", "GET / HTTP/1.1\r\nX Y: v\r\n\r\n", kNoHost},
    {"malformed host before name with space", "GET / HTTP/1.1\r\nX Y: v\r\nHost: a/b\r\n\r\n",
     kBadHost},
    {"two hosts before missing-host-like", "GET / HTTP/1.1\r\nHost: a/b\r\nHost: c\r\n\r\n", kBad},
};

// Rows with one fault cannot show the order of checks. Moving a check in the parser may leave the
// first table green and still change which error a client sees, and that shows up here.
TEST(ParseRequestHeadTest, CheckOrder) {
  for (const OrderCase& c : kOrderCases) {
    EXPECT_EQ(name_of(parse(c.head)), name_of(c.want)) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Parsed fields.

enum Flag : unsigned {
  // Powers of two, so one number in a row can hold several flags: kKeepAlive | kClose is 3. A flag
  // that a row leaves out is expected to be false, not skipped.
  kClose = 1,
  kKeepAlive = 2,
  kContinue = 4,
  // Set for an Expect value that is not empty and does not contain 100-continue. An empty value
  // sets neither of the two Expect flags.
  kExpectOther = 8,
  // Both headers were present. Chunked then wins: the row with a length of 9 wants a chunked body
  // and a content_length of 0.
  kLengthAndChunked = 16,
  kPreface = 32,
  // Records that an HTTP/1.0 head carried Transfer-Encoding, whatever its value. The header does
  // not shape the body: with a Content-Length of 3 beside it, the body is still 3 bytes by length.
  kTransferEncoding10 = 64,
};

struct FieldCase {
  const char* name;
  std::string_view head;
  std::string_view method, target, path, query;
  int major, minor;
  // A Content-Length of 0 is still kLength. kNone means that no header announced a body.
  BodyKind body;
  // 0 unless the body is kLength.
  std::uint64_t content_length;
  unsigned flags;
  std::string_view host;
};

// Some rows rest on a rule that is easy to miss. Connection options are compared as whole tokens,
// ignoring case, and are gathered from repeated lines: "CLOSE" counts, "closed" and "keep-alive2"
// do not. Only the first Expect line counts, even if it is empty. Lengths "7,7" and "07" agree,
// since numbers are compared and not spellings. "#" has no special meaning, so "/a#b?c" splits
// into path "/a#b" and query "c".
const FieldCase kFieldCases[] = {
    {"origin", "GET /hello HTTP/1.1\r\nHost: example.com\r\n\r\n", "GET", "/hello", "/hello", "", 1,
     1, BodyKind::kNone, 0, 0, "example.com"},
    {"origin with query", "GET /a/b?x=1&y=?#z HTTP/1.0\r\n\r\n", "GET", "/a/b?x=1&y=?#z", "/a/b",
     "x=1&y=?#z", 1, 0, BodyKind::kNone, 0, 0, ""},
    {"empty query", "GET /a? HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "/a?", "/a", "", 1, 1,
     BodyKind::kNone, 0, 0, "h"},
    {"fragment in path", "GET /a#b?c HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "/a#b?c", "/a#b", "c", 1,
     1, BodyKind::kNone, 0, 0, "h"},
    {"double slash origin", "GET //hello?a=b HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "//hello?a=b",
     "//hello", "a=b", 1, 1, BodyKind::kNone, 0, 0, "h"},
    {"absolute", "GET http://example.com:80/hel%6Co?q HTTP/1.1\r\nHost: h\r\n\r\n", "GET",
     "http://example.com:80/hel%6Co?q", "/hel%6Co", "q", 1, 1, BodyKind::kNone, 0, 0, "h"},
    {"absolute without path", "GET http://example.com?q HTTP/1.1\r\nHost: h\r\n\r\n", "GET",
     "http://example.com?q", "", "q", 1, 1, BodyKind::kNone, 0, 0, "h"},
    {"opaque", "GET urn:x:y?z HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "urn:x:y?z", "", "z", 1, 1,
     BodyKind::kNone, 0, 0, "h"},
    {"authority", "CONNECT example.com:443 HTTP/1.1\r\n\r\n", "CONNECT", "example.com:443", "", "",
     1, 1, BodyKind::kNone, 0, 0, ""},
    {"CONNECT origin", "CONNECT //hello HTTP/1.1\r\n\r\n", "CONNECT", "//hello", "//hello", "", 1,
     1, BodyKind::kNone, 0, 0, ""},
    {"asterisk", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", "OPTIONS", "*", "*", "", 1, 1,
     BodyKind::kNone, 0, 0, "h"},
    {"preface", "PRI * HTTP/2.0\r\n\r\n", "PRI", "*", "*", "", 2, 0, BodyKind::kNone, 0, kPreface,
     ""},
    {"version 1.2", "GET / HTTP/1.2\r\nHost: h\r\n\r\n", "GET", "/", "/", "", 1, 2, BodyKind::kNone,
     0, 0, "h"},
    {"leading empty lines", "\n\r\nHEAD / HTTP/1.0\r\n\r\n", "HEAD", "/", "/", "", 1, 0,
     BodyKind::kNone, 0, 0, ""},
    {"length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 300000\r\n\r\n", "POST", "/", "/", "",
     1, 1, BodyKind::kLength, 300000, 0, "h"},
    {"length zero", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", "POST", "/", "/", "",
     1, 1, BodyKind::kLength, 0, 0, "h"},
    {"length list",
     "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 7,7\r\ncontent-length: 07\r\n\r\n", "POST", "/",
     "/", "", 1, 1, BodyKind::kLength, 7, 0, "h"},
    {"chunked", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n", "POST", "/",
     "/", "", 1, 1, BodyKind::kChunked, 0, 0, "h"},
    {"length and chunked",
     "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 9\r\nTransfer-Encoding: chunked\r\n\r\n",
     "POST", "/", "/", "", 1, 1, BodyKind::kChunked, 0, kLengthAndChunked, "h"},
    {"TE ignored on 1.0",
     "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", "POST", "/", "/",
     "", 1, 0, BodyKind::kLength, 3, kTransferEncoding10, ""},
    {"TE alone ignored on 1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", "POST",
     "/", "/", "", 1, 0, BodyKind::kNone, 0, kTransferEncoding10, ""},
    {"any TE value on 1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: gzip\r\n\r\n", "POST", "/", "/",
     "", 1, 0, BodyKind::kNone, 0, kTransferEncoding10, ""},
    {"connection close", "GET / HTTP/1.1\r\nHost: h\r\nConnection: CLOSE\r\n\r\n", "GET", "/", "/",
     "", 1, 1, BodyKind::kNone, 0, kClose, "h"},
    {"connection list", "GET / HTTP/1.0\r\nConnection: foo , Keep-Alive,bar\r\n\r\n", "GET", "/",
     "/", "", 1, 0, BodyKind::kNone, 0, kKeepAlive, ""},
    {"connection in second header",
     "GET / HTTP/1.0\r\nConnection: upgrade\r\nconnection: keep-alive, close\r\n\r\n", "GET", "/",
     "/", "", 1, 0, BodyKind::kNone, 0, kKeepAlive | kClose, ""},
    {"connection token must be whole", "GET / HTTP/1.0\r\nConnection: closed, keep-alive2\r\n\r\n",
     "GET", "/", "/", "", 1, 0, BodyKind::kNone, 0, 0, ""},
    {"expect continue",
     "POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-Continue\r\nContent-Length: 1\r\n\r\n", "POST", "/",
     "/", "", 1, 1, BodyKind::kLength, 1, kContinue, "h"},
    {"expect continue in list", "POST / HTTP/1.1\r\nHost: h\r\nExpect: foo, 100-continue\r\n\r\n",
     "POST", "/", "/", "", 1, 1, BodyKind::kNone, 0, kContinue, "h"},
    {"expect other", "POST / HTTP/1.1\r\nHost: h\r\nExpect: 200-ok\r\n\r\n", "POST", "/", "/", "",
     1, 1, BodyKind::kNone, 0, kExpectOther, "h"},
    {"expect empty", "POST / HTTP/1.1\r\nHost: h\r\nExpect:  \r\n\r\n", "POST", "/", "/", "", 1, 1,
     BodyKind::kNone, 0, 0, "h"},
    {"only first expect counts",
     "POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nExpect: x\r\n\r\n", "POST", "/", "/",
     "", 1, 1, BodyKind::kNone, 0, kContinue, "h"},
    {"first expect empty", "POST / HTTP/1.1\r\nHost: h\r\nExpect:\r\nExpect: 100-continue\r\n\r\n",
     "POST", "/", "/", "", 1, 1, BodyKind::kNone, 0, 0, "h"},
    {"host trimmed", "GET / HTTP/1.1\r\nHost: \t[::1]:80 \r\n\r\n", "GET", "/", "/", "", 1, 1,
     BodyKind::kNone, 0, 0, "[::1]:80"},
};

TEST(ParseRequestHeadTest, Fields) {
  for (const FieldCase& c : kFieldCases) {
    RequestHead h;
    // Stops the test at a head that does not parse, since its fields would say nothing and only
    // add noise to the report.
    ASSERT_EQ(name_of(parse(c.head, h)), "ok") << c.name;
    EXPECT_EQ(h.method, c.method) << c.name;
    EXPECT_EQ(h.target, c.target) << c.name;
    EXPECT_EQ(h.path, c.path) << c.name;
    EXPECT_EQ(h.query, c.query) << c.name;
    EXPECT_EQ(h.major, c.major) << c.name;
    EXPECT_EQ(h.minor, c.minor) << c.name;
    EXPECT_EQ(h.body, c.body) << c.name;
    EXPECT_EQ(h.content_length, c.content_length) << c.name;
    // Masking gives one bit, and the comparison with 0 turns it into a bool. All seven flags are
    // checked for each row, so a flag that is wrongly set fails as well as one that is missing.
    EXPECT_EQ(h.connection_close, (c.flags & kClose) != 0) << c.name;
    EXPECT_EQ(h.connection_keep_alive, (c.flags & kKeepAlive) != 0) << c.name;
    EXPECT_EQ(h.expect_continue, (c.flags & kContinue) != 0) << c.name;
    EXPECT_EQ(h.expect_other, (c.flags & kExpectOther) != 0) << c.name;
    EXPECT_EQ(h.length_and_chunked, (c.flags & kLengthAndChunked) != 0) << c.name;
    EXPECT_EQ(h.preface, (c.flags & kPreface) != 0) << c.name;
    EXPECT_EQ(h.transfer_encoding_10, (c.flags & kTransferEncoding10) != 0) << c.name;
    EXPECT_EQ(h.host, c.host) << c.name;
  }
}

TEST(ParseRequestHeadTest, ViewsPointIntoTheInput) {
  const std::string head = "GET /p?q HTTP/1.1\r\nHost: h\r\n\r\n";
  RequestHead h;
  // Calls the parser directly. The parse helper moves the views to other bytes, which would hide
  // where the parser itself left them.
  ASSERT_FALSE(parse_request_head(head, h));
  EXPECT_EQ(h.method.data(), head.data());
  // "GET " takes 4 bytes, so target and path both begin at offset 4. "/p?" takes 3 more, which
  // puts the query at 7. Equal addresses, not just equal text, prove that nothing was copied.
  EXPECT_EQ(h.target.data(), head.data() + 4);
  EXPECT_EQ(h.path.data(), head.data() + 4);
  EXPECT_EQ(h.query.data(), head.data() + 7);
}

TEST(ParseRequestHeadTest, AMovedHeadPointsIntoTheCopyOnly) {
  const std::string head =
      "GET http://h/p?q HTTP/1.1\r\nHost: example\r\nConnection: close\r\n\r\n";
  RequestHead parsed;
  // Same text at another address, so a view that still points to the old bytes can be told from a
  // moved one.
  std::string copy = head;
  RequestHead moved;
  {
    // Parsed from bytes that are gone, and read through a guard page,
    // before the moved head is used.
    GuardedBytes bytes(head);
    ASSERT_FALSE(parse_request_head(bytes.view(), parsed));
    // The move has to happen while the guarded bytes still exist, because they are the base that
    // the old views are measured from. Once the block ends, only moved may be read; the views in
    // parsed dangle.
    moved = parsed.moved_to(bytes.view(), copy);
  }
  EXPECT_EQ(moved.method, "GET");
  EXPECT_EQ(moved.target, "http://h/p?q");
  EXPECT_EQ(moved.path, "/p");
  EXPECT_EQ(moved.query, "q");
  EXPECT_EQ(moved.host, "example");
  EXPECT_TRUE(moved.connection_close);
  // Equal text alone would not show where a view points, so both ends are checked against the
  // copy. The end may equal the end of the copy, hence the check for less or equal.
  for (std::string_view view : {moved.method, moved.target, moved.path, moved.query, moved.host}) {
    EXPECT_GE(view.data(), copy.data());
    EXPECT_LE(view.data() + view.size(), copy.data() + copy.size());
  }
  // A view parsing left empty stays empty.
  ASSERT_FALSE(parse_request_head("GET /p HTTP/1.0\r\n\r\n", parsed));
  const std::string short_copy = "GET /p HTTP/1.0\r\n\r\n";
  moved = parsed.moved_to("GET /p HTTP/1.0\r\n\r\n", short_copy);
  EXPECT_EQ(moved.query, "");
  EXPECT_EQ(moved.host, "");
  EXPECT_EQ(moved.path, "/p");
  EXPECT_EQ(moved.path.data(), short_copy.data() + 4);
}

TEST(ParseRequestHeadTest, OutputIsResetBetweenCalls) {
  RequestHead h;
  // Fills the query, the close flag, the body kind and the host, all of which the second head
  // lacks. Any of them left over would show in the checks below, as it would when one RequestHead
  // is reused for the next request on a connection.
  ASSERT_FALSE(
      parse("POST /a?b HTTP/1.1\r\nHost: h\r\nConnection: close\r\n"
            "Transfer-Encoding: chunked\r\n\r\n",
            h));
  ASSERT_FALSE(parse("GET / HTTP/1.0\r\n\r\n", h));
  EXPECT_EQ(h.query, "");
  EXPECT_FALSE(h.connection_close);
  EXPECT_EQ(h.body, BodyKind::kNone);
  EXPECT_EQ(h.host, "");
}

TEST(ParseRequestHeadTest, ManyHeadersAndLongLines) {
  // No limit of its own on the number or length of lines.
  std::string head = "GET / HTTP/1.1\r\nHost: h\r\n";
  // Ten thousand short lines test the count, and the single value of 500000 bytes after them tests
  // the length.
  for (int i = 0; i < 10000; ++i) head += "X-" + std::to_string(i) + ": v\r\n";
  head += "X-Long: " + std::string(500000, 'a') + "\r\n\r\n";
  // A caller that wants a limit on the size of a head must therefore apply it itself, before
  // parsing.
  EXPECT_EQ(name_of(parse(head)), "ok");
}

// ---------------------------------------------------------------------------
// find_head_end

std::size_t find_once(std::string_view input) {
  GuardedBytes bytes(input);
  // The search keeps its place in this variable between calls, so it must be 0 for a new input.
  // With a single call over the whole input, nothing is ever resumed.
  std::size_t scanned = 0;
  return find_head_end(bytes.view(), scanned);
}

// Feeds the input in slices of the given sizes (cycled), with a fresh guarded
// copy of the prefix each time, and returns what the first completed call
// found (0 if none did).
std::size_t find_in_slices(std::string_view input, const std::vector<std::size_t>& sizes) {
  // Lives outside the loop because it is the memory of the search. It is an offset and not a
  // pointer, so it stays valid although each turn hands over a new copy at a new address.
  std::size_t scanned = 0;
  std::size_t have = 0;
  for (std::size_t i = 0; have < input.size(); ++i) {
    // The prefix grows by the next size and is capped at the input. Sizes {2, 3, 1} give prefixes
    // of 2, 5, 6, 8 bytes and so on. The list must not be empty, because of the modulo, and needs
    // an entry above 0, or the loop would not end.
    have = std::min(input.size(), have + sizes[i % sizes.size()]);
    // Only the bytes received so far are placed against the guard, so a search that peeks at bytes
    // still to come crashes instead of passing by luck.
    GuardedBytes bytes(input.substr(0, have));
    const std::size_t end = find_head_end(bytes.view(), scanned);
    if (end != 0) {
      // On success the position is the end of the head itself, so a caller can read it from either
      // value.
      EXPECT_EQ(scanned, end);
      return end;
    }
    // While the head is incomplete the position may lag behind the received bytes, but it must not
    // run past them, or bytes that arrive later would be skipped.
    EXPECT_LE(scanned, have);
  }
  return 0;
}

// Complete heads with nothing after them, so the end to be found is simply the size. They mix CRLF
// and bare LF in the lines and in the final empty line, and some begin with empty lines that must
// not be taken for the end.
const std::string_view kValidHeads[] = {
    "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
    "GET / HTTP/1.0\r\n\r\n",
    "GET / HTTP/1.0\n\n",
    "GET / HTTP/1.1\nHost: x\n\n",
    "GET / HTTP/1.1\r\nHost: x\n\r\n",
    "GET / HTTP/1.1\nHost: x\r\n\n",
    "\r\n\r\n\n\nGET / HTTP/1.1\r\nHost: x\r\n\r\n",
    "\nGET / HTTP/1.0\n\n",
    "POST /hello?x HTTP/1.1\r\nHost: example.com\r\nContent-Length: 5\r\n"
    "Connection: keep-alive\r\nX-Empty:\r\nX-High: \x80\xFF\r\n\r\n",
    "PRI * HTTP/2.0\r\n\r\n",
};

TEST(FindHeadEndTest, WholeHeads) {
  for (std::string_view head : kValidHeads) {
    EXPECT_EQ(find_once(head), head.size()) << head;
    RequestHead h;
    // The finder and the parser have to agree on what a head is: what the first cuts off, the
    // second must accept to the last byte.
    EXPECT_EQ(name_of(parse(head, h)), "ok") << head;
  }
}

TEST(FindHeadEndTest, EveryTruncatedPrefixIsIncomplete) {
  for (std::string_view head : kValidHeads) {
    // The last prefix lacks only the final LF, so even a head that ends in a lone CR must be
    // reported as incomplete.
    for (std::size_t k = 0; k < head.size(); ++k) {
      EXPECT_EQ(find_once(head.substr(0, k)), 0u) << "prefix " << k << " of " << head;
    }
  }
}

TEST(FindHeadEndTest, ByteByByteFindsTheSameEnd) {
  for (std::string_view head : kValidHeads) {
    // One byte at a time puts a break between each CR and its LF and between the two line ends
    // that close the head, where a resumed search could lose track.
    EXPECT_EQ(find_in_slices(head, {1}), head.size()) << head;
    EXPECT_EQ(find_in_slices(head, {2, 3, 1}), head.size()) << head;
  }
}

// Requests may arrive back to back in one buffer. The end found is the offset at which the second
// one begins, so running on to a later head would swallow a request.
TEST(FindHeadEndTest, StopsAtTheFirstHead) {
  const std::string first = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string both = first + "GET /b HTTP/1.1\r\nHost: x\r\n\r\n";
  EXPECT_EQ(find_once(both), first.size());
  EXPECT_EQ(find_in_slices(both, {1}), first.size());
  // A body that looks like a head end does not matter: the first one wins.
  EXPECT_EQ(find_once(first + "\r\n\r\n"), first.size());
}

TEST(FindHeadEndTest, BareCrIsNoLineEnd) {
  // Without an LF no line has ended, however many CRs arrive.
  EXPECT_EQ(find_once("GET / HTTP/1.1\r\r\r\r"), 0u);
  EXPECT_EQ(find_once("GET / HTTP/1.1\r\n\r\r\n"), 0u);  // "\r" is a non-empty line
  EXPECT_EQ(find_once("GET / HTTP/1.1\r\n\r\r\n\r\n"), 21u);
  EXPECT_EQ(find_once("\r\r\n\r\n"), 5u);    // "\r" is a (malformed) request line
  EXPECT_EQ(find_once("\r\n\r\n\r\n"), 0u);  // only empty lines so far
}

// The reference: split into lines at LF, skip leading empty lines (a line is
// empty when it is "" or "\r"), return the offset after the first empty line
// that follows a non-empty one.
std::size_t reference_end(std::string_view in) {
  // Set at the first non-empty line; until then empty lines are skipped. For "\na\n\n" the first
  // line is empty and passed over, "a" sets the flag, and the next empty line ends the head at
  // offset 4.
  bool seen_line = false;
  std::size_t start = 0;
  while (true) {
    const std::size_t lf = in.find('\n', start);
    // A last line without its LF is unfinished, so the head is too. 0 can stand for "not found"
    // because a real end is at least 1.
    if (lf == std::string_view::npos) return 0;
    const std::string_view line = in.substr(start, lf - start);
    const bool empty = line.empty() || line == "\r";
    if (empty && seen_line) return lf + 1;
    if (!empty) seen_line = true;
    start = lf + 1;
  }
}

TEST(FindHeadEndTest, MatchesAReferenceOnRandomInput) {
  // The fixed seed gives the same inputs on each run, so a failure can be repeated.
  std::mt19937 rng(20240613);
  // Four of the six entries are line ends, so inputs of at most 23 bytes often hold empty lines
  // and odd runs of CR and LF.
  const char alphabet[] = {'\r', '\n', 'a', ' ', '\r', '\n'};
  for (int round = 0; round < 6000; ++round) {
    std::string in;
    const int len = static_cast<int>(rng() % 24);
    for (int i = 0; i < len; ++i) in += alphabet[rng() % sizeof alphabet];
    const std::size_t want = reference_end(in);
    // PrintToString shows CR, LF and other unprintable bytes as escapes, which keeps a failing
    // input readable.
    ASSERT_EQ(find_once(in), want) << ::testing::PrintToString(in);
    std::vector<std::size_t> sizes;
    // The sizes are 1 to 4. The 1 added keeps 0 out, which could leave find_in_slices without
    // progress.
    for (int i = 0; i < 4; ++i) sizes.push_back(1 + rng() % 4);
    ASSERT_EQ(find_in_slices(in, sizes), want) << ::testing::PrintToString(in);
  }
}

// Longer inputs with fewer line ends, so that the search runs over whole
// 16-byte windows and ends in the last, overlapping one.
TEST(FindHeadEndTest, MatchesAReferenceOnLongerRandomInput) {
  std::mt19937 rng(20241216);
  // Only two of the twelve entries are line ends, which leaves longer stretches without one. The
  // byte 0x80 has its high bit set and is negative where char is signed, a case that byte
  // comparisons must get right.
  const char alphabet[] = {'\r', '\n', 'a', ' ', 'b', 'c', 'd', 'e', 'f', 'g', ':', '\x80'};
  for (int round = 0; round < 1500; ++round) {
    std::string in;
    const int len = static_cast<int>(rng() % 100);
    for (int i = 0; i < len; ++i) in += alphabet[rng() % sizeof alphabet];
    const std::size_t want = reference_end(in);
    ASSERT_EQ(find_once(in), want) << ::testing::PrintToString(in);
    std::vector<std::size_t> sizes;
    // Slices of 1 to 40 bytes fall both below and above a 16-byte window, so a search is resumed
    // at many different offsets within one.
    for (int i = 0; i < 3; ++i) sizes.push_back(1 + rng() % 40);
    ASSERT_EQ(find_in_slices(in, sizes), want) << ::testing::PrintToString(in);
  }
}

// Bytes one at a time must cost linear time overall; a quadratic rescan of
// these 1 MiB inputs would take minutes.
TEST(FindHeadEndTest, OneByteAtATimeIsLinear) {
  const std::size_t kSize = 1 << 20;
  // None of these inputs completes a head, so the search must go through to the last byte. They
  // differ in what could tempt it to go back: one endless line, with or without a request line
  // before it, a run of CRs, and the three built below.
  const std::string inputs[] = {
      std::string(kSize, 'a'),
      "GET / HTTP/1.1\r\nX: " + std::string(kSize, 'a'),
      "GET / HTTP/1.1" + std::string(kSize, '\r'),
      [&] {
        // Only empty lines. No request line is ever seen, so none of these may end the head, and
        // the search must not start over from the first of them on each call.
        std::string s;
        while (s.size() < kSize) s += "\r\n";
        return s;
      }(),
      [&] {
        // Each line holds a single CR, so it ends in the bytes of an empty line without being one.
        std::string s = "GET / HTTP/1.1\r\n";
        while (s.size() < kSize) s += "\r\r\n";
        return s;
      }(),
      [&] {
        // Ordinary short header lines, so that a line ends every 6 bytes and the next one has to
        // be judged anew.
        std::string s = "GET / HTTP/1.1\r\n";
        while (s.size() < kSize) s += "X: y\r\n";
        return s;
      }(),
  };
  for (const std::string& in : inputs) {
    // Starts from 0 for each input, then carries over through all of its prefixes.
    std::size_t scanned = 0;
    for (std::size_t k = 1; k <= in.size(); ++k) {
      // The prefixes are views of the one string. Going through find_in_slices would copy each
      // prefix, and that copying would itself be quadratic and drown what is measured here.
      ASSERT_EQ(find_head_end(std::string_view(in).substr(0, k), scanned), 0u);
    }
  }
}

}  // namespace
}  // namespace serving::http
