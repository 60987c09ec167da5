#include "serving/addr/service_table.h"

#include <array>
#include <cstdint>

#include "serving/base/system_file.h"

namespace serving::addr {
namespace {

struct BuiltIn {
  std::string_view name;
  int port;
};

constexpr std::array<BuiltIn, 14> kBuiltIn = {{
    {"ftp", 21},
    {"ftps", 990},
    {"gopher", 70},
    {"http", 80},
    {"https", 443},
    {"imap2", 143},
    {"imap3", 220},
    {"imaps", 993},
    {"pop3", 110},
    {"pop3s", 995},
    {"smtp", 25},
    {"submissions", 465},
    {"ssh", 22},
    {"telnet", 23},
}};

// A port field whose number reaches this is not a port at all.
constexpr std::uint32_t kPortFieldLimit = 0xFFFFFF;

}  // namespace

// Feeds the services text through a byte-level state machine so that no
// line is ever held whole: a field longer than any name we could look up is
// only counted, and the port field is parsed as its bytes go by.
class ServicesReader {
 public:
  explicit ServicesReader(ServiceTable& table) : table_(table) {}

  void feed(std::string_view chunk) {
    for (char c : chunk) take(c);
  }

  void finish() { end_line(); }

 private:
  enum class PortPhase { kDigits, kProtocol, kBad };

  void take(char c) {
    if (c == '\n') {
      end_line();
      return;
    }
    if (in_comment_) return;
    if (c == '#') {
      end_field();
      in_comment_ = true;
      return;
    }
    if (c == ' ' || c == '\t' || c == '\r') {
      end_field();
      return;
    }
    if (!in_field_) start_field();
    if (field_index_ == 1) {
      take_port_byte(c);
    } else {
      if (name_length_ < kMaxServiceNameLength) name_[name_length_] = c;
      if (name_length_ <= kMaxServiceNameLength) ++name_length_;  // saturates past the limit
    }
  }

  void start_field() {
    in_field_ = true;
    name_length_ = 0;
    port_phase_ = PortPhase::kDigits;
    port_value_ = 0;
    port_digits_ = 0;
    protocol_length_ = 0;
  }

  void take_port_byte(char c) {
    switch (port_phase_) {
      case PortPhase::kDigits:
        if (c >= '0' && c <= '9') {
          port_value_ = port_value_ * 10 + static_cast<std::uint32_t>(c - '0');
          ++port_digits_;
          if (port_value_ >= kPortFieldLimit) port_phase_ = PortPhase::kBad;
        } else if (c == '/' && port_digits_ > 0) {
          port_phase_ = PortPhase::kProtocol;
        } else {
          port_phase_ = PortPhase::kBad;
        }
        return;
      case PortPhase::kProtocol: {
        static constexpr std::string_view kTcp = "tcp";
        if (protocol_length_ < kTcp.size() && c == kTcp[protocol_length_]) {
          ++protocol_length_;
        } else {
          port_phase_ = PortPhase::kBad;
        }
        return;
      }
      case PortPhase::kBad:
        return;
    }
  }

  bool name_too_long() const { return name_length_ > kMaxServiceNameLength; }

  void end_field() {
    if (!in_field_) return;
    in_field_ = false;
    if (field_index_ == 0) {
      first_name_fits_ = !name_too_long();
      if (first_name_fits_) first_name_.assign(name_, name_length_);
    } else if (field_index_ == 1) {
      line_port_ = (port_phase_ == PortPhase::kProtocol && protocol_length_ == 3 && port_value_ > 0)
                       ? static_cast<int>(port_value_)
                       : 0;
      if (line_port_ > 0 && first_name_fits_) table_.ports_[first_name_] = line_port_;
    } else if (line_port_ > 0 && !name_too_long()) {
      table_.ports_[std::string(name_, name_length_)] = line_port_;
    }
    ++field_index_;
  }

  void end_line() {
    end_field();
    in_comment_ = false;
    field_index_ = 0;
    line_port_ = 0;
    first_name_fits_ = false;
  }

  ServiceTable& table_;
  bool in_comment_ = false;
  bool in_field_ = false;
  std::size_t field_index_ = 0;

  // The field being read when it is a name: its first bytes, and its length
  // counted up to one past the longest name that can match.
  char name_[kMaxServiceNameLength] = {};
  std::size_t name_length_ = 0;

  // The field being read when it is "PORT/PROTOCOL".
  PortPhase port_phase_ = PortPhase::kDigits;
  std::uint32_t port_value_ = 0;
  std::size_t port_digits_ = 0;
  std::size_t protocol_length_ = 0;

  // The line so far: its first field (held until the port is known) and its
  // port, 0 while unknown or when the line is not a TCP entry.
  std::string first_name_;
  bool first_name_fits_ = false;
  int line_port_ = 0;
};

ServiceTable ServiceTable::built_in() {
  ServiceTable table;
  for (const BuiltIn& entry : kBuiltIn) table.ports_[std::string(entry.name)] = entry.port;
  return table;
}

void ServiceTable::overlay_text(std::string_view text) {
  ServicesReader reader(*this);
  reader.feed(text);
  reader.finish();
}

void ServiceTable::overlay_file(const char* path) {
  // Read to its end, however large: the reader holds no line, so the file
  // needs no bound.
  base::SystemFile file(path);
  if (!file.present()) return;
  ServicesReader reader(*this);
  char chunk[16384];
  while (const std::size_t n = file.read(chunk, sizeof chunk)) {
    reader.feed(std::string_view(chunk, n));
  }
  reader.finish();
}

std::optional<int> ServiceTable::find(std::string_view name) const {
  auto it = ports_.find(std::string(name));
  if (it == ports_.end()) return std::nullopt;
  return it->second;
}

const ServiceTable& system_service_table() {
  static const ServiceTable table = [] {
    ServiceTable t = ServiceTable::built_in();
    t.overlay_file("/etc/services");
    return t;
  }();
  return table;
}

}  // namespace serving::addr
