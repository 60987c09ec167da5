#include "serving/memory/holders.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "serving/memory/budget.h"
#include "serving/memory/large_blocks.h"

namespace serving::memory {
namespace {

// A connection that holds `bytes` of the budget on a socket of its own;
// evicting it gives them back with its account current.
class Holder final : public MemoryHolder {
 public:
  Holder(int fd, std::size_t bytes, std::vector<std::string>& evicted, std::string name)
      : MemoryHolder(fd, &Holder::release), evicted_(evicted), name_(std::move(name)) {
    grow(bytes);
  }
  ~Holder() {
    const AccountScope scope(&account);
    client_memory().give(account.held);
  }

  void grow(std::size_t bytes) {
    const AccountScope scope(&account);
    ASSERT_TRUE(client_memory().take(bytes));
  }

  static void release(MemoryHolder& holder) {
    auto& h = static_cast<Holder&>(holder);
    h.evicted_.push_back(h.name_);
    client_memory().give(h.account.held);  // the account is this one's
  }

 private:
  std::vector<std::string>& evicted_;
  std::string name_;
};

class MemoryHoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    large_blocks::drop(SIZE_MAX);  // kept blocks would be freed first
    for (int i = 0; i < 4; ++i) {
      int pair[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
      ours_.push_back(pair[0]);
      theirs_.push_back(pair[1]);
    }
  }
  void TearDown() override {
    for (int fd : ours_) close(fd);
    for (int fd : theirs_) close(fd);
  }
  // Whether the holder's reading side was shut (a read ends at once).
  bool reading_shut(int i) {
    char c;
    return recv(ours_[i], &c, 1, MSG_DONTWAIT) == 0;
  }

  MemoryHolders holders_;
  std::vector<std::string> evicted_;
  std::vector<int> ours_;
  std::vector<int> theirs_;
};

TEST_F(MemoryHoldersTest, TheLargestWaitingHoldersGoFirstAndOnlyThoseLargerThanTheOneAsking) {
  Holder small(ours_[0], 100, evicted_, "small");
  Holder large(ours_[1], 300, evicted_, "large");
  Holder middle(ours_[2], 200, evicted_, "middle");
  for (Holder* h : {&small, &large, &middle}) holders_.settle(*h, true);
  EXPECT_EQ(holders_.listed(), 3u);

  // One that holds 150 may have the two larger closed, not the smaller.
  EXPECT_TRUE(holders_.reclaim(50, 150));
  EXPECT_TRUE(holders_.reclaim(50, 150));
  EXPECT_FALSE(holders_.reclaim(50, 150));
  EXPECT_EQ(evicted_, (std::vector<std::string>{"large", "middle"}));
  EXPECT_EQ(large.account.held, 0u);
  EXPECT_TRUE(reading_shut(1));
  EXPECT_FALSE(reading_shut(0));
  // Their workers find them evicted; the other is theirs again.
  EXPECT_FALSE(holders_.resume(large));
  EXPECT_FALSE(holders_.resume(middle));
  EXPECT_TRUE(holders_.resume(small));
  // A newcomer that holds nothing may have it closed too, once it waits.
  EXPECT_FALSE(holders_.reclaim(50, 0));
  holders_.settle(small, true);
  EXPECT_TRUE(holders_.reclaim(50, 0));
  EXPECT_EQ(holders_.listed(), 0u);
}

TEST_F(MemoryHoldersTest, HoldersBeingServedOrHoldingNothingAreNeverClosed) {
  Holder served(ours_[0], 500, evicted_, "served");
  Holder waiting(ours_[1], 100, evicted_, "waiting");
  Holder empty(ours_[2], 0, evicted_, "empty");
  holders_.settle(served, false);  // its worker comes back to it first
  holders_.settle(waiting, true);
  holders_.settle(empty, true);
  EXPECT_EQ(holders_.listed(), 2u);  // one holding nothing is not listed
  EXPECT_TRUE(holders_.reclaim(10, 0));
  EXPECT_FALSE(holders_.reclaim(10, 0));
  EXPECT_EQ(evicted_, (std::vector<std::string>{"waiting"}));

  // Resumed by its worker, a holder is out of reach until it waits again.
  Holder back(ours_[3], 700, evicted_, "back");
  holders_.settle(back, true);
  ASSERT_TRUE(holders_.resume(back));
  EXPECT_FALSE(holders_.reclaim(10, 0));
  holders_.forget(back);
  holders_.forget(served);
  EXPECT_EQ(holders_.listed(), 0u);
}

TEST_F(MemoryHoldersTest, AHolderIsListedAtWhatItHoldsWhenItLastWaited) {
  Holder first(ours_[0], 100, evicted_, "first");
  Holder second(ours_[1], 200, evicted_, "second");
  holders_.settle(first, true);
  holders_.settle(second, true);
  ASSERT_TRUE(holders_.resume(first));
  first.grow(400);
  holders_.settle(first, true);
  EXPECT_TRUE(holders_.reclaim(10, 0));
  EXPECT_EQ(evicted_, (std::vector<std::string>{"first"}));
  ASSERT_TRUE(holders_.resume(second));
  holders_.forget(second);
}

}  // namespace
}  // namespace serving::memory
