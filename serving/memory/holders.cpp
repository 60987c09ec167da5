#include "serving/memory/holders.h"

#include <sched.h>
#include <sys/socket.h>

#include <cstdint>
#include <new>

#include "serving/base/assert.h"
#include "serving/memory/large_blocks.h"

namespace serving::memory {
namespace {

// Written only by an evicting thread; read by the task dump, in a signal
// handler.
std::atomic<std::uint64_t> g_evictions{0};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "the task dump reads it");

// The listing's cost, given back to the budget as no one's.
void give_listing_cost() {
  const AccountScope none(nullptr);
  client_memory().give(MemoryHolders::kListingCost);
}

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
    if (holder.listed_ == 0) {
      // First listed: its peer, and the listing's cost, are had outside
      // the lock (the budget's take may call the reclaimer, which takes it).
      if (!holder.keyed_) {
        holder.key_ = peer_of_socket(holder.fd_, reinterpret_cast<std::uintptr_t>(&holder));
        holder.keyed_ = true;
      }
      const AccountScope own(&holder.account);
      if (!client_memory().take(kListingCost)) throw std::bad_alloc();
      MemoryBudget::detach(kListingCost);
      try {
        const std::lock_guard<std::mutex> hold(lock_);
        list(holder, held);
      } catch (const std::bad_alloc&) {
        give_listing_cost();
        throw;
      }
    } else if (held == 0) {
      {
        const std::lock_guard<std::mutex> hold(lock_);
        unlist(holder);
      }
      give_listing_cost();
    } else {
      const std::lock_guard<std::mutex> hold(lock_);
      // Moved, not made again: a listed holder's size changes without
      // allocating.
      PeerHoldings& peer = *holder.peer_;
      auto node = peer.holders.extract(holder.where_);
      node.key() = held;
      holder.where_ = peer.holders.insert(std::move(node));
      peer.total = peer.total - holder.listed_ + held;
      holder.listed_ = held;
      rerank(peer);
    }
  }
  if (waiting_on_peer) holder.state_.store(MemoryHolder::kWaiting, std::memory_order_release);
}

void MemoryHolders::forget(MemoryHolder& holder) {
  const std::uint8_t state = holder.state_.load(std::memory_order_relaxed);
  SERVING_ASSERT(state == MemoryHolder::kServing || state == MemoryHolder::kEvicted,
                 "only the worker serving a holder, or closing it evicted, forgets it");
  if (holder.listed_ == 0) return;
  {
    const std::lock_guard<std::mutex> hold(lock_);
    unlist(holder);
  }
  give_listing_cost();
}

void MemoryHolders::list(MemoryHolder& holder, std::size_t held) {
  SERVING_ASSERT(holder.listed_ == 0 && held != 0, "a holder is listed once, at what it holds");
  auto [at, made] = peers_.try_emplace(holder.key_);
  PeerHoldings& peer = at->second;
  bool ranked = !made;
  try {
    if (made) {
      peer.key = holder.key_;
      peer.rank = ranking_.emplace(0, &peer);
      ranked = true;
    }
    holder.where_ = peer.holders.emplace(held, &holder);
  } catch (const std::bad_alloc&) {
    if (made) {
      if (ranked) ranking_.erase(peer.rank);
      peers_.erase(at);
    }
    throw;
  }
  holder.peer_ = &peer;
  holder.listed_ = held;
  peer.total += held;
  ++listed_;
  rerank(peer);
}

void MemoryHolders::unlist(MemoryHolder& holder) {
  SERVING_ASSERT(holder.listed_ != 0, "only a listed holder is taken out");
  PeerHoldings& peer = *holder.peer_;
  peer.holders.erase(holder.where_);
  peer.total -= holder.listed_;
  holder.listed_ = 0;
  holder.peer_ = nullptr;
  --listed_;
  rerank(peer);
}

void MemoryHolders::rerank(PeerHoldings& peer) {
  if (peer.holders.empty()) {
    SERVING_ASSERT(peer.total == 0, "a peer holds what its holders hold");
    ranking_.erase(peer.rank);
    peers_.erase(peer.key);
    return;
  }
  if (peer.rank->first == peer.total) return;
  auto node = ranking_.extract(peer.rank);
  node.key() = peer.total;
  peer.rank = ranking_.insert(std::move(node));
}

bool MemoryHolders::reclaim(std::size_t need, std::size_t holding, const MemoryHolder* asking) {
  // Blocks kept for reuse are no one's: they go first.
  if (large_blocks::drop(need) > 0) return true;
  MemoryHolder* victim = nullptr;
  {
    const std::lock_guard<std::mutex> hold(lock_);
    victim = choose(holding, asking);
  }
  if (victim == nullptr) return false;
  evict(*victim);
  return true;
}

MemoryHolder* MemoryHolders::choose(std::size_t holding, const MemoryHolder* asking) {
  // The asker's peer, and what it holds in all with the asker counted at
  // what it holds now; one not listed is a peer of its own.
  const PeerHoldings* own = asking != nullptr ? asking->peer_ : nullptr;
  const std::size_t own_total = own != nullptr ? own->total - asking->listed_ + holding : holding;
  for (;;) {
    MemoryHolder* best = nullptr;
    for (auto rank = ranking_.begin(); rank != ranking_.end() && best == nullptr;) {
      const std::size_t total = rank->first;
      // Past the asker's peer, and holding less than it: none is closed
      // for it.
      if (total < own_total && (own == nullptr || total < own->total)) break;
      // Peers that hold the same: the largest waiting holder among them.
      for (; rank != ranking_.end() && rank->first == total; ++rank) {
        const PeerHoldings& peer = *rank->second;
        const bool ahead = &peer != own && total > own_total;
        for (const auto& [size, holder] : peer.holders) {
          if (!ahead && size <= holding) break;
          if (best != nullptr && size <= best->listed_) break;
          if (holder->state_.load(std::memory_order_relaxed) == MemoryHolder::kWaiting) {
            best = holder;
            break;
          }
        }
      }
    }
    if (best == nullptr) return nullptr;
    std::uint8_t state = MemoryHolder::kWaiting;
    if (best->state_.compare_exchange_strong(state, MemoryHolder::kEvicting,
                                             std::memory_order_acquire)) {
      unlist(*best);
      return best;
    }
    // Its worker resumed it meanwhile: look again.
  }
}

void MemoryHolders::evict(MemoryHolder& victim) {
  SERVING_ASSERT(victim.state_.load(std::memory_order_relaxed) == MemoryHolder::kEvicting,
                 "only a holder this thread's exchange won is evicted");
  give_listing_cost();
  {
    const AccountScope scope(&victim.account);
    victim.release_held_(victim);
  }
  // Its worker sees the reading side shut as an event, and closes it then
  // with a reset; nothing else is sent to the peer. The socket stays open (its worker closes
  // it only once evicted), so this cannot reach a connection made later on
  // the same descriptor number.
  shutdown(victim.fd_, SHUT_RD);
  g_evictions.fetch_add(1, std::memory_order_relaxed);
  victim.state_.store(MemoryHolder::kEvicted, std::memory_order_release);
}

std::uint64_t evictions() { return g_evictions.load(std::memory_order_relaxed); }

std::size_t MemoryHolders::listed() const {
  const std::lock_guard<std::mutex> hold(lock_);
  return listed_;
}

MemoryHolders& memory_holders() {
  // Never destroyed: workers run until the process ends, and may still be
  // closing connections while it exits.
  static MemoryHolders* const holders = new MemoryHolders;
  return *holders;
}

bool reclaim_client_memory(std::size_t need, const MemoryAccount* asking) {
  return memory_holders().reclaim(need, asking != nullptr ? asking->held : 0,
                                  asking != nullptr ? asking->holder : nullptr);
}

}  // namespace serving::memory
