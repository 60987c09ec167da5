/*
 * Keeps two counts of client bytes: a shared atomic total checked against the limit, and the
 * account current on the calling thread. A take charges the account only once the total accepts
 * it. Shares draw on both through one process-wide budget.
 */
#include "serving/memory/budget.h"

#include <new>

#include "serving/base/assert.h"

namespace serving::memory {

namespace {

thread_local MemoryAccount* current_account = nullptr;

}  // namespace

AccountScope::AccountScope(MemoryAccount* account) : before_(current_account) {
  current_account = account;
}

AccountScope::~AccountScope() { current_account = before_; }

bool MemoryBudget::take(std::size_t n) {
  bool taken = try_take(n);
  // Another thread may take the freed room first, so this retries until the reclaimer gives up.
  while (!taken && reclaimer_ != nullptr && reclaimer_(n, current_account)) {
    taken = try_take(n);
  }
  if (taken) attach(n);
  return taken;
}

void MemoryBudget::give(std::size_t n) {
  detach(n);
  held_.fetch_sub(n, std::memory_order_relaxed);
}

void MemoryBudget::detach(std::size_t n) {
  if (current_account == nullptr) return;
  // Bytes taken under one account cannot be given back under another without detach and attach
  // between.
  SERVING_ASSERT(current_account->held >= n, "an account gives back only what it took");
  current_account->held -= n;
}

void MemoryBudget::attach(std::size_t n) {
  if (current_account != nullptr) current_account->held += n;
}

MemoryBudget& client_memory() {
  static MemoryBudget budget(UINT64_MAX);
  return budget;
}

void BudgetShare::resize(std::size_t n) {
  // Growing from 100 to 150 takes only 50; a refusal throws before bytes_ changes.
  if (n > bytes_) {
    if (!client_memory().take(n - bytes_)) throw std::bad_alloc();
  } else {
    client_memory().give(bytes_ - n);
  }
  bytes_ = n;
}

}  // namespace serving::memory
