// A whole connection: a byte stream, cut at points the input chooses, goes
// through head reading, routing, framing, persistence and body discard the
// way the worker drives it. Replies must be HTTP/1.x, the session must
// never claim bytes it was not given, and nothing may be fed after it said
// to close.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "serving/http_session.h"

namespace {

const serving::Router& router() {
  static serving::Router* r = [] {
    auto* routes = new serving::Router;
    routes->handle("/hello", [](serving::ReplyStream& reply, const serving::RequestHead&) {
      reply.write("hello");
    });
    routes->handle("/big", [](serving::ReplyStream& reply, const serving::RequestHead&) {
      reply.write(std::string(3000, 'x'));
    });
    return routes;
  }();
  return *r;
}

bool starts_reply(std::string_view out) {
  return out.substr(0, 9) == "HTTP/1.1 " || out.substr(0, 9) == "HTTP/1.0 ";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

  serving::HttpSession session;
  const serving::HttpSession::Context ctx{router(), "Thu, 01 Jan 1970 00:00:00 GMT"};
  std::string kept, out;
  auto next = serving::HttpSession::Next::kRead;
  for (std::size_t at = 0; at < stream.size() && next == serving::HttpSession::Next::kRead;
       at += piece) {
    kept.append(stream.substr(at, piece));
    std::size_t consumed = 0;
    next = session.on_input(ctx, kept, consumed, out);
    if (consumed > kept.size()) std::abort();
    kept.erase(0, consumed);
    if (next == serving::HttpSession::Next::kRead && kept.size() > serving::kHeadLimit) std::abort();
    if (!out.empty() && !starts_reply(out)) std::abort();
  }
  if (next == serving::HttpSession::Next::kRead) session.on_end(ctx, out);
  if (!out.empty() && !starts_reply(out)) std::abort();
  return 0;
}
