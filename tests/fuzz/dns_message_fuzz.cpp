// DNS replies: anything a network sends is parsed or rejected, never
// trusted past its bounds.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "serving/dns/dns_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<std::uint8_t> query =
      serving::dns::build_dns_query(0x1234, "a.example", 1);
  const auto result = serving::dns::parse_dns_reply(std::span(data, size), query);
  if (result.error != serving::dns::DnsReplyError::kNone && !result.reply.addresses.empty())
    std::abort();
  return 0;
}
