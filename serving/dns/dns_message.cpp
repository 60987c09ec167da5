#include "serving/dns/dns_message.h"

#include <algorithm>
#include <string>

#include "serving/base/ascii.h"

namespace serving::dns {
namespace {

constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kMaxWireName = 255;  // labels, length bytes and the root byte

std::uint16_t read16(std::span<const std::uint8_t> m, std::size_t at) {
  return static_cast<std::uint16_t>((unsigned{m[at]} << 8) | m[at + 1]);
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xff));
}

// Reads the name at `at` into `out` as lower-cased wire form (length-
// prefixed labels and the root byte), so that names compare with ==.
// `next` gets the offset just past the name where it stands, not where a
// pointer led. Every pointer must lead strictly before the start of the
// labels being read, and each further pointer before the previous target:
// the walk only ever moves backwards between segments, so it ends however
// the pointers were crafted.
DnsReplyError read_name(std::span<const std::uint8_t> m, std::size_t at, std::string& out,
                        std::size_t& next) {
  out.clear();
  std::size_t segment_start = at;
  bool jumped = false;
  for (;;) {
    if (at >= m.size()) return DnsReplyError::kTooShort;
    const std::uint8_t len = m[at];
    if ((len & 0xC0) == 0xC0) {
      if (at + 1 >= m.size()) return DnsReplyError::kTooShort;
      const std::size_t target = (std::size_t{len & 0x3Fu} << 8) | m[at + 1];
      if (target < kHeaderSize || target >= segment_start) return DnsReplyError::kBadName;
      if (!jumped) next = at + 2;
      jumped = true;
      segment_start = target;
      at = target;
      continue;
    }
    if ((len & 0xC0) != 0) return DnsReplyError::kBadName;  // obsolete label types
    if (out.size() + 1 + len > kMaxWireName) return DnsReplyError::kBadName;
    if (len == 0) {
      out.push_back('\0');
      if (!jumped) next = at + 1;
      return DnsReplyError::kNone;
    }
    if (at + 1 + len > m.size()) return DnsReplyError::kTooShort;
    out.push_back(static_cast<char>(len));
    for (std::size_t k = 0; k < len; ++k) {
      out.push_back(base::ascii_lower(static_cast<char>(m[at + 1 + k])));
    }
    at += 1 + len;
  }
}

struct Record {
  std::string owner;
  std::uint16_t type;
  std::uint16_t klass;
  std::string alias;        // CNAME target, wire form
  addr::IpAddress address;  // A or AAAA
};

}  // namespace

bool dns_name_valid(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > kDnsMaxNameLength) return false;
  std::size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
    } else if (++label > kDnsMaxLabelLength) {
      return false;
    }
  }
  return label != 0;
}

std::vector<std::uint8_t> build_dns_query(std::uint16_t id, std::string_view name,
                                          std::uint16_t type) {
  std::vector<std::uint8_t> out;
  if (!dns_name_valid(name)) return out;
  if (name.back() == '.') name.remove_suffix(1);
  out.reserve(kHeaderSize + name.size() + 2 + 4);
  put16(out, id);
  put16(out, 0x0100);  // standard query, recursion desired
  put16(out, 1);       // one question
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  while (!name.empty()) {
    const std::size_t dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    name.remove_prefix(dot == std::string_view::npos ? name.size() : dot + 1);
  }
  out.push_back(0);
  put16(out, type);
  put16(out, kDnsClassIn);
  return out;
}

const char* dns_reply_error_text(DnsReplyError error) {
  switch (error) {
    case DnsReplyError::kNone:
      return "ok";
    case DnsReplyError::kTooShort:
      return "reply too short";
    case DnsReplyError::kNotReply:
      return "not a reply to a query";
    case DnsReplyError::kIdMismatch:
      return "id mismatch";
    case DnsReplyError::kQuestionMismatch:
      return "question mismatch";
    case DnsReplyError::kBadName:
      return "malformed name";
    case DnsReplyError::kBadRecord:
      return "malformed record";
  }
  return "unknown";
}

DnsParseResult parse_dns_reply(std::span<const std::uint8_t> reply,
                               std::span<const std::uint8_t> query) {
  DnsParseResult result;
  auto fail = [&result](DnsReplyError e) {
    result.error = e;
    return result;
  };
  if (reply.size() < kHeaderSize || query.size() < kHeaderSize) {
    return fail(DnsReplyError::kTooShort);
  }
  if ((reply[2] & 0x80) == 0 || ((reply[2] >> 3) & 0x0F) != 0) {
    return fail(DnsReplyError::kNotReply);
  }
  if (read16(reply, 0) != read16(query, 0)) return fail(DnsReplyError::kIdMismatch);
  if (read16(reply, 4) != 1) return fail(DnsReplyError::kQuestionMismatch);

  // The question asked, taken from our own query.
  std::string asked;
  std::size_t at = 0;
  if (read_name(query, kHeaderSize, asked, at) != DnsReplyError::kNone || at + 4 > query.size()) {
    return fail(DnsReplyError::kTooShort);
  }
  const std::uint16_t asked_type = read16(query, at);
  const std::uint16_t asked_class = read16(query, at + 2);

  std::string name;
  if (DnsReplyError e = read_name(reply, kHeaderSize, name, at); e != DnsReplyError::kNone) {
    return fail(e);
  }
  if (at + 4 > reply.size()) return fail(DnsReplyError::kTooShort);
  if (name != asked || read16(reply, at) != asked_type || read16(reply, at + 2) != asked_class) {
    return fail(DnsReplyError::kQuestionMismatch);
  }
  at += 4;

  result.reply.rcode = reply[3] & 0x0F;
  result.reply.truncated = (reply[2] & 0x02) != 0;
  if (result.reply.rcode != kDnsRcodeNoError || result.reply.truncated) return result;

  // Every answer record is read and checked, even those about other names,
  // so that a lie anywhere in the section rejects the whole reply.
  const std::size_t count = read16(reply, 6);
  std::vector<Record> records;
  records.reserve(std::min<std::size_t>(count, 64));
  for (std::size_t i = 0; i < count; ++i) {
    Record r;
    if (DnsReplyError e = read_name(reply, at, r.owner, at); e != DnsReplyError::kNone) {
      return fail(e);
    }
    if (at + 10 > reply.size()) return fail(DnsReplyError::kTooShort);
    r.type = read16(reply, at);
    r.klass = read16(reply, at + 2);
    const std::size_t length = read16(reply, at + 8);
    at += 10;
    if (at + length > reply.size()) return fail(DnsReplyError::kTooShort);
    const std::size_t data = at;
    at += length;
    if (r.klass != kDnsClassIn) continue;
    if (r.type == kDnsTypeA || r.type == kDnsTypeAaaa) {
      const std::size_t want = r.type == kDnsTypeA ? 4 : 16;
      if (length != want) return fail(DnsReplyError::kBadRecord);
      r.address.v6 = r.type == kDnsTypeAaaa;
      std::copy_n(reply.begin() + static_cast<std::ptrdiff_t>(data), want, r.address.bytes.begin());
    } else if (r.type == kDnsTypeCname) {
      std::size_t end = 0;
      // The alias must lie within its record: a name running on past the
      // data length is a length lie, caught here rather than trusted.
      if (DnsReplyError e = read_name(reply.first(data + length), data, r.alias, end);
          e != DnsReplyError::kNone) {
        return fail(e == DnsReplyError::kTooShort ? DnsReplyError::kBadRecord : e);
      }
      if (end != data + length) return fail(DnsReplyError::kBadRecord);
    } else {
      continue;
    }
    records.push_back(std::move(r));
  }

  // The names that stand for the asked one: itself, then its aliases.
  std::vector<std::string> chain{asked};
  for (int hop = 0; hop < kDnsMaxAliasHops; ++hop) {
    auto alias = std::find_if(records.begin(), records.end(), [&chain](const Record& r) {
      return r.type == kDnsTypeCname && r.owner == chain.back();
    });
    if (alias == records.end()) break;
    if (std::find(chain.begin(), chain.end(), alias->alias) != chain.end()) break;
    chain.push_back(alias->alias);
  }
  for (Record& r : records) {
    if (r.type != asked_type || (r.type != kDnsTypeA && r.type != kDnsTypeAaaa)) continue;
    if (std::find(chain.begin(), chain.end(), r.owner) == chain.end()) continue;
    result.reply.addresses.push_back(std::move(r.address));
  }
  return result;
}

}  // namespace serving::dns
