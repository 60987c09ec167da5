// Paths and routing: cleaning is idempotent and recognised as clean, the
// router always produces a reply head, and a redirect stays on the host: its
// Location starts with one "/" not followed by "/" or "\", and its path
// holds no byte that a URI path cannot hold as itself.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "serving/http/path_clean.h"
#include "serving/http/router.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  const std::string cleaned = serving::http::clean_path(path);
  if (!serving::http::is_clean_path(cleaned) || serving::http::clean_path(cleaned) != cleaned)
    std::abort();
  if (serving::http::is_clean_path(path) != (cleaned == path)) std::abort();

  static serving::http::Router* router = [] {
    auto* r = new serving::http::Router;
    r->handle("/hello", [](serving::http::ReplyStream& reply, const serving::http::RequestHead&) {
      reply.write("hello");
    });
    return r;
  }();
  for (std::string_view method : {"GET", "HEAD", "CONNECT"}) {
    serving::http::RequestHead head;
    head.method = method;
    head.target = path;
    const std::size_t mark = path.find('?');
    head.path = path.substr(0, mark);
    head.query = mark == std::string_view::npos ? std::string_view{} : path.substr(mark + 1);
    std::string out;
    serving::http::ReplyStream reply({.http11 = true, .head = method == "HEAD"}, out, "DATE");
    router->serve(reply, head);
    reply.finish();
    if (out.rfind("HTTP/1.1 ", 0) != 0 || out.find("\r\n\r\n") == std::string::npos) std::abort();
    if (const std::size_t at = out.find("\r\nLocation: "); at != std::string::npos) {
      const std::size_t start = at + 12;
      const std::string_view location(out.data() + start, out.find("\r\n", start) - start);
      if (location.empty() || location[0] != '/') std::abort();
      if (location.size() > 1 && (location[1] == '/' || location[1] == '\\')) std::abort();
      for (char c : location.substr(0, location.find('?'))) {
        const auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b >= 0x7F ||
            std::string_view("\"<>\\^`{|}").find(c) != std::string_view::npos) {
          std::abort();
        }
      }
    }
  }
  return 0;
}
