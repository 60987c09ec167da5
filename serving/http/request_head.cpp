#include "serving/http/request_head.h"

#include <initializer_list>
#include <limits>

#include "serving/base/ascii.h"
#include "serving/base/assert.h"
#include "serving/http/byte_scan.h"
#include "serving/http/http_chars.h"

namespace serving::http {
namespace {

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

constexpr bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool all_of(std::string_view s, std::uint16_t cls) {
  for (char c : s) {
    if (!in_class(c, cls)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Request target (RFC 9112 section 3.2).

// IP-literal without its brackets (RFC 3986 3.2.2, RFC 6874 zone): an IPv6
// address's characters with at least two colons and an optional "%" zone,
// or IPvFuture "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" ).
// Plausibility only: the address itself is never used.
bool plausible_ip_literal(std::string_view s) {
  if (s.empty()) return false;
  if (s[0] == 'v' || s[0] == 'V') {
    const std::size_t dot = s.find('.');
    if (dot == std::string_view::npos || dot < 2) return false;
    if (!all_of(s.substr(1, dot - 1), kHexDigit)) return false;
    const std::string_view rest = s.substr(dot + 1);
    if (rest.empty()) return false;
    for (char c : rest) {
      if (!in_class(c, kUnreserved | kSubDelim) && c != ':') return false;
    }
    return true;
  }
  const std::size_t percent = s.find('%');
  const std::string_view address = s.substr(0, percent);
  int colons = 0;
  for (char c : address) {
    if (c == ':') {
      ++colons;
    } else if (!in_class(c, kHexDigit) && c != '.') {
      return false;
    }
  }
  if (colons < 2) return false;
  if (percent == std::string_view::npos) return true;
  const std::string_view zone = s.substr(percent + 1);
  if (zone.empty()) return false;
  for (char c : zone) {
    if (!in_class(c, kUnreserved) && c != '%') return false;
  }
  return true;
}

// authority = host [ ":" port ] without userinfo (RFC 9110 4.2.4 treats
// userinfo in a request as an error); host is an IP-literal or a reg-name
// (IPv4 addresses are reg-names by their bytes), and must not be empty.
bool plausible_authority(std::string_view a, bool require_port) {
  std::string_view host;
  std::string_view after_host;
  if (!a.empty() && a[0] == '[') {
    const std::size_t close = a.find(']');
    if (close == std::string_view::npos) return false;
    if (!plausible_ip_literal(a.substr(1, close - 1))) return false;
    host = a.substr(0, close + 1);
    after_host = a.substr(close + 1);
  } else {
    const std::size_t colon = a.find(':');
    host = a.substr(0, colon);
    after_host = colon == std::string_view::npos ? std::string_view() : a.substr(colon);
    if (host.empty()) return false;
    for (char c : host) {
      if (!in_class(c, kUnreserved | kSubDelim) && c != '%') return false;
    }
    if (!valid_escapes(host)) return false;
  }
  if (after_host.empty()) return !require_port;
  if (after_host[0] != ':') return false;
  // port = *DIGIT (RFC 3986 3.2.3): an empty port is allowed.
  for (char c : after_host.substr(1)) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// Classifies the target and fills path and query. False when it is none of
// the four forms or breaks their rules. The target is not empty and holds
// no SP, control byte or DEL (the request line ends it at the first);
// obs-text (>= 0x80) is let through.
bool parse_target(std::string_view method, std::string_view target, RequestHead& out) {
  if (target == "*") {  // asterisk-form, for any method: the router or OPTIONS handling answers it
    out.path = target;
    return true;
  }
  const std::size_t question = target.find('?');
  const std::string_view before_query = target.substr(0, question);
  if (question != std::string_view::npos) out.query = target.substr(question + 1);

  if (target[0] == '/') {  // origin-form
    out.path = before_query;
    return valid_escapes(out.path);
  }
  if (method == "CONNECT") {  // authority-form: host ":" port, nothing else
    out.query = {};
    return question == std::string_view::npos && plausible_authority(target, true);
  }
  // absolute-form: scheme ":" hier-part
  if (!is_alpha(target[0])) return false;
  std::size_t colon = 1;
  while (colon < before_query.size() && in_class(before_query[colon], kScheme)) ++colon;
  if (colon >= before_query.size() || before_query[colon] != ':') return false;
  const std::string_view rest = before_query.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return true;  // opaque ("mailto:x"): no path to route by
  const std::size_t slash = rest.find('/', 2);
  const std::string_view authority =
      rest.substr(2, slash == std::string_view::npos ? std::string_view::npos : slash - 2);
  if (!plausible_authority(authority, false)) return false;
  if (slash != std::string_view::npos) out.path = rest.substr(slash);
  return valid_escapes(out.path);
}

// The length of the line end at head[pos]: 1 for LF, 2 for CR LF, 0 when
// there is none (a CR not followed by LF ends nothing).
std::size_t line_end_at(std::string_view head, std::size_t pos) {
  if (pos >= head.size()) return 0;
  if (head[pos] == '\n') return 1;
  return head[pos] == '\r' && pos + 1 < head.size() && head[pos + 1] == '\n' ? 2 : 0;
}

// request-line = method SP request-target SP HTTP-version (RFC 9112 3),
// exactly one space each; HTTP-version = "HTTP/" DIGIT "." DIGIT. Read from
// head[pos], which is moved past the line end.
bool parse_request_line(std::string_view head, std::size_t& pos, RequestHead& out) {
  std::size_t sp1 = pos;
  while (sp1 < head.size() && in_class(head[sp1], kTchar)) ++sp1;
  if (sp1 == pos || sp1 == head.size() || head[sp1] != ' ') return false;
  // The target runs to the first byte it cannot hold, which must be the SP
  // before the version.
  const std::size_t sp2 = find_space_or_control(head, sp1 + 1);
  if (sp2 == head.size() || head[sp2] != ' ' || sp2 == sp1 + 1) return false;
  const std::size_t v = sp2 + 1;
  if (head.size() - v < 8) return false;
  const std::string_view version = head.substr(v, 8);
  if (version.substr(0, 5) != "HTTP/" || !is_digit(version[5]) || version[6] != '.' ||
      !is_digit(version[7])) {
    return false;
  }
  const std::size_t end = line_end_at(head, v + 8);
  if (end == 0) return false;
  out.method = head.substr(pos, sp1 - pos);
  out.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
  out.major = version[5] - '0';
  out.minor = version[7] - '0';
  pos = v + 8 + end;
  return true;
}

// Content-Length = 1#( 1*DIGIT ) here: a comma list is accepted when all
// its elements are equal (RFC 9110 8.6), each element 1*DIGIT within uint64.
bool parse_content_length(std::string_view value, std::uint64_t& n) {
  bool first = true;
  while (true) {
    const std::size_t comma = value.find(',');
    const std::string_view element = trim_ows(value.substr(0, comma));
    if (element.empty()) return false;
    std::uint64_t v = 0;
    for (char c : element) {
      if (!is_digit(c)) return false;
      const auto d = static_cast<std::uint64_t>(c - '0');
      if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return false;
      v = v * 10 + d;
    }
    if (!first && v != n) return false;
    n = v;
    first = false;
    if (comma == std::string_view::npos) return true;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace

// ---------------------------------------------------------------------------

// A byte-level automaton over the head, with these states:
//   leading, at line start   (only empty lines so far)
//   in a non-empty line      (the request line or a field line)
//   header, at line start    (after a non-empty line's LF)
//   header, after CR at line start
// An LF in either header line-start state ends the head. To resume from
// nothing but *scanned and the bytes, a call stops only where the state can
// be read off the byte before the stop: in a leading state right at a line
// start (the byte before is LF, or there is none), or inside a non-empty line
// (the byte before is neither LF nor a CR that follows an LF). When the input
// ends at a header line start, the call stops just before that line's LF
// (one or two bytes back), so the next call looks at them again.
std::size_t find_head_end(std::string_view input, std::size_t& scanned) {
  const std::size_t n = input.size();
  const char* const data = input.data();
  std::size_t p = scanned < n ? scanned : n;

  if (p == 0 || data[p - 1] == '\n') {
    // Leading empty lines ("\n" or "\r\n") until a non-empty line starts.
    while (true) {
      if (p == n) {
        scanned = p;
        return 0;
      }
      if (data[p] == '\n') {
        p += 1;
      } else if (data[p] != '\r') {
        break;
      } else if (p + 1 == n) {
        scanned = p;  // a CR at line start: look again when the next byte is there
        return 0;
      } else if (data[p + 1] == '\n') {
        p += 2;
      } else {
        break;  // "\r" + other: a non-empty (and malformed) first line
      }
    }
    // data[p] begins the request line and is not its line end.
    p += 1;
  }

  // Inside a non-empty line that started before p: the head ends at the
  // first LF after p that an empty line follows.
  const std::size_t lf = find_empty_line(input, p);
  if (lf != n) {
    const std::size_t end = lf + (data[lf + 1] == '\n' ? 2 : 3);
    scanned = end;
    return end;
  }
  // None yet. After an LF among the last two bytes (LF, or LF CR) an empty
  // line may still come: the state there cannot be read off, so resume
  // before that LF.
  if (n - p >= 1 && data[n - 1] == '\n') {
    scanned = n - 1;
  } else if (n - p >= 2 && data[n - 2] == '\n' && data[n - 1] == '\r') {
    scanned = n - 2;
  } else {
    scanned = n;
  }
  return 0;
}

std::optional<HeadError> parse_request_head(std::string_view head, RequestHead& out) {
  out = RequestHead{};
  const std::size_t size = head.size();
  std::size_t pos = 0;

  // Request line, after any empty lines (RFC 9112 2.2).
  while (const std::size_t end = line_end_at(head, pos)) pos += end;
  if (!parse_request_line(head, pos, out)) return HeadError::kBadRequest;
  out.preface = out.major == 2 && out.minor == 0 && out.method == "PRI" && out.target == "*";
  if (!parse_target(out.method, out.target, out)) return HeadError::kBadRequest;

  // Field lines. Only syntax errors return at once; the other faults are
  // noted and judged afterwards in the fixed order.
  int host_count = 0;
  int te_count = 0;
  std::string_view te_value;
  bool content_length_seen = false;
  bool content_length_bad = false;
  bool expect_seen = false;
  bool name_with_space = false;
  while (true) {
    if (pos == size) return HeadError::kBadRequest;  // no empty line ends the head
    if (const std::size_t end = line_end_at(head, pos)) {
      pos += end;
      break;
    }
    // Obsolete line folding, or whitespace before the first field (RFC 9112 2.2, 5.2).
    if (head[pos] == ' ' || head[pos] == '\t') return HeadError::kBadRequest;
    // The name runs to the first colon; the line end or any byte but a
    // token byte or SP before it is a fault.
    std::size_t colon = pos;
    bool has_space = false;
    for (; colon < size && head[colon] != ':'; ++colon) {
      if (head[colon] == ' ') {
        has_space = true;
      } else if (!in_class(head[colon], kTchar)) {
        return HeadError::kBadRequest;
      }
    }
    if (colon == size || colon == pos) return HeadError::kBadRequest;
    const std::string_view name = head.substr(pos, colon - pos);
    // The value runs to the first byte no value may hold, which must be the
    // line end.
    const std::size_t value_end = find_non_field_byte(head, colon + 1);
    const std::size_t end = line_end_at(head, value_end);
    if (end == 0) return HeadError::kBadRequest;
    const std::string_view raw_value = head.substr(colon + 1, value_end - colon - 1);
    pos = value_end + end;
    if (has_space) {
      // Reported last (after the Host checks); such a field is nobody's
      // Host, Content-Length or the like.
      name_with_space = true;
      continue;
    }
    const std::string_view value = trim_ows(raw_value);
    switch (name.size()) {
      case 4:
        if (base::equals_lower(name, "host")) {
          if (++host_count == 1) out.host = value;
        }
        break;
      case 6:
        if (base::equals_lower(name, "expect") && !expect_seen) {
          expect_seen = true;
          out.expect_continue = has_token(value, "100-continue");
          out.expect_other = !out.expect_continue && !value.empty();
        }
        break;
      case 10:
        if (base::equals_lower(name, "connection")) {
          out.connection_close |= has_token(value, "close");
          out.connection_keep_alive |= has_token(value, "keep-alive");
        }
        break;
      case 14:
        if (base::equals_lower(name, "content-length")) {
          std::uint64_t n = 0;
          if (!parse_content_length(value, n) || (content_length_seen && n != out.content_length)) {
            content_length_bad = true;
          }
          content_length_seen = true;
          out.content_length = n;
        }
        break;
      case 17:
        if (base::equals_lower(name, "transfer-encoding")) {
          ++te_count;
          te_value = value;
        }
        break;
      default:
        break;
    }
  }
  if (pos != size) return HeadError::kBadRequest;  // bytes after the head's end

  if (host_count > 1) return HeadError::kBadRequest;
  const bool chunked = out.at_least_1_1() && te_count > 0;  // TE is ignored on HTTP/1.0
  if (chunked && (te_count != 1 || !base::equals_lower(te_value, "chunked"))) {
    return HeadError::kUnsupportedTransferEncoding;
  }
  if (content_length_bad) return HeadError::kBadRequest;
  if (out.major != 1 && !out.preface) return HeadError::kUnsupportedVersion;
  if (host_count == 0 && out.at_least_1_1() && out.method != "CONNECT" && !out.preface) {
    return HeadError::kMissingHost;
  }
  if (host_count == 1 && !all_of(out.host, kHostByte)) return HeadError::kMalformedHost;
  if (name_with_space) return HeadError::kInvalidHeaderName;
  if (host_count != 1) out.host = {};
  out.transfer_encoding_10 = te_count > 0 && !chunked;

  if (chunked) {
    out.body = BodyKind::kChunked;
    out.length_and_chunked = content_length_seen;
    out.content_length = 0;
  } else if (content_length_seen) {
    out.body = BodyKind::kLength;
  }
  return std::nullopt;
}

RequestHead RequestHead::moved_to(std::string_view parsed, std::string_view copy) const {
  SERVING_ASSERT(parsed == copy, "a copy of the same bytes");
  RequestHead moved = *this;
  // Parsing leaves every view either null or pointing into its input.
  for (std::string_view* view :
       {&moved.method, &moved.target, &moved.path, &moved.query, &moved.host}) {
    if (view->data() == nullptr) continue;
    *view = copy.substr(static_cast<std::size_t>(view->data() - parsed.data()), view->size());
  }
  return moved;
}

}  // namespace serving::http
