/*
 * Turns resolver configuration text into a ResolvConf, starting from the struct's defaults and
 * overwriting them line by line. Each line becomes a Fields cursor whose first field picks the
 * branch, and read_options carries on with that same cursor. The fallbacks for servers and search
 * domains come after the loop, since only the whole text shows that neither was given.
 */
#include "serving/dns/resolv_conf.h"

#include <algorithm>
#include <optional>

#include "serving/addr/ip_literal.h"
#include "serving/addr/ip_text.h"
#include "serving/base/system_file.h"
#include "serving/dns/dns_message.h"
#include "serving/dns/resolver_files.h"

namespace serving::dns {
namespace {

class Fields {
 public:
  explicit Fields(std::string_view line) : line_(line) {}
  // The next field; empty at the end of the line or at a comment.
  std::string_view next() {
    const std::string_view field = next_resolver_field(line_);
    if (!field.empty() && (field[0] == '#' || field[0] == ';')) {
      // Dropping the rest of the line makes later calls return empty too, so loops over the fields
      // stop at the comment.
      line_ = {};
      return {};
    }
    return field;
  }

 private:
  std::string_view line_;
};

// A decimal option value, saturating well above every clamp so that a
// long run of digits cannot overflow.
std::optional<int> option_value(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Capping after each digit keeps the next step in range: at most 1000000 * 10 + 9, which fits
    // an int.
    value = std::min(value * 10 + (c - '0'), 1000000);
  }
  return value;
}

// A search domain as stored: no trailing dot, and a valid name. The root
// alone would only repeat the absolute try, so it is dropped too.
std::optional<std::string> search_domain(std::string_view field) {
  if (!field.empty() && field.back() == '.') field.remove_suffix(1);
  // One dot has gone by now, so "a.b." passes as "a.b", "." is empty and "a.." still ends in a
  // dot; the last two are dropped.
  if (field.empty() || field.back() == '.' || !dns_name_valid(field)) return std::nullopt;
  return std::string(field);
}

void read_options(Fields& fields, ResolvConf& conf) {
  for (std::string_view field = fields.next(); !field.empty(); field = fields.next()) {
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = field.substr(0, colon);
    const std::optional<int> value = option_value(field.substr(colon + 1));
    if (!value) continue;
    if (key == "ndots") {
      // Needs no lower bound, as option_value rejects a minus sign; 0 is kept here, while timeout
      // and attempts rise to 1.
      conf.ndots = std::min(*value, kResolvMaxNdots);
    } else if (key == "timeout") {
      conf.timeout = std::chrono::seconds(std::clamp(*value, 1, kResolvMaxTimeoutSeconds));
    } else if (key == "attempts") {
      conf.attempts = std::clamp(*value, 1, kResolvMaxAttempts);
    }
  }
}

}  // namespace

std::string name_server_text(const NameServer& server) {
  return addr::endpoint_text(server.address, server.port);
}

NameServer default_name_server() {
  NameServer server;
  server.address.bytes[0] = 127;
  server.address.bytes[3] = 1;
  return server;
}

ResolvConf parse_resolv_conf(std::string_view text, std::string_view host_name) {
  ResolvConf conf;
  bool search_given = false;
  while (!text.empty()) {
    Fields fields(base::next_line(text));

    const std::string_view keyword = fields.next();
    if (keyword == "nameserver") {
      if (conf.servers.size() >= kResolvMaxServers) continue;
      if (std::optional<addr::IpAddress> address = addr::parse_ip_literal(fields.next())) {
        conf.servers.push_back(NameServer{std::move(*address), 53});
      }
    } else if (keyword == "domain" || keyword == "search") {
      search_given = true;
      // Cleared before any domain is read, so a bare "search" line leaves the list empty and, with
      // search_given set, also rules out the host name's domain.
      conf.search.clear();
      for (std::string_view field = fields.next(); !field.empty(); field = fields.next()) {
        if (keyword == "domain" && !conf.search.empty()) break;
        if (conf.search.size() >= kResolvMaxSearch) break;
        std::optional<std::string> domain = search_domain(field);
        // The comparison is exact, so spellings that differ in case both stay and each takes a
        // place.
        if (domain &&
            std::find(conf.search.begin(), conf.search.end(), *domain) == conf.search.end()) {
          conf.search.push_back(std::move(*domain));
        }
      }
    } else if (keyword == "options") {
      read_options(fields, conf);
    }
  }
  if (conf.servers.empty()) conf.servers.push_back(default_name_server());
  if (!search_given) {
    const std::size_t dot = host_name.find('.');
    if (dot != std::string_view::npos) {
      // For the host "web1.eu.example.com" this stores "eu.example.com".
      if (std::optional<std::string> domain = search_domain(host_name.substr(dot + 1))) {
        conf.search.push_back(std::move(*domain));
      }
    }
  }
  return conf;
}

}  // namespace serving::dns
