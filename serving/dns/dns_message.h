#pragma once
// DNS messages as a stub resolver needs them: a query for one name and one
// type, and the strict reading of the reply to it. Every length, count and
// compression pointer in a reply is checked against the bytes actually
// there, so a reply that lies can only be rejected, never read past its end
// or followed round a loop.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "serving/addr/ip_address.h"

namespace serving::dns {

inline constexpr std::uint16_t kDnsTypeA = 1;
inline constexpr std::uint16_t kDnsTypeCname = 5;
inline constexpr std::uint16_t kDnsTypeAaaa = 28;
inline constexpr std::uint16_t kDnsClassIn = 1;

inline constexpr int kDnsRcodeNoError = 0;
inline constexpr int kDnsRcodeServFail = 2;
inline constexpr int kDnsRcodeNxDomain = 3;
inline constexpr int kDnsRcodeRefused = 5;

// Longest host name in text form, without a final dot, and longest label.
inline constexpr std::size_t kDnsMaxNameLength = 253;
inline constexpr std::size_t kDnsMaxLabelLength = 63;

// True for a name that can be asked for: 1 to 253 bytes (not counting one
// final dot, which marks the name as absolute), labels of 1 to 63 bytes.
// Anything else is refused before any query is made. Allocates nothing.
bool dns_name_valid(std::string_view name);

// A standard query with recursion desired and one question (name, type,
// class IN), without extensions, so replies over UDP stay within 512 bytes
// or come back truncated. Returns an empty message when the name is not
// valid.
std::vector<std::uint8_t> build_dns_query(std::uint16_t id, std::string_view name,
                                          std::uint16_t type);

// Why a reply was not accepted. Over UDP a rejected reply is ignored as if
// it had never come (it may be forged); over TCP it ends the exchange.
enum class DnsReplyError {
  kNone,
  kTooShort,          // the header, a section or a record ends early
  kNotReply,          // the reply bit is clear, or the opcode is not a query
  kIdMismatch,        // the ID differs from the query's
  kQuestionMismatch,  // not exactly one question, or not the question asked
  kBadName,           // a label type, length, loop or pointer that no encoder writes
  kBadRecord,         // an address or alias whose data length does not fit its type
};

// Short lower-case text for an error, for diagnostics.
const char* dns_reply_error_text(DnsReplyError error);

struct DnsReply {
  int rcode = 0;
  bool truncated = false;  // TC bit; the answers were not read
  // Addresses of the asked type, in the order of the answer section, owned
  // by the asked name or by a name it is an alias of (through a chain of at
  // most kDnsMaxAliasHops aliases). Records about other names are ignored.
  std::vector<addr::IpAddress> addresses;
};

inline constexpr int kDnsMaxAliasHops = 16;

struct DnsParseResult {
  DnsReplyError error = DnsReplyError::kNone;
  DnsReply reply;
};

// Reads `reply` as the answer to `query` (a message from build_dns_query):
// same ID, reply bit set, opcode query, exactly one question equal to the
// query's (name compared without regard to ASCII case, same type and
// class). Answers are read only when the rcode is no-error and the reply is
// not truncated. Allocates the address list and a little scratch space.
DnsParseResult parse_dns_reply(std::span<const std::uint8_t> reply,
                               std::span<const std::uint8_t> query);

}  // namespace serving::dns
