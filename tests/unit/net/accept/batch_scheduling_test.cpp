#include "serving/net/accept/batch_scheduling.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

namespace serving::net {
namespace {

struct Outcome {
  bool started = false;  // the thread got its starting policy and nice value
  bool batch = false;
  int policy = -1;
  int nice = -100;
};

// Runs the call on a thread of its own, so the test's threads keep theirs.
Outcome run_on_thread(int start_policy, int start_nice) {
  Outcome outcome;
  std::thread thread([&] {
    const sched_param param = {};
    const auto tid = static_cast<id_t>(syscall(SYS_gettid));
    outcome.started = sched_setscheduler(0, start_policy, &param) == 0 &&
                      setpriority(PRIO_PROCESS, tid, start_nice) == 0;
    outcome.batch = prefer_batch_scheduling();
    outcome.policy = sched_getscheduler(0);
    outcome.nice = getpriority(PRIO_PROCESS, tid);
  });
  thread.join();
  return outcome;
}

TEST(BatchScheduling, OnlyTheDefaultPolicyIsChanged) {
  struct Case {
    int start;
    bool batch;
    int policy;
  };
  // Batch first: a machine that refuses it skips the test before the
  // default policy's case could fail for that reason.
  const Case cases[] = {
      {SCHED_BATCH, true, SCHED_BATCH},
      {SCHED_OTHER, true, SCHED_BATCH},
      {SCHED_IDLE, false, SCHED_IDLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    const Outcome outcome = run_on_thread(c.start, 5);
    if (!outcome.started) GTEST_SKIP() << "this machine refuses the starting policy";
    EXPECT_EQ(outcome.batch, c.batch);
    EXPECT_EQ(outcome.policy, c.policy);
    EXPECT_EQ(outcome.nice, 5);
  }
}

}  // namespace
}  // namespace serving::net
