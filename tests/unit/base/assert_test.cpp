#include "serving/base/assert.h"

#include <gtest/gtest.h>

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
#endif

}  // namespace
}  // namespace serving::base
