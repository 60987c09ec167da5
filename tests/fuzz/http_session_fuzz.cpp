// A whole connection: a byte stream goes through head reading, routing,
// framing, persistence and body discard the way the worker drives it, once
// cut into pieces the input chooses and once whole. Both must give the same
// replies, byte for byte (nothing may depend on where reads split the
// stream, so nothing is read past a request's framing, and a redirect
// written piece by piece is the redirect the router writes whole); every
// reply must be well-formed HTTP/1.x and framed so that a client finds where
// it ends; a reply that closes the connection must be the last; replies
// come in the order of the requests.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "serving/http/http_session.h"

namespace {

using Next = serving::http::HttpSession::Next;

[[noreturn]] void fail() { std::abort(); }

// Handled requests echo their request line's method and target, so that the
// reply can be traced back to its request.
void echo(serving::http::ReplyStream& reply, const serving::http::RequestHead& head,
          std::size_t size) {
  reply.set_header("Echo", std::string(head.method) + " " + std::string(head.target));
  reply.write(std::string(size, 'x'));
}

// Redirects to targets from `long_redirect` bytes on are written piece by
// piece.
const serving::http::Router* make_router(std::size_t long_redirect) {
  auto* routes = new serving::http::Router;
  routes->set_long_redirect(long_redirect);
  routes->handle("/hello", [](serving::http::ReplyStream& reply,
                              const serving::http::RequestHead& head) { echo(reply, head, 5); });
  routes->handle("/a", [](serving::http::ReplyStream& reply,
                          const serving::http::RequestHead& head) { echo(reply, head, 0); });
  // Larger than the reply buffer: chunked on HTTP/1.1, close-delimited on 1.0.
  routes->handle("/big", [](serving::http::ReplyStream& reply,
                            const serving::http::RequestHead& head) { echo(reply, head, 3000); });
  return routes;
}

// The routers of the runs: the whole run's writes every redirect whole; the
// cut run's, one of four the input chooses, from a threshold on piece by
// piece.
struct Routers {
  const serving::http::Router* whole = make_router(SIZE_MAX);
  const serving::http::Router* cut[4] = {make_router(1), make_router(16), make_router(256),
                                         make_router(4096)};
};

const Routers& routers() {
  static const Routers* r = new Routers;
  return *r;
}

struct Run {
  std::string out;
  bool closed = false;  // the session ended the connection after its replies
};

// Feeds the stream in pieces of `piece` bytes (all at once when 0), keeping
// unconsumed bytes in front of the next piece as the worker does, and takes
// replies written piece by piece in pieces of that size too.
Run feed(std::string_view stream, std::size_t piece, const serving::http::Router& router) {
  serving::http::HttpSession session;
  const serving::http::HttpSession::Context ctx{router, "Thu, 01 Jan 1970 00:00:00 GMT"};
  Run run;
  auto write_rest = [&] {
    while (session.write_more(run.out, piece == 0 ? 65536 : piece)) {
    }
  };
  std::string kept;
  Next next = Next::kRead;
  std::size_t at = 0;
  while (next == Next::kRead || next == Next::kFlush) {
    if (next == Next::kRead) {
      if (at == stream.size()) break;
      const std::size_t n = piece == 0 ? stream.size() : piece;
      kept.append(stream.substr(at, n));
      at += std::min(n, stream.size() - at);
    }
    std::size_t consumed = 0;
    const std::size_t before = run.out.size();
    next = session.on_input(ctx, kept, consumed, run.out);
    write_rest();
    if (consumed > kept.size()) fail();
    kept.erase(0, consumed);
    if (next == Next::kRead && kept.size() > serving::http::kHeadLimit) fail();
    // A flush stops at the batch limit, plus at most one reply.
    if (next == Next::kFlush && (consumed == 0 || run.out.size() == before)) fail();
  }
  if (next == Next::kRead) {
    // The stream ends: a reply owed to a broken-off body closes the
    // connection; otherwise the client left an open connection.
    const std::size_t before = run.out.size();
    session.on_end(ctx, run.out);
    write_rest();
    run.closed = run.out.size() != before;
  } else {
    run.closed = true;
  }
  return run;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Takes one line ending in CRLF off the front of s.
std::string_view take_line(std::string_view& s) {
  const std::size_t end = s.find("\r\n");
  if (end == std::string_view::npos) fail();
  const std::string_view line = s.substr(0, end);
  s.remove_prefix(end + 2);
  return line;
}

std::uint64_t hex_value(std::string_view digits) {
  if (digits.empty() || digits.size() > 8) fail();
  std::uint64_t v = 0;
  for (char c : digits) {
    const int d = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
    if (d < 0) fail();
    v = v * 16 + static_cast<std::uint64_t>(d);
  }
  return v;
}

std::uint64_t decimal_value(std::string_view digits) {
  if (digits.empty() || digits.size() > 9) fail();
  std::uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') fail();
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// Parses the replies of one run as a client would, and checks their order
// against the stream.
void check_replies(std::string_view out, bool closed, std::string_view stream) {
  std::size_t request_at = 0;  // where the last traced request line was found
  while (!out.empty()) {
    if (!starts_with(out, "HTTP/1.1 ") && !starts_with(out, "HTTP/1.0 ")) fail();
    const std::string_view status = take_line(out);
    // "HTTP/1.x DDD reason", the code from 100 to 599.
    if (status.size() < 12 || status[9] < '1' || status[9] > '5') fail();
    for (std::size_t i = 10; i < 12; ++i) {
      if (status[i] < '0' || status[i] > '9') fail();
    }
    if (status.size() > 12 && status[12] != ' ') fail();

    bool chunked = false, close = false, has_length = false;
    std::uint64_t length = 0;
    std::string_view echo;
    for (;;) {
      const std::string_view line = take_line(out);
      if (line.empty()) break;
      const std::size_t colon = line.find(": ");
      if (colon == 0 || colon == std::string_view::npos) fail();
      const std::string_view name = line.substr(0, colon), value = line.substr(colon + 2);
      for (char c : name) {
        if (!is_token_char(c)) fail();
      }
      if (name == "Transfer-Encoding") chunked = value == "chunked";
      if (name == "Connection" && value == "close") close = true;
      if (name == "Content-Length") {
        if (has_length) fail();
        has_length = true;
        length = decimal_value(value);
      }
      if (name == "Echo") echo = value;
    }
    if (chunked && has_length) fail();

    // A reply to HEAD has no body whatever its length says; handled requests
    // say their method, the router's own bodies never start like a reply.
    const bool head = starts_with(echo, "HEAD ") ||
                      (echo.empty() && (out.empty() || starts_with(out, "HTTP/1.")));
    if (head) {
      // no body
    } else if (chunked) {
      for (;;) {
        const std::uint64_t size = hex_value(take_line(out));
        if (size == 0) break;
        if (out.size() < size + 2 || out.substr(size, 2) != "\r\n") fail();
        out.remove_prefix(static_cast<std::size_t>(size) + 2);
      }
      if (take_line(out) != "") fail();  // no trailers in replies
    } else if (has_length) {
      if (out.size() < length) fail();
      out.remove_prefix(static_cast<std::size_t>(length));
    } else {
      // Delimited by the close: the last reply, and the connection ends.
      if (!closed) fail();
      out = {};
    }
    // The session may still read after it (a body drained before closing),
    // but it answers nothing more.
    if (close && !out.empty()) fail();

    if (!echo.empty()) {
      const std::size_t found = stream.find(std::string(echo) + " ", request_at);
      if (found == std::string_view::npos) fail();
      request_at = found + 1;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

  // The cut run writes redirects from a threshold the input chooses on
  // piece by piece, the whole run none: the bytes must not tell them apart.
  const Run cut = feed(stream, piece, *routers().cut[data[0] / 64]);
  const Run whole = feed(stream, 0, *routers().whole);
  if (cut.out != whole.out || cut.closed != whole.closed) fail();
  check_replies(whole.out, whole.closed, stream);
  return 0;
}
