// Request heads: the end search must agree however the bytes arrive, and
// parsing must stay inside the head it is given.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "serving/http/request_head.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t scanned = 0;
  const std::size_t end = serving::http::find_head_end(input, scanned);

  // The same bytes in two deliveries find the same end.
  const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  std::size_t resumed = 0;
  std::size_t first = serving::http::find_head_end(input.substr(0, cut), resumed);
  if (first == 0) first = serving::http::find_head_end(input, resumed);
  if (first != end) std::abort();
  if (end == 0) return 0;

  serving::http::RequestHead head;
  const std::string_view bytes = input.substr(0, end);
  if (!serving::http::parse_request_head(bytes, head)) {
    for (std::string_view v : {head.method, head.target, head.path, head.query, head.host}) {
      if (!v.empty() &&
          (v.data() < bytes.data() || v.data() + v.size() > bytes.data() + bytes.size())) {
        std::abort();
      }
    }
  }
  return 0;
}
