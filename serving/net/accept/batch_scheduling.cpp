/*
 * Moves the calling thread from the default scheduling policy to batch.
 */
#include "serving/net/accept/batch_scheduling.h"

#include <sched.h>

namespace serving::net {

bool prefer_batch_scheduling() {
  const int policy = sched_getscheduler(0);
  if (policy == SCHED_BATCH) return true;
  // A failed query (-1) also ends here.
  if (policy != SCHED_OTHER) return false;
  const sched_param param = {};
  return sched_setscheduler(0, SCHED_BATCH, &param) == 0;
}

}  // namespace serving::net
