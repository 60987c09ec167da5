#include "serving/base/assert.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

namespace serving::base {
namespace {

#ifdef NDEBUG
TEST(Assert, ReleaseBuildsDoNotEvaluateTheCondition) {
  int evaluated = 0;
  SERVING_ASSERT(++evaluated == 0, "never checked");
  EXPECT_EQ(evaluated, 0);
}
#else
TEST(AssertDeathTest, BrokenConditionNamesTheCallerAndAborts) {
  int evaluated = 0;
  SERVING_ASSERT(++evaluated == 1, "checked once");
  EXPECT_EQ(evaluated, 1);
  EXPECT_DEATH(SERVING_ASSERT(evaluated == 2, "requires two"),
               "assert_test\\.cpp:[0-9]+: assertion failed: requires two \\(evaluated == 2\\)");
}

// The program handles SIGABRT itself (the operator's task dump, exit 2); a
// broken condition must still end by the signal, as a crash does.
void exit_two(int) { _exit(2); }

TEST(AssertDeathTest, EndsByTheSignalWhateverItsHandler) {
  EXPECT_EXIT(
      {
        signal(SIGABRT, exit_two);
        SERVING_ASSERT(false, "broken");
      },
      ::testing::KilledBySignal(SIGABRT), "assertion failed: broken");
}
#endif

}  // namespace
}  // namespace serving::base
