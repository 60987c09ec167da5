/*
 * Turns IP literals into address bytes and back into text. A colon anywhere selects the IPv6 path,
 * which takes off the zone first and hands a closing dotted quad to the IPv4 parser; without one
 * the whole text must be a dotted quad, kept in the first four bytes. The v6 flag set on the first
 * path later tells the formatter how to read the bytes.
 */
#include "serving/resolver_ip.h"

#include <cstddef>

namespace serving {
namespace {

// Each part is stored as soon as it passes, so a failure can leave out partly written; both
// callers give up the address in that case.
bool parse_ipv4(std::string_view text, std::uint8_t* out) {
  int parts = 0;
  std::size_t i = 0;
  while (parts < 4) {
    unsigned value = 0;
    std::size_t digits = 0;
    // Up to four digits are taken so that a fourth is seen and refused below, while value stays at
    // 9999 or less and cannot overflow.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++digits;
      ++i;
    }
    // Leading zeros are refused: some readers take them as octal, so the
    // same line would name different hosts to different programs.
    if (digits == 0 || digits > 3 || value > 255) return false;
    if (digits > 1 && text[i - digits] == '0') return false;
    out[parts++] = static_cast<std::uint8_t>(value);
    if (parts < 4) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
  }
  return i == text.size();
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Groups are packed from the front of a local array and gap remembers where the zeros belong; once
// the number of groups is known, the tail is moved to the end. The caller's bytes are written only
// on success.
bool parse_ipv6(std::string_view text, std::uint8_t* out) {
  std::uint8_t bytes[16] = {};
  int groups = 0;  // 16-bit groups written so far
  int gap = -1;    // group index where "::" stands
  std::size_t i = 0;
  if (text.size() >= 2 && text[0] == ':' && text[1] == ':') {
    gap = 0;
    i = 2;
    if (i == text.size()) {
      for (int k = 0; k < 16; ++k) out[k] = 0;
      return true;
    }
  } else if (!text.empty() && text[0] == ':') {
    return false;
  }
  while (i < text.size()) {
    if (groups == 8) return false;
    // A dotted quad may close the address in place of the last two groups.
    std::size_t end = text.find(':', i);
    std::string_view part =
        text.substr(i, end == std::string_view::npos ? text.size() - i : end - i);
    if (end == std::string_view::npos && part.find('.') != std::string_view::npos) {
      // The quad takes the place of two groups: after six it fills bytes 12 to 15, and after seven
      // it would run past the array.
      if (groups > 6) return false;
      if (!parse_ipv4(part, bytes + groups * 2)) return false;
      groups += 2;
      i = text.size();
      break;
    }
    // An empty part here means a third colon in a row, as in "1:::2".
    if (part.empty() || part.size() > 4) return false;
    unsigned value = 0;
    for (char c : part) {
      int h = hex_value(c);
      if (h < 0) return false;
      value = value * 16 + static_cast<unsigned>(h);
    }
    bytes[groups * 2] = static_cast<std::uint8_t>(value >> 8);
    bytes[groups * 2 + 1] = static_cast<std::uint8_t>(value & 0xff);
    ++groups;
    i += part.size();
    if (i == text.size()) break;
    ++i;  // the ':'
    if (i < text.size() && text[i] == ':') {
      // With two gaps nothing would tell how many zero groups each stands for.
      if (gap >= 0) return false;
      gap = groups;
      ++i;
      if (i == text.size()) break;
    } else if (i == text.size()) {
      return false;  // a single trailing ':'
    }
  }
  if (gap < 0) {
    if (groups != 8) return false;
  } else {
    if (groups == 8) return false;  // "::" must stand for at least one group
    const int move = groups - gap;
    const int shift = 8 - groups;
    // The tail moves towards the end, last group first, because source and target can overlap. For
    // "1::2:3", groups is 3, gap 1, move 2 and shift 5: group 2 goes to 7, group 1 to 6, and then
    // groups 1 to 5 are zeroed.
    for (int k = move - 1; k >= 0; --k) {
      bytes[(gap + shift + k) * 2] = bytes[(gap + k) * 2];
      bytes[(gap + shift + k) * 2 + 1] = bytes[(gap + k) * 2 + 1];
    }
    for (int k = gap; k < gap + shift; ++k) bytes[k * 2] = bytes[k * 2 + 1] = 0;
  }
  for (int k = 0; k < 16; ++k) out[k] = bytes[k];
  return true;
}

void append_decimal(std::string& out, unsigned value) {
  char digits[10];
  int n = 0;
  // Digits come out lowest first, hence the reversed copy below; testing at the end gives zero its
  // one digit.
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) out.push_back(digits[--n]);
}

void append_ipv4(std::string& out, const std::uint8_t* b) {
  for (int k = 0; k < 4; ++k) {
    if (k != 0) out.push_back('.');
    append_decimal(out, b[k]);
  }
}

}  // namespace

std::optional<IpAddress> parse_resolver_ip(std::string_view text) {
  IpAddress address;
  if (text.find(':') == std::string_view::npos) {
    if (!parse_ipv4(text, address.bytes.data())) return std::nullopt;
    return address;
  }
  std::size_t percent = text.find('%');
  std::string_view zone;
  if (percent != std::string_view::npos) {
    zone = text.substr(percent + 1);
    text = text.substr(0, percent);
    if (zone.empty()) return std::nullopt;
  }
  if (!parse_ipv6(text, address.bytes.data())) return std::nullopt;
  address.v6 = true;
  address.zone = std::string(zone);
  return address;
}

std::string resolver_ip_text(const IpAddress& address) {
  std::string out;
  const std::uint8_t* b = address.bytes.data();
  if (!address.v6) {
    append_ipv4(out, b);
    return out;
  }
  bool mapped = true;
  for (int k = 0; k < 10; ++k) mapped = mapped && b[k] == 0;
  mapped = mapped && b[10] == 0xff && b[11] == 0xff;
  if (mapped) {
    out = "::ffff:";
    append_ipv4(out, b + 12);
  } else {
    unsigned groups[8];
    for (int k = 0; k < 8; ++k) groups[k] = (unsigned{b[k * 2]} << 8) | b[k * 2 + 1];
    // The first longest run of two or more zero groups becomes "::".
    int best = -1, best_len = 1;
    for (int k = 0; k < 8;) {
      if (groups[k] != 0) {
        ++k;
        continue;
      }
      int run = k;
      while (run < 8 && groups[run] == 0) ++run;
      // Since best_len starts at 1, a lone zero group is never shortened, and the strict
      // comparison keeps the earlier of two equal runs.
      if (run - k > best_len) {
        best = k;
        best_len = run - k;
      }
      k = run;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    for (int k = 0; k < 8; ++k) {
      if (k == best) {
        out += "::";
        k += best_len - 1;
        continue;
      }
      // The "::" already separates the group after it. For "1:2::3", best is 2 and best_len 5, so
      // group 7 gets no colon of its own.
      if (k != 0 && k != best + best_len) out.push_back(':');
      bool started = false;
      for (int shift = 12; shift >= 0; shift -= 4) {
        unsigned nibble = (groups[k] >> shift) & 0xf;
        // Leading zero nibbles are skipped, but the last one is always written, so 0x0db8 gives
        // "db8" and a zero group gives "0".
        if (nibble != 0 || started || shift == 0) {
          out.push_back(kHex[nibble]);
          started = true;
        }
      }
    }
  }
  if (!address.zone.empty()) {
    out.push_back('%');
    out += address.zone;
  }
  return out;
}

std::string resolver_endpoint_text(const IpAddress& address, std::uint16_t port) {
  std::string out;
  if (address.v6) {
    out.push_back('[');
    out += resolver_ip_text(address);
    out.push_back(']');
  } else {
    out = resolver_ip_text(address);
  }
  out.push_back(':');
  append_decimal(out, port);
  return out;
}

}  // namespace serving
