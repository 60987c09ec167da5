/*
 * Works out how much memory client connections may hold, from the cgroup limit, the physical
 * memory and the address space still free. read_memory_limits does the asking, and passes the text
 * of the /proc files to parsers that keep no state between calls. A limit that is absent or
 * unreadable stays nullopt rather than zero, so client_budget_for can skip it and take its share
 * of the smallest one known.
 */
#include "serving/memory/limits.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "serving/base/system_file.h"

namespace serving::memory {
namespace {

// Small files of the kernel's; the maps of a process are larger.
constexpr std::size_t kLimitFileSize = 64 * 1024;
constexpr std::size_t kMapsFileSize = 4 * 1024 * 1024;

// The user space a 32-bit process can count on (4 GiB on a 64-bit kernel).
constexpr std::uint64_t kNarrowUserSpace = 3ULL << 30;

// v1 writes a page-rounded 2^63 - 1 for "no limit"; no real limit is that high.
constexpr std::uint64_t kNoLimitFrom = 1ULL << 62;

// The whole text must be a number: "4096\n" gives 4096, while an empty text, an overflowing number
// or v2's "max" gives nullopt, which callers read as no limit.
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The smallest limit in `file` of the cgroup at `path` (below `mount`) and
// of its ancestors.
std::optional<std::uint64_t> smallest_along(const std::string& mount, std::string_view path,
                                            const char* file) {
  std::optional<std::uint64_t> smallest;
  for (;;) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    // For "/a/b" this reads the file in /a/b, then in /a, then in the mount itself, since an
    // ancestor's lower limit binds its descendants too.
    const std::string name = mount + std::string(path) + "/" + file;
    if (std::optional<std::uint64_t> v =
            parse_decimal(base::read_system_file(name.c_str(), kLimitFileSize));
        v && *v < kNoLimitFrom) {
      smallest = smallest ? std::min(*smallest, *v) : *v;
    }
    if (path.empty()) return smallest;
    // The path must begin with '/', as cgroup_memory_limit checks: without one, rfind gives npos,
    // substr keeps everything and the loop never ends.
    path = path.substr(0, path.rfind('/'));
  }
}

}  // namespace

std::uint64_t client_budget_for(const MemoryLimits& limits) {
  std::uint64_t smallest = UINT64_MAX;
  for (const std::optional<std::uint64_t>& limit :
       {limits.cgroup, limits.physical, limits.address_space}) {
    if (limit) smallest = std::min(smallest, *limit);
  }
  // UINT64_MAX means no limit is known and is passed on undivided.
  return smallest == UINT64_MAX ? smallest : smallest / kBudgetShareDivisor;
}

std::optional<std::uint64_t> cgroup_memory_limit(std::string_view proc_self_cgroup,
                                                 const std::string& root) {
  std::optional<std::string_view> v1_path;
  std::optional<std::string_view> v2_path;
  while (!proc_self_cgroup.empty()) {
    const std::string_view line = base::next_line(proc_self_cgroup);
    // hierarchy-ID:controller-list:path
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    if (path.empty() || path.front() != '/') continue;
    // The v2 hierarchy has a line of the form "0::/path".
    if (id == "0" && controllers.empty()) {
      v2_path = path;
      continue;
    }
    for (std::string_view rest = controllers; !rest.empty();) {
      const std::size_t comma = rest.find(',');
      // Whole names are compared, so "cpu,memory" matches at its second item.
      if (rest.substr(0, comma) == "memory") v1_path = path;
      rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
    }
  }
  // With both hierarchies mounted, a memory controller listed under v1 is not available in v2, so
  // v1 decides.
  if (v1_path) return smallest_along(root + "/memory", *v1_path, "memory.limit_in_bytes");
  if (v2_path) return smallest_along(root, *v2_path, "memory.max");
  return std::nullopt;
}

std::optional<std::uint64_t> address_space_left(std::uint64_t mapped,
                                                std::optional<std::uint64_t> as_limit,
                                                bool narrow) {
  std::optional<std::uint64_t> space = as_limit;
  if (narrow) space = space ? std::min(*space, kNarrowUserSpace) : kNarrowUserSpace;
  if (!space) return std::nullopt;
  // Compared first because the unsigned difference would wrap. A narrow process with a 4 GiB limit
  // and 1 GiB mapped has 3 - 1 = 2 GiB left.
  return *space > mapped ? *space - mapped : 0;
}

std::uint64_t mapped_total(std::string_view proc_maps) {
  std::uint64_t total = 0;
  while (!proc_maps.empty()) {
    const std::string_view line = base::next_line(proc_maps);
    // start-end perms ...
    std::uint64_t start = 0;
    std::uint64_t stop = 0;
    const char* p = line.data();
    const char* last = line.data() + line.size();
    auto [dash, ec1] = std::from_chars(p, last, start, 16);
    if (ec1 != std::errc() || dash == last || *dash != '-') continue;
    auto [after, ec2] = std::from_chars(dash + 1, last, stop, 16);
    if (ec2 != std::errc() || stop < start) continue;
    // The end address is exclusive: "1000-3000" adds 0x2000, or 8192 bytes.
    total += stop - start;
  }
  return total;
}

MemoryLimits read_memory_limits() {
  MemoryLimits limits;
  limits.cgroup = cgroup_memory_limit(base::read_system_file("/proc/self/cgroup", kLimitFileSize),
                                      "/sys/fs/cgroup");
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  if (pages > 0 && page_size > 0) {
    // Widened before multiplying: 1048576 pages of 4096 bytes are 4 GiB, too many for a 32-bit
    // long.
    limits.physical = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
  }
  std::optional<std::uint64_t> as_limit;
  rlimit as = {};
  if (getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY) {
    as_limit = static_cast<std::uint64_t>(as.rlim_cur);
  }
  limits.address_space =
      address_space_left(mapped_total(base::read_system_file("/proc/self/maps", kMapsFileSize)),
                         as_limit, sizeof(void*) == 4);
  return limits;
}

}  // namespace serving::memory
