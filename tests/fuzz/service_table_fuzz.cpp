// A services file, whatever it holds, is read without harm.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "serving/addr/service_table.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  serving::addr::ServiceTable table = serving::addr::ServiceTable::built_in();
  table.overlay_text(text);
  // Lines without a port above 0 never make it into the table; a larger
  // port is kept and refused when a listener asks for it.
  if (const auto port = table.find("http"); port && *port <= 0) std::abort();
  return 0;
}
