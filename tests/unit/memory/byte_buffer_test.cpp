#include "serving/memory/byte_buffer.h"

#include <gtest/gtest.h>

#include <string>

#include "serving/memory/budget.h"

namespace serving::memory {
namespace {

// Sets the process-wide budget for one test and puts it back after.
class BudgetLimit {
 public:
  explicit BudgetLimit(std::uint64_t limit) : before_(client_memory().limit()) {
    client_memory().set_limit(client_memory().held() + limit);
  }
  ~BudgetLimit() { client_memory().set_limit(before_); }

 private:
  std::uint64_t before_;
};

TEST(ByteBuffer, GrowsToWhatIsNeededNotToTheNextPowerOfTwo) {
  ByteBuffer b;
  ASSERT_TRUE(b.append(std::string(1000, 'a')));
  EXPECT_EQ(b.capacity(), 1000u);  // a first piece takes just its size
  ASSERT_TRUE(b.append(std::string(600, 'b'), 1500));
  EXPECT_EQ(b.capacity(), 1600u);  // doubling stops at the most, unless more is needed
  ASSERT_TRUE(b.append(std::string(10, 'c')));
  EXPECT_EQ(b.capacity(), 3200u);
  EXPECT_EQ(b.view(), std::string(1000, 'a') + std::string(600, 'b') + std::string(10, 'c'));
}

TEST(ByteBuffer, AFewBytesLeftOfALargeBufferMoveToASmallOne) {
  ByteBuffer b;
  const std::uint64_t before = client_memory().held();
  ASSERT_TRUE(b.append(std::string(100000, 'h') + "GET /"));
  b.consume(100000);
  EXPECT_EQ(b.view(), "GET /");
  EXPECT_EQ(b.capacity(), 5u);
  EXPECT_EQ(client_memory().held(), before + 5);
  // Most of it left: it stays where it is.
  ASSERT_TRUE(b.append(std::string(9000, 'x')));
  const std::size_t cap = b.capacity();
  b.consume(100);
  EXPECT_EQ(b.capacity(), cap);
  b.consume(b.view().size());
  EXPECT_EQ(b.capacity(), 0u);
  EXPECT_EQ(client_memory().held(), before);
}

TEST(ByteBuffer, TheBudgetRefusesGrowthAndLeavesTheBufferAsItWas) {
  ByteBuffer b;
  ASSERT_TRUE(b.append("keep"));
  BudgetLimit limit(1000);
  EXPECT_FALSE(b.append(std::string(2000, 'x')));
  EXPECT_EQ(b.view(), "keep");
  EXPECT_TRUE(b.append(std::string(500, 'y')));
  ByteBuffer other;
  EXPECT_FALSE(other.append(std::string(600, 'z')));  // the two share one budget
  b.release();
  EXPECT_TRUE(other.append(std::string(600, 'z')));
}

TEST(ByteBuffer, ALargeBufferGrowsWithTheBudgetOfItsNewSizeAlone) {
  ByteBuffer b;
  // A block of 1 MiB. (A size the compiler cannot see: it would warn of a
  // copy past a buffer that the sizes it guesses cannot have.)
  volatile std::size_t size = 1000000;
  const std::string start(size, 'a');
  ASSERT_TRUE(b.append(start));
  ASSERT_EQ(b.capacity(), 1024u * 1024);
  // Room for the next block's growth, not for the next block beside this one.
  const BudgetLimit room(64 * 1024);
  ASSERT_TRUE(b.append(std::string(60000, 'b'), 1100000));
  EXPECT_EQ(b.capacity(), 1024u * 1024 + 64 * 1024);
  EXPECT_EQ(b.view(), start + std::string(60000, 'b'));
  EXPECT_FALSE(b.append(std::string(100000, 'c'), 1200000));  // past the room: refused, unchanged
  EXPECT_EQ(b.view().size(), 1060000u);
}

}  // namespace
}  // namespace serving::memory
