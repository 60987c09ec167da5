#pragma once
// What bounds the memory this process may really use, read once at start,
// and the client memory budget derived from it (budget.h).
//
// Three things can end a process that holds too much: the memory limit of
// its cgroup (a container's or a service unit's), the machine's memory, and
// its address space (RLIMIT_AS when set, and on a 32-bit build the 3 GiB of
// user space, less what is mapped already). The budget is a fixed share of
// the smallest, leaving the rest to what is not counted: the process's own
// start-up size, the workers' buffers, the allocator's slack and, in a
// cgroup, the kernel's socket buffers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace serving::memory {

// The budget's share of the smallest limit: one half.
inline constexpr std::uint64_t kBudgetShareDivisor = 2;

struct MemoryLimits {
  std::optional<std::uint64_t> cgroup;         // the cgroup's memory limit
  std::optional<std::uint64_t> physical;       // the machine's memory
  std::optional<std::uint64_t> address_space;  // address space left to map
};

// The budget for those limits: the smallest known one divided by
// kBudgetShareDivisor; unlimited (UINT64_MAX) when none is known.
std::uint64_t client_budget_for(const MemoryLimits& limits);

// The memory limit that applies to the cgroup named in `proc_self_cgroup`
// (the text of /proc/self/cgroup), with the cgroup file systems mounted
// under `root` (normally "/sys/fs/cgroup"). A v1 memory controller
// ("N:...memory...:/path", under root + "/memory") is read when there is
// one, as in the hybrid layout; else the unified hierarchy ("0::/path",
// under root). The smallest limit set on the cgroup or any ancestor counts
// ("memory.limit_in_bytes" on v1, "memory.max" on v2); a path that this
// mount does not show (a container's own view) falls back to the ancestors
// it does. Nothing when no limit is set or nothing can be read.
std::optional<std::uint64_t> cgroup_memory_limit(std::string_view proc_self_cgroup,
                                                 const std::string& root);

// The address space left to map, given the mapped total (the sum of
// /proc/self/maps), RLIMIT_AS's soft limit (nothing when unlimited) and
// whether the build is 32-bit.
std::optional<std::uint64_t> address_space_left(std::uint64_t mapped,
                                                std::optional<std::uint64_t> as_limit, bool narrow);

// The total size of the mappings listed in a /proc/PID/maps text.
std::uint64_t mapped_total(std::string_view proc_maps);

// This process's limits, read now. Missing files (a scratch image, no
// /proc) leave the limit they would tell unknown.
MemoryLimits read_memory_limits();

}  // namespace serving::memory
