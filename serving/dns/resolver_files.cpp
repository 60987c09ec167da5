#include "serving/dns/resolver_files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>

#include "serving/base/unique_fd.h"

namespace serving {

std::string read_resolver_file(const char* path, std::size_t limit) {
  std::string text;
  if (limit == 0) return text;
  // O_NONBLOCK so that a FIFO put in the file's place cannot hang the open.
  const UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return text;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return text;
  // One byte past the limit tells a file that ends there from one that
  // goes on.
  std::size_t want = limit + 1;
  if (st.st_size >= 0 && static_cast<unsigned long long>(st.st_size) < want) {
    want = static_cast<std::size_t>(st.st_size) + 1;
  }
  text.resize(want);
  std::size_t got = 0;
  while (got < limit + 1) {
    if (got == text.size()) text.resize(std::min(text.size() * 2, limit + 1));
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  if (got > limit) {
    const std::size_t newline = text.rfind('\n', limit - 1);
    text.resize(newline == std::string::npos ? 0 : newline + 1);
  }
  return text;
}

std::string local_host_name() {
  struct utsname names {};
  if (::uname(&names) != 0) return {};
  return names.nodename;
}

std::string_view next_resolver_field(std::string_view& line) {
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
  };
  std::size_t start = 0;
  while (start < line.size() && is_space(line[start])) ++start;
  std::size_t end = start;
  while (end < line.size() && !is_space(line[end])) ++end;
  const std::string_view field = line.substr(start, end - start);
  line.remove_prefix(end);
  return field;
}

}  // namespace serving
