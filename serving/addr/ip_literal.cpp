#include "serving/addr/ip_literal.h"

#include <cstdint>
#include <string>

#include "serving/base/ascii.h"

namespace serving::addr {
namespace {

// Four strict dotted-decimal parts into out[0..4).
bool parse_ipv4(std::string_view text, std::uint8_t* out) {
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') return false;
      text.remove_prefix(1);
    }
    std::size_t digits = 0;
    unsigned value = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
      if (digits == 3) return false;
      value = value * 10 + static_cast<unsigned>(text[digits] - '0');
      ++digits;
    }
    if (digits == 0 || value > 255) return false;
    if (digits > 1 && text.front() == '0') return false;
    out[part] = static_cast<std::uint8_t>(value);
    text.remove_prefix(digits);
  }
  return text.empty();
}

bool parse_ipv6(std::string_view s, std::uint8_t* out) {
  int i = 0;          // bytes filled
  int ellipsis = -1;  // byte position of "::", or -1
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return true;  // "::" alone; out is already zero
  }
  while (i < 16) {
    std::size_t off = 0;
    unsigned group = 0;
    while (off < s.size() && base::hex_value(s[off]) >= 0) {
      if (off == 4) return false;
      group = group * 16 + static_cast<unsigned>(base::hex_value(s[off]));
      ++off;
    }
    if (off == 0) return false;
    if (off < s.size() && s[off] == '.') {
      // A dotted IPv4 tail takes the last four bytes.
      if ((ellipsis < 0 && i != 12) || i + 4 > 16) return false;
      if (!parse_ipv4(s, out + i)) return false;
      i += 4;
      s = {};
      break;
    }
    out[i] = static_cast<std::uint8_t>(group >> 8);
    out[i + 1] = static_cast<std::uint8_t>(group);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s.front() != ':' || s.size() == 1) return false;
    s.remove_prefix(1);
    if (s.front() == ':') {
      if (ellipsis >= 0) return false;
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return false;
  if (i < 16) {
    if (ellipsis < 0) return false;
    // Slide the groups after "::" to the end and zero the gap.
    const int tail = i - ellipsis;
    const int gap = 16 - i;
    for (int k = tail - 1; k >= 0; --k) out[ellipsis + gap + k] = out[ellipsis + k];
    for (int k = 0; k < gap; ++k) out[ellipsis + k] = 0;
  } else if (ellipsis >= 0) {
    return false;  // "::" must stand for at least one group
  }
  return true;
}

}  // namespace

std::optional<IpAddress> parse_ip_literal(std::string_view text) {
  IpAddress ip;
  if (text.find(':') == std::string_view::npos) {
    if (!parse_ipv4(text, ip.bytes.data())) return std::nullopt;
    return ip;
  }
  std::string_view zone;
  if (std::size_t percent = text.find('%'); percent != std::string_view::npos) {
    zone = text.substr(percent + 1);
    text = text.substr(0, percent);
    if (zone.empty()) return std::nullopt;
  }
  if (!parse_ipv6(text, ip.bytes.data())) return std::nullopt;
  ip.v6 = true;
  ip.zone = std::string(zone);
  return ip;
}

}  // namespace serving::addr
