#pragma once
// TCP service names and their ports, for a listening address whose port is
// given by name (":http").
//
// The process-wide table is a built-in list overlaid by "/etc/services",
// read once, on first use. The file's syntax: "#" starts a comment that runs
// to the end of the line; fields are split on spaces, tabs, CR and LF; the
// second field is "PORT/PROTOCOL" with PORT a decimal number above 0 (and
// below 16777215); every other field of the line, the name and its aliases,
// maps to that port. Only protocol "tcp" is kept. A later line overrides an
// earlier one. Names are stored as written: lookups are exact.
//
// The reader works in a constant amount of memory per line whatever the
// file holds: lines of any length, binary garbage and huge files are read
// without buffering a line (the table itself grows with the number of
// distinct names of at most kMaxServiceNameLength bytes; longer names can
// never be looked up, so they are not stored).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace serving::addr {

inline constexpr std::size_t kMaxServiceNameLength = 25;

class ServiceTable {
 public:
  // An empty table.
  ServiceTable() = default;
  // The built-in entries: ftp 21, ftps 990, gopher 70, http 80, https 443,
  // imap2 143, imap3 220, imaps 993, pop3 110, pop3s 995, smtp 25,
  // submissions 465, ssh 22, telnet 23.
  static ServiceTable built_in();

  // Adds the TCP entries of a services-file text.
  void overlay_text(std::string_view text);
  // Reads the file at path to its end, in chunks, and adds its TCP entries.
  // A file that is absent (missing, unreadable, not a regular file: see
  // serving/base/system_file.h) adds nothing; a read error keeps what was
  // read so far.
  void overlay_file(const char* path);

  // The port stored for name, compared byte for byte. The value may exceed
  // 65535 when a services file says so; the caller judges the range.
  std::optional<int> find(std::string_view name) const;

  std::size_t size() const { return ports_.size(); }

 private:
  friend class ServicesReader;
  std::unordered_map<std::string, int> ports_;
};

// The built-in table overlaid by "/etc/services". Made on the first call,
// thread-safe; later calls return the same table, which is never changed.
const ServiceTable& system_service_table();

}  // namespace serving::addr
