// A hosts file, whatever it holds, is read without harm, and what it gives
// for a name stays within the bound on addresses.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "serving/dns/hosts_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::string_view name : {"localhost", "a.example", "A.EXAMPLE."}) {
    if (serving::dns::hosts_lookup(text, name).size() > serving::dns::kHostsMaxAddresses)
      std::abort();
  }
  return 0;
}
