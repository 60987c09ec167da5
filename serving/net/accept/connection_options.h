#pragma once
// The TCP options every accepted connection gets, in this order:
// TCP_NODELAY 1 (replies are written whole; coalescing them only adds
// latency), then keep-alive probes after 15 s of silence, every 15 s, 9 of
// them (SO_KEEPALIVE 1, TCP_KEEPIDLE, TCP_KEEPINTVL, TCP_KEEPCNT), so a
// dead peer is noticed in about two and a half minutes instead of hours.
//
// A refused TCP_NODELAY is ignored. Each keep-alive setting refines the one
// before: once one is refused, the rest would describe probes that are not
// being sent, so they are skipped. No failure is reported.

#include <cstddef>

namespace serving::net {

struct ConnectionOption {
  int level;
  int name;
  const int* value;  // lives as long as the process
  bool skips_rest_when_refused;
};

inline constexpr std::size_t kConnectionOptionCount = 5;
extern const ConnectionOption kConnectionOptions[kConnectionOptionCount];

// Sets the options on fd with one call each.
void set_connection_options(int fd);

}  // namespace serving::net
