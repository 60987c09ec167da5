#include "serving/memory/limits.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace serving::memory {
namespace {

// A fake cgroup mount: directories and limit files under a temporary root,
// never the machine's own.
class FakeCgroups : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/fake_cgroups_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    for (auto p = made_.rbegin(); p != made_.rend(); ++p) ::remove(p->c_str());
    ::rmdir(root_.c_str());
  }
  // Writes `text` to root/relative, making the directories on the way.
  void put(const std::string& relative, const std::string& text) {
    std::string path = root_;
    std::size_t at = 1;
    for (std::size_t slash; (slash = relative.find('/', at)) != std::string::npos; at = slash + 1) {
      path = root_ + relative.substr(0, slash);
      if (::mkdir(path.c_str(), 0755) == 0) made_.push_back(path);
    }
    std::ofstream(root_ + relative) << text;
    made_.push_back(root_ + relative);
  }
  std::string root_;
  std::vector<std::string> made_;
};

TEST_F(FakeCgroups, UnifiedHierarchyTakesTheSmallestMaxAlongThePath) {
  put("/memory.max", "max\n");  // the root cgroup has no file in reality; "max" alike
  put("/system.slice/memory.max", "4294967296\n");
  put("/system.slice/app.service/memory.max", "max\n");
  const std::string cgroup = "0::/system.slice/app.service\n";
  EXPECT_EQ(cgroup_memory_limit(cgroup, root_), 4294967296u);
  put("/system.slice/app.service/memory.max", "536870912\n");
  EXPECT_EQ(cgroup_memory_limit(cgroup, root_), 536870912u);
  // A container's own view: its cgroup is the mount's root.
  EXPECT_EQ(cgroup_memory_limit("0::/\n", root_), std::nullopt);
  // Not shown below this mount: the ancestors it shows still count.
  EXPECT_EQ(cgroup_memory_limit("0::/system.slice/gone.service\n", root_), 4294967296u);
}

TEST_F(FakeCgroups, VersionOneAndTheHybridLayoutReadTheMemoryController) {
  constexpr const char* kNoLimit = "9223372036854771712\n";
  put("/memory/memory.limit_in_bytes", kNoLimit);
  put("/memory/jobs/memory.limit_in_bytes", kNoLimit);
  put("/memory/jobs/one/memory.limit_in_bytes", "268435456\n");
  // A unified hierarchy beside it has no memory controller and no say.
  put("/unified/jobs/one/memory.max", "1024\n");
  const std::string v1 = "4:memory:/jobs/one\n3:cpu,cpuacct:/\n";
  const std::string hybrid = "9:name=systemd:/\n4:cpuset,memory:/jobs/one\n0::/jobs/one\n";
  EXPECT_EQ(cgroup_memory_limit(v1, root_), 268435456u);
  EXPECT_EQ(cgroup_memory_limit(hybrid, root_), 268435456u);
  EXPECT_EQ(cgroup_memory_limit("4:memory:/jobs\n", root_), std::nullopt);
}

TEST_F(FakeCgroups, WhatCannotBeReadSetsNoLimit) {
  put("/bad/memory.max", "lots\n");
  put("/empty/memory.max", "");
  for (const char* cgroup : {"", "garbage\n", "0::relative\n", "0::/bad\n", "0::/empty\n",
                             "0::/missing\n", "4:memory\n"}) {
    EXPECT_EQ(cgroup_memory_limit(cgroup, root_), std::nullopt) << cgroup;
  }
  EXPECT_EQ(cgroup_memory_limit("0::/\n", root_ + "/nowhere"), std::nullopt);
}

TEST(MemoryLimits, TheBudgetIsAHalfOfTheSmallestKnownLimit) {
  const std::uint64_t gib = 1ULL << 30;
  EXPECT_EQ(client_budget_for({}), UINT64_MAX);
  EXPECT_EQ(client_budget_for({std::nullopt, 16 * gib, std::nullopt}), 8 * gib);
  EXPECT_EQ(client_budget_for({gib, 16 * gib, std::nullopt}), gib / 2);
  EXPECT_EQ(client_budget_for({4 * gib, 16 * gib, 2 * gib}), gib);
  EXPECT_EQ(client_budget_for({std::nullopt, std::nullopt, 0}), 0u);
}

TEST(MemoryLimits, AddressSpaceLeftIsTheLimitLessWhatIsMapped) {
  const std::uint64_t mib = 1ULL << 20;
  EXPECT_EQ(address_space_left(100 * mib, std::nullopt, false), std::nullopt);
  EXPECT_EQ(address_space_left(100 * mib, 512 * mib, false), 412 * mib);
  EXPECT_EQ(address_space_left(600 * mib, 512 * mib, false), 0u);
  // A 32-bit process has 3 GiB whatever its limit says.
  EXPECT_EQ(address_space_left(100 * mib, std::nullopt, true), 3072 * mib - 100 * mib);
  EXPECT_EQ(address_space_left(100 * mib, 8192 * mib, true), 3072 * mib - 100 * mib);
  EXPECT_EQ(address_space_left(100 * mib, 512 * mib, true), 412 * mib);
}

TEST(MemoryLimits, MappedTotalSumsTheMappings) {
  const std::string maps =
      "00400000-00452000 r-xp 00000000 08:02 173521      /usr/bin/app\n"
      "7ffd6c1d1000-7ffd6c1f2000 rw-p 00000000 00:00 0   [stack]\n"
      "not a mapping\n"
      "ffffffffff600000-ffffffffff601000 --xp 00000000 00:00 0 [vsyscall]";
  EXPECT_EQ(mapped_total(maps), 0x52000u + 0x21000u + 0x1000u);
  EXPECT_EQ(mapped_total(""), 0u);
}

TEST(MemoryLimits, ThisProcessAlwaysHasABudget) {
  // Physical memory is always known, so the budget is never unlimited.
  const MemoryLimits limits = read_memory_limits();
  ASSERT_TRUE(limits.physical.has_value());
  EXPECT_GT(*limits.physical, 0u);
  EXPECT_LT(client_budget_for(limits), UINT64_MAX);
}

}  // namespace
}  // namespace serving::memory
