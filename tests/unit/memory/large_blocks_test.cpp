/*
 * Checks the store of large memory blocks through its block sizes, its kept total and the client
 * memory budget. The store and the budget outlive a single test, so the tests that take blocks
 * first empty the store and then measure against the budget's reading at that point.
 */
#include "serving/memory/large_blocks.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdint>
#include <vector>

#include "serving/memory/budget.h"

namespace serving::memory {
namespace {

std::int64_t now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Widened before the multiplication, so the product is 64-bit even where time_t is narrower.
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

TEST(LargeBlocks, SizesArePowersOfTwoUpToAMebibyteThenStepsOf64KiB) {
  const struct {
    std::size_t need, size;
  } cases[] = {
      {128 * 1024, 128 * 1024},   {128 * 1024 + 1, 256 * 1024},
      {1024 * 1024, 1024 * 1024}, {1024 * 1024 + 1, 1024 * 1024 + 64 * 1024},
      {1085440, 17 * 64 * 1024},  // the largest head a connection keeps
  };
  for (const auto& c : cases) EXPECT_EQ(large_blocks::block_size(c.need), c.size) << c.need;
}

TEST(LargeBlocks, AGivenBlockIsReusedStillCountedAndFreedWhenIdleOrDropped) {
  large_blocks::drop(SIZE_MAX);
  const std::uint64_t before = client_memory().held();
  constexpr std::size_t kSize = 256 * 1024;
  void* block = large_blocks::take(kSize);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(client_memory().held(), before + kSize);
  large_blocks::give(block, kSize);
  EXPECT_EQ(large_blocks::kept(), kSize);
  EXPECT_EQ(client_memory().held(), before + kSize);  // kept: still counted
  EXPECT_EQ(large_blocks::take(kSize), block);        // the same block again
  EXPECT_EQ(large_blocks::kept(), 0u);
  large_blocks::give(block, kSize);

  // Not yet idle long enough: kept, and due within the idle time.
  const std::int64_t due = large_blocks::trim(now_ms());
  EXPECT_GT(due, 0);
  EXPECT_LE(due, large_blocks::kIdleMs);
  // A time past the idle limit is passed in instead of slept through; -1 comes back once no block
  // is left to wait for.
  EXPECT_EQ(large_blocks::trim(now_ms() + large_blocks::kIdleMs + 1), -1);
  EXPECT_EQ(large_blocks::kept(), 0u);
  EXPECT_EQ(client_memory().held(), before);

  large_blocks::give(large_blocks::take(kSize), kSize);
  // Blocks are freed whole: asking for one byte releases all 262144.
  EXPECT_EQ(large_blocks::drop(1), kSize);
  EXPECT_EQ(client_memory().held(), before);
}

TEST(LargeBlocks, NoMoreThanTheLimitIsKept) {
  large_blocks::drop(SIZE_MAX);
  const std::uint64_t before = client_memory().held();
  constexpr std::size_t kSize = 1024 * 1024;
  std::vector<void*> blocks;
  // Every block is taken before the first is given back, so none is reused and two exceed the
  // limit.
  for (std::size_t i = 0; i < large_blocks::kKeptLimit / kSize + 2; ++i) {
    blocks.push_back(large_blocks::take(kSize));
    ASSERT_NE(blocks.back(), nullptr);
  }
  for (void* b : blocks) large_blocks::give(b, kSize);
  // Exact equality needs kKeptLimit to be a multiple of kSize.
  EXPECT_EQ(large_blocks::kept(), large_blocks::kKeptLimit);
  EXPECT_EQ(client_memory().held(), before + large_blocks::kKeptLimit);
  large_blocks::drop(SIZE_MAX);
  EXPECT_EQ(client_memory().held(), before);
}

}  // namespace
}  // namespace serving::memory
