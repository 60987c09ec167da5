#include "serving/memory/holders.h"

#include <sched.h>
#include <sys/socket.h>

#include "serving/base/assert.h"
#include "serving/memory/large_blocks.h"

namespace serving::memory {
namespace {

// Written only by an evicting thread; read by the task dump, in a signal
// handler.
std::atomic<std::uint64_t> g_evictions{0};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "the task dump reads it");

}  // namespace

bool MemoryHolders::resume(MemoryHolder& holder) {
  std::uint8_t state = MemoryHolder::kWaiting;
  if (holder.state_.compare_exchange_strong(state, MemoryHolder::kServing,
                                            std::memory_order_acquire) ||
      state == MemoryHolder::kServing) {
    return true;
  }
  // The evicting thread's wake-up may be this very event: waiting here is
  // what keeps it from being lost.
  while (state == MemoryHolder::kEvicting) {
    sched_yield();
    state = holder.state_.load(std::memory_order_acquire);
  }
  SERVING_ASSERT(state == MemoryHolder::kEvicted, "a holder its worker left is waiting or evicted");
  return false;
}

void MemoryHolders::settle(MemoryHolder& holder, bool waiting_on_peer) {
  SERVING_ASSERT(holder.state_.load(std::memory_order_relaxed) == MemoryHolder::kServing,
                 "only the worker serving a holder settles it");
  const std::size_t held = holder.account.held;
  if (held != holder.listed_) {
    const std::lock_guard<std::mutex> hold(lock_);
    if (holder.listed_ != 0 && held != 0) {
      // Moved, not made again: a listed holder's size changes without
      // allocating.
      auto node = listing_.extract(holder.where_);
      node.key() = held;
      holder.where_ = listing_.insert(std::move(node));
    } else if (held != 0) {
      holder.where_ = listing_.emplace(held, &holder);
    } else {
      listing_.erase(holder.where_);
    }
    holder.listed_ = held;
  }
  if (waiting_on_peer) holder.state_.store(MemoryHolder::kWaiting, std::memory_order_release);
}

void MemoryHolders::forget(MemoryHolder& holder) {
  const std::uint8_t state = holder.state_.load(std::memory_order_relaxed);
  SERVING_ASSERT(state == MemoryHolder::kServing || state == MemoryHolder::kEvicted,
                 "only the worker serving a holder, or closing it evicted, forgets it");
  if (holder.listed_ == 0) return;
  const std::lock_guard<std::mutex> hold(lock_);
  listing_.erase(holder.where_);
  holder.listed_ = 0;
}

bool MemoryHolders::reclaim(std::size_t need, std::size_t holding) {
  // Blocks kept for reuse are no one's: they go first.
  if (large_blocks::drop(need) > 0) return true;
  MemoryHolder* victim = nullptr;
  {
    const std::lock_guard<std::mutex> hold(lock_);
    for (auto at = listing_.begin(); at != listing_.end() && at->first > holding; ++at) {
      std::uint8_t state = MemoryHolder::kWaiting;
      if (at->second->state_.compare_exchange_strong(state, MemoryHolder::kEvicting,
                                                     std::memory_order_acquire)) {
        victim = at->second;
        listing_.erase(at);
        victim->listed_ = 0;
        break;
      }
    }
  }
  if (victim == nullptr) return false;
  evict(*victim);
  return true;
}

void MemoryHolders::evict(MemoryHolder& victim) {
  SERVING_ASSERT(victim.state_.load(std::memory_order_relaxed) == MemoryHolder::kEvicting,
                 "only a holder this thread's exchange won is evicted");
  {
    const AccountScope scope(&victim.account);
    victim.release_held_(victim);
  }
  // Its worker sees the reading side shut as an event, and closes it then;
  // nothing is sent to the peer. The socket stays open (its worker closes
  // it only once evicted), so this cannot reach a connection made later on
  // the same descriptor number.
  shutdown(victim.fd_, SHUT_RD);
  g_evictions.fetch_add(1, std::memory_order_relaxed);
  victim.state_.store(MemoryHolder::kEvicted, std::memory_order_release);
}

std::uint64_t evictions() { return g_evictions.load(std::memory_order_relaxed); }

std::size_t MemoryHolders::listed() const {
  const std::lock_guard<std::mutex> hold(lock_);
  return listing_.size();
}

MemoryHolders& memory_holders() {
  // Never destroyed: workers run until the process ends, and may still be
  // closing connections while it exits.
  static MemoryHolders* const holders = new MemoryHolders;
  return *holders;
}

bool reclaim_client_memory(std::size_t need, std::size_t holding) {
  return memory_holders().reclaim(need, holding);
}

}  // namespace serving::memory
