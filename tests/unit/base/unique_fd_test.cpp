/*
 * Checks that UniqueFd closes a descriptor when its ownership ends, by destruction, reset or
 * assignment, and leaves it open after a release. The tests keep the raw number in a plain int and
 * ask the kernel about it once the owner has changed.
 */
#include "serving/base/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

namespace serving::base {
namespace {

int open_null() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

// F_GETFD changes nothing and fails for a number that is not open, so -1 means closed.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesWhatItOwnsWhenDestroyed) {
  int fd = -1;
  {
    UniqueFd owner(open_null());
    fd = owner.get();
    ASSERT_TRUE(owner.valid());
    ASSERT_TRUE(is_open(fd));
  }
  EXPECT_FALSE(is_open(fd));
}

TEST(UniqueFd, ReleaseHandsTheDescriptorOn) {
  int fd = -1;
  {
    UniqueFd owner(open_null());
    fd = owner.release();
    EXPECT_FALSE(owner.valid());
  }
  EXPECT_TRUE(is_open(fd));
  ::close(fd);
}

TEST(UniqueFd, MovedDescriptorIsClosedOnceByItsLastOwner) {
  UniqueFd first(open_null());
  const int fd = first.get();
  UniqueFd second(std::move(first));
  EXPECT_EQ(first.get(), -1);
  second.reset();
  EXPECT_FALSE(is_open(fd));
  // The number is free again; a descriptor opened now may get it, and the
  // moved-from owner must not close that one.
  UniqueFd reused(open_null());
  first = UniqueFd();
  EXPECT_TRUE(is_open(reused.get()));
}

TEST(UniqueFd, AssigningClosesTheOldDescriptorAndKeepsTheNew) {
  UniqueFd target(open_null());
  const int old_fd = target.get();
  UniqueFd source(open_null());
  const int new_fd = source.get();
  target = std::move(source);
  EXPECT_FALSE(is_open(old_fd));
  EXPECT_EQ(target.get(), new_fd);
  EXPECT_TRUE(is_open(new_fd));
  // Going through a reference makes this a self-move: an assignment that closed the target's
  // descriptor first would leave it holding a dead number.
  UniqueFd& same = target;
  target = std::move(same);
  EXPECT_TRUE(is_open(new_fd));
  target.reset(new_fd);
  EXPECT_TRUE(is_open(new_fd));
}

}  // namespace
}  // namespace serving::base
