/*
 * Charges each share's size changes to one process-wide budget.
 */
#include "serving/base/memory_budget.h"

#include <new>

namespace serving::base {

MemoryBudget& client_memory() {
  static MemoryBudget budget(UINT64_MAX);
  return budget;
}

void BudgetShare::resize(std::size_t n) {
  if (n > bytes_) {
    // A refusal throws before bytes_ changes, keeping the old size.
    if (!client_memory().take(n - bytes_)) throw std::bad_alloc();
  } else {
    client_memory().give(bytes_ - n);
  }
  bytes_ = n;
}

}  // namespace serving::base
