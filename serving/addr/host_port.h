#pragma once
// Splitting a listening address text into its host and port parts.
//
// The port is what follows the last ':'. A host that holds ':' (an IPv6
// address) must be written in brackets: "[::1]:80". The host and port come
// back as views into the caller's text; nothing is allocated on success.

#include <string_view>

#include "serving/base/result.h"

namespace serving::addr {

struct HostPort {
  std::string_view host;  // brackets removed; may be empty
  std::string_view port;  // may be empty
};

// Splits address. On failure the text is "address " + the whole address +
// ": " + one of "missing port in address", "missing ']' in address",
// "too many colons in address", "unexpected '[' in address",
// "unexpected ']' in address". Address bytes are copied into the text as
// they are, whatever they hold.
base::Result<HostPort> split_host_port(std::string_view address);

}  // namespace serving::addr
