#include "serving/addr/ip_text.h"

namespace serving::addr {
namespace {

void append_decimal_byte(std::string& out, unsigned value) {
  if (value >= 100) out.push_back(static_cast<char>('0' + value / 100));
  if (value >= 10) out.push_back(static_cast<char>('0' + value / 10 % 10));
  out.push_back(static_cast<char>('0' + value % 10));
}

void append_dotted(std::string& out, const std::uint8_t* four) {
  for (int i = 0; i < 4; ++i) {
    if (i > 0) out.push_back('.');
    append_decimal_byte(out, four[i]);
  }
}

void append_hex_group(std::string& out, unsigned group) {
  static constexpr char kDigits[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    unsigned nibble = (group >> shift) & 0xF;
    if (nibble != 0 || started || shift == 0) {
      out.push_back(kDigits[nibble]);
      started = true;
    }
  }
}

bool is_v4_mapped(const IpAddress& ip) {
  for (int i = 0; i < 10; ++i) {
    if (ip.bytes[i] != 0) return false;
  }
  return ip.bytes[10] == 0xFF && ip.bytes[11] == 0xFF;
}

}  // namespace

void append_ip_text(std::string& out, const IpAddress& ip) {
  if (!ip.v6) {
    append_dotted(out, ip.bytes.data());
    return;
  }
  if (is_v4_mapped(ip)) {
    out += "::ffff:";
    append_dotted(out, ip.bytes.data() + 12);
    return;
  }
  unsigned groups[8];
  for (int g = 0; g < 8; ++g) groups[g] = (unsigned{ip.bytes[2 * g]} << 8) | ip.bytes[2 * g + 1];

  // A single zero group is written out: "::" only pays off for two or more.
  int best_start = -1;
  int best_length = 1;
  for (int g = 0; g < 8;) {
    if (groups[g] != 0) {
      ++g;
      continue;
    }
    int end = g;
    while (end < 8 && groups[end] == 0) ++end;
    if (end - g > best_length) {
      best_start = g;
      best_length = end - g;
    }
    g = end;
  }

  for (int g = 0; g < 8; ++g) {
    if (g == best_start) {
      out += "::";
      g += best_length - 1;
      continue;
    }
    if (g > 0 && g != best_start + best_length) out.push_back(':');
    append_hex_group(out, groups[g]);
  }
}

std::string ip_text(const IpAddress& ip) {
  std::string out;
  append_ip_text(out, ip);
  return out;
}

std::string ip_zone_text(const IpAddress& ip) {
  std::string out = ip_text(ip);
  if (ip.v6 && !ip.zone.empty()) {
    out.push_back('%');
    out += ip.zone;
  }
  return out;
}

std::string endpoint_text(const IpAddress& ip, int port) {
  std::string out;
  const std::string host = ip_zone_text(ip);
  if (host.find(':') != std::string::npos) {
    out.push_back('[');
    out += host;
    out.push_back(']');
  } else {
    out += host;
  }
  out.push_back(':');
  out += std::to_string(port);
  return out;
}

}  // namespace serving::addr
