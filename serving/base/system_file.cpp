#include "serving/base/system_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace serving::base {
namespace {

// The first buffer for a file that reports no size (the kernel's files):
// big enough for most of them in one read, small enough not to matter.
constexpr std::size_t kUnsizedFirstRead = 4096;

// Makes text `size` bytes long, keeping its first `kept`, in a buffer of
// exactly that size: growing a string in place may round its buffer up to
// twice what it was, past the bound the caller set.
void grow_exactly(std::string& text, std::size_t kept, std::size_t size) {
  std::string bigger;
  bigger.reserve(size);
  bigger.assign(text, 0, kept);
  bigger.resize(size);
  text.swap(bigger);
}

}  // namespace

SystemFile::SystemFile(const char* path) {
  do {
    fd_.reset(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  } while (!fd_.valid() && errno == EINTR);
  if (!fd_.valid()) return;
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    fd_.reset();
    return;
  }
  size_hint_ = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

std::size_t SystemFile::read(char* buffer, std::size_t size) {
  if (!fd_.valid() || size == 0) return 0;
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buffer, size);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
}

std::string read_system_file(const char* path, std::size_t bound) {
  std::string text;
  if (bound == 0) return text;
  SystemFile file(path);
  if (!file.present()) return text;
  // One byte past the bound tells a file that ends there from one that
  // goes on (no file reaches a bound of SIZE_MAX, which has no byte past
  // it); a file that tells its size is read in one go when it keeps it.
  const std::size_t want = bound < SIZE_MAX ? bound + 1 : bound;
  const std::uint64_t first =
      file.size_hint() > 0 ? file.size_hint() + 1 : std::uint64_t{kUnsizedFirstRead};
  grow_exactly(text, 0, static_cast<std::size_t>(std::min<std::uint64_t>(first, want)));
  std::size_t got = 0;
  while (got < want) {
    if (got == text.size()) {
      grow_exactly(text, got, text.size() <= want / 2 ? text.size() * 2 : want);
    }
    const std::size_t n = file.read(text.data() + got, text.size() - got);
    if (n == 0) break;
    got += n;
  }
  text.resize(got);
  if (got > bound) {
    const std::size_t newline = text.rfind('\n', bound - 1);
    text.resize(newline == std::string::npos ? 0 : newline + 1);
  }
  return text;
}

std::string_view next_line(std::string_view& text) {
  const std::size_t end = text.find('\n');
  const std::string_view line = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  return line;
}

}  // namespace serving::base
