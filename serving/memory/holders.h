#pragma once
// The connections that hold client memory (budget.h) while they wait on
// their peer, by peer and by the size they hold, and the budget's reclaimer
// that closes some of them when the budget is full.
//
// A full budget must cost the connections that fill it, not the next
// request: a client can hold up to a head's worth of memory on each of many
// connections for as long as it likes, and requests that need a buffer
// would otherwise be refused for as long. So when a take does not fit, a
// connection waiting on its peer (an incomplete head or body, replies the
// peer is not reading) is closed, and the next, until the take fits.
//
// Which one must not be the choice of any one client. Were size alone to
// decide, a client holding many connections each just smaller than another
// client's would have that one closed first, every time. So holdings are
// summed per peer (peer.h), and the peer that holds the most in all gives
// first, its largest waiting holder, then the next; size alone decides
// only between peers that hold the same. Nothing is closed for a
// connection unless its peer holds less in all than the victim's, or, in
// the same peer or between peers that hold the same, unless the victim
// holds more than it: when its own peer holds the most, the connection
// asking is the one refused. What a client keeps then depends on what it
// holds, not on what others do, unless they hold more than it from one
// address.
// Nothing here knows how long anyone has waited. A connection that holds
// nothing is not listed and never closed. Its peer is read from the socket
// when it is first listed: a request served in its first read is never
// listed, and never pays for that.
//
// The listing's own memory (the holder's entry and, at worst, a peer of its
// own) is counted in the budget as held by no one while the holder is
// listed (kListingCost), so that thousands of peers each holding a little
// cannot hold more than the budget either.
//
// Holders belong to workers (the wiring's worker.h), each served by its own
// thread, and the one that needs memory may be on another worker than the
// holder chosen. The listing is shared, under one lock taken only when a
// holder's size changes or a holder is sought; a holder's state is how the
// thread that evicts it takes it over without its worker's help:
//   serving  — its worker is working on it (or will come back to it before
//              it waits on the peer again): never chosen;
//   waiting  — its worker left it to wait on its peer: may be chosen, by an
//              exchange to `evicting` that its worker's resume() competes
//              with, so exactly one of them has it;
//   evicting — another thread frees what it holds and shuts its reading
//              side, which wakes its worker;
//   evicted  — its worker closes the socket with a reset and frees the
//              record, sending nothing more.
// Each step checks the state it requires (settle and forget: serving, or
// evicted for forget; the release of what it holds: evicting). The evicting
// thread pays the freeing; the holder's worker pays one event to close it.
// Evictions are counted (evictions()), for the task dump.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

#include "serving/memory/budget.h"
#include "serving/memory/peer.h"

namespace serving::memory {

class MemoryHolder;
class MemoryHolders;
struct PeerHoldings;
// Holders by the size they are listed at, the largest first.
using HolderListing = std::multimap<std::size_t, MemoryHolder*, std::greater<>>;

// A connection's place in the listing. Its account is what the connection
// holds; the worker makes it current while serving the connection.
class MemoryHolder {
 public:
  // Frees everything the connection holds of the budget. Called, with its
  // account current, by the thread that evicts it, while its worker keeps
  // off it.
  using ReleaseHeld = void (*)(MemoryHolder&);

  MemoryHolder(int fd, ReleaseHeld release_held) : fd_(fd), release_held_(release_held) {
    account.holder = this;
  }
  MemoryHolder(const MemoryHolder&) = delete;
  MemoryHolder& operator=(const MemoryHolder&) = delete;

  MemoryAccount account;

 private:
  friend class MemoryHolders;
  enum State : std::uint8_t { kServing, kWaiting, kEvicting, kEvicted };

  std::atomic<std::uint8_t> state_{kServing};
  int fd_;
  ReleaseHeld release_held_;
  std::size_t listed_ = 0;         // the size it is listed under; 0: not listed
  HolderListing::iterator where_;  // in its peer's holders, while listed
  PeerHoldings* peer_ = nullptr;   // while listed
  PeerKey key_;
  bool keyed_ = false;  // key_ was read from the socket
};

// One peer's listed holders (by size) and what they hold in all; the
// listing ranks the peers by that.
struct PeerHoldings {
  using Ranking = std::multimap<std::size_t, PeerHoldings*, std::greater<>>;
  PeerKey key;
  std::size_t total = 0;
  HolderListing holders;
  Ranking::iterator rank;
};

class MemoryHolders {
 public:
  // What listing one holder costs the budget, while it is listed: its entry
  // in its peer's holders and, at worst, a peer and its rank of its own
  // (a red-black tree node each, with the allocator's header, rounded up).
  static constexpr std::size_t kListingCost = sizeof(PeerHoldings) + sizeof(PeerKey) + 3 * 64;

  // By its worker, before it touches the holder's connection. False when
  // it was evicted: the worker then closes its socket and frees its record,
  // and touches nothing else of it. While another thread is evicting it,
  // this waits for that thread to finish: a few frees and a system call.
  bool resume(MemoryHolder& holder);
  // By its worker, when it leaves the connection: lists the holder at what
  // it holds now (not at all when nothing), and lets it be chosen when it
  // waits on its peer. Throws std::bad_alloc when it cannot be listed (the
  // budget or memory refuses its entry).
  void settle(MemoryHolder& holder, bool waiting_on_peer);
  // By its worker, while serving it or once resume() said it was evicted,
  // before its record is freed.
  void forget(MemoryHolder& holder);

  // The budget's reclaimer (MemoryReclaimer), for this listing: for a
  // connection `asking` (null: one not known here, a peer of its own) that
  // holds `holding` bytes now.
  bool reclaim(std::size_t need, std::size_t holding, const MemoryHolder* asking = nullptr);

  // How many holders are listed (for tests).
  std::size_t listed() const;

 private:
  // The evicting thread's side, once its exchange has taken the holder to
  // evicting: frees what it holds, shuts its reading side, counts it, and
  // hands it back to its worker as evicted.
  static void evict(MemoryHolder& victim);
  // Under the lock: the waiting holder to evict for `asking`, taken to
  // evicting and out of the listing; null when there is none.
  MemoryHolder* choose(std::size_t holding, const MemoryHolder* asking);
  // Under the lock: puts the holder in its peer's holders at `held`
  // (making the peer when it has none listed), or takes it out.
  void list(MemoryHolder& holder, std::size_t held);
  void unlist(MemoryHolder& holder);
  // Ranks the peer again after its total changed, or drops it once it
  // holds nothing.
  void rerank(PeerHoldings& peer);

  mutable std::mutex lock_;
  std::map<PeerKey, PeerHoldings> peers_;
  PeerHoldings::Ranking ranking_;  // by what each peer holds, the most first
  std::size_t listed_ = 0;
};

// The listing of the process's connections.
MemoryHolders& memory_holders();

// memory_holders().reclaim, as the budget's reclaimer.
bool reclaim_client_memory(std::size_t need, const MemoryAccount* asking);

// Connections evicted since the process started (relaxed; for the task
// dump, and safe to read in a signal handler).
std::uint64_t evictions();

}  // namespace serving::memory
