#include "serving/memory/holders.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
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
    if (listener_ >= 0) close(listener_);
  }
  // Whether the holder's reading side was shut (a read ends at once).
  bool reading_shut(int i) {
    char c;
    return recv(ours_[i], &c, 1, MSG_DONTWAIT) == 0;
  }

  // A loopback connection from `source`: the client's end goes to ours_,
  // the server's (whose peer is `source`) is returned.
  int connection_from(const char* source) {
    if (listener_ < 0) {
      listener_ = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
      EXPECT_EQ(listen(listener_, 16), 0);
      socklen_t length = sizeof listening_at_;
      getsockname(listener_, reinterpret_cast<sockaddr*>(&listening_at_), &length);
    }
    const int client = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    EXPECT_EQ(bind(client, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&listening_at_), sizeof listening_at_),
              0);
    ours_.push_back(client);
    const int server = accept(listener_, nullptr, nullptr);
    theirs_.push_back(server);
    return server;
  }

  MemoryHolders holders_;
  int listener_ = -1;
  sockaddr_in listening_at_{};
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

TEST_F(MemoryHoldersTest, ThePeerHoldingTheMostGivesFirstHoweverSmallItsHolders) {
  // One client holds many small heads; others hold a larger one each, and
  // two of them the same in all.
  Holder a1(connection_from("127.0.0.2"), 100, evicted_, "a1");
  Holder a2(connection_from("127.0.0.2"), 110, evicted_, "a2");
  Holder a3(connection_from("127.0.0.2"), 90, evicted_, "a3");
  Holder victim(connection_from("127.0.0.3"), 150, evicted_, "victim");
  Holder even(connection_from("127.0.0.4"), 150, evicted_, "even");
  Holder pair1(connection_from("127.0.0.5"), 70, evicted_, "pair1");
  Holder pair2(connection_from("127.0.0.5"), 80, evicted_, "pair2");
  for (Holder* h : {&a1, &a2, &a3, &victim, &even, &pair1, &pair2}) holders_.settle(*h, true);

  // The many-headed client, asking for more, has no one else closed for it:
  // its own peer holds the most, and none of its own holds more than a2.
  ASSERT_TRUE(holders_.resume(a2));
  EXPECT_FALSE(holders_.reclaim(50, a2.account.held, &a2));
  EXPECT_TRUE(evicted_.empty());
  holders_.settle(a2, true);

  // The victim, growing, has the many-headed client's largest closed, and
  // the next, until that client holds less than it.
  ASSERT_TRUE(holders_.resume(victim));
  victim.grow(10);  // holds 160; its peer is listed at 150
  EXPECT_TRUE(holders_.reclaim(50, victim.account.held, &victim));
  EXPECT_TRUE(holders_.reclaim(50, victim.account.held, &victim));
  EXPECT_FALSE(holders_.reclaim(50, victim.account.held, &victim));
  EXPECT_EQ(evicted_, (std::vector<std::string>{"a2", "a1"}));
  holders_.settle(victim, true);

  // One not listed, holding nothing: the victim's peer now holds the most;
  // then the two that hold 150 in all, the larger holder between them
  // first, then the rest by what their peers hold.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(holders_.reclaim(10, 0));
  EXPECT_FALSE(holders_.reclaim(10, 0));
  EXPECT_EQ(evicted_,
            (std::vector<std::string>{"a2", "a1", "victim", "even", "pair2", "a3", "pair1"}));
  EXPECT_EQ(holders_.listed(), 0u);
}

TEST_F(MemoryHoldersTest, TheListingCountsItsOwnMemoryWhileAHolderIsListed) {
  const std::uint64_t before = client_memory().held();
  Holder holder(ours_[0], 100, evicted_, "holder");
  holders_.settle(holder, true);
  EXPECT_EQ(client_memory().held(), before + 100 + MemoryHolders::kListingCost);
  EXPECT_EQ(holder.account.held, 100u);
  ASSERT_TRUE(holders_.resume(holder));
  holders_.forget(holder);
  EXPECT_EQ(client_memory().held(), before + 100);
}

}  // namespace
}  // namespace serving::memory
