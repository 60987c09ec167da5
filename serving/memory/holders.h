#pragma once
// The connections that hold client memory (budget.h) while
// they wait on their peer, by the size they hold, and the budget's
// reclaimer that closes the largest of them when the budget is full.
//
// A full budget must cost the connections that fill it, not the next
// request: a client can hold up to a head's worth of memory on each of many
// connections for as long as it likes, and requests that need a buffer
// would otherwise be refused for as long. So when a take does not fit, the
// connection that holds the most among those waiting on their peer (an
// incomplete head or body, replies the peer is not reading) is closed, and
// the next, until the take fits; only holders that hold more than the
// connection asking are closed for it, so that when it holds the most, it
// is the one refused instead.
// Size alone decides: nothing here knows how long anyone has waited. A
// connection that holds nothing is not listed and never closed.
//
// Holders belong to workers (the wiring's worker.h), each served by its own
// thread, and the one that needs memory may be on another worker than the
// largest holder. The listing is shared, under one lock taken only when a holder's
// size changes or a holder is sought; a holder's state is how the thread
// that evicts it takes it over without its worker's help:
//   serving  — its worker is working on it (or will come back to it before
//              it waits on the peer again): never chosen;
//   waiting  — its worker left it to wait on its peer: may be chosen, by an
//              exchange to `evicting` that its worker's resume() competes
//              with, so exactly one of them has it;
//   evicting — another thread frees what it holds and shuts its reading
//              side, which wakes its worker;
//   evicted  — its worker closes the socket and frees the record, sending
//              nothing more.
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

namespace serving::memory {

class MemoryHolders;

// A connection's place in the listing. Its account is what the connection
// holds; the worker makes it current while serving the connection.
class MemoryHolder {
 public:
  // Frees everything the connection holds of the budget. Called, with its
  // account current, by the thread that evicts it, while its worker keeps
  // off it.
  using ReleaseHeld = void (*)(MemoryHolder&);

  MemoryHolder(int fd, ReleaseHeld release_held) : fd_(fd), release_held_(release_held) {}
  MemoryHolder(const MemoryHolder&) = delete;
  MemoryHolder& operator=(const MemoryHolder&) = delete;

  MemoryAccount account;

 private:
  friend class MemoryHolders;
  enum State : std::uint8_t { kServing, kWaiting, kEvicting, kEvicted };
  using Listing = std::multimap<std::size_t, MemoryHolder*, std::greater<>>;

  std::atomic<std::uint8_t> state_{kServing};
  int fd_;
  ReleaseHeld release_held_;
  std::size_t listed_ = 0;  // the size it is listed under; 0: not listed
  Listing::iterator where_;
};

class MemoryHolders {
 public:
  // By its worker, before it touches the holder's connection. False when
  // it was evicted: the worker then closes its socket and frees its record,
  // and touches nothing else of it. While another thread is evicting it,
  // this waits for that thread to finish: a few frees and a system call.
  bool resume(MemoryHolder& holder);
  // By its worker, when it leaves the connection: lists the holder at what
  // it holds now (not at all when nothing), and lets it be chosen when it
  // waits on its peer. Throws std::bad_alloc when it cannot be listed.
  void settle(MemoryHolder& holder, bool waiting_on_peer);
  // By its worker, while serving it or once resume() said it was evicted,
  // before its record is freed.
  void forget(MemoryHolder& holder);

  // The budget's reclaimer (MemoryReclaimer), for this listing.
  bool reclaim(std::size_t need, std::size_t holding);

  // How many holders are listed (for tests).
  std::size_t listed() const;

 private:
  // The evicting thread's side, once its exchange has taken the holder to
  // evicting: frees what it holds, shuts its reading side, counts it, and
  // hands it back to its worker as evicted.
  static void evict(MemoryHolder& victim);

  mutable std::mutex lock_;
  MemoryHolder::Listing listing_;
};

// The listing of the process's connections.
MemoryHolders& memory_holders();

// memory_holders().reclaim, as the budget's reclaimer.
bool reclaim_client_memory(std::size_t need, std::size_t holding);

// Connections evicted since the process started (relaxed; for the task
// dump, and safe to read in a signal handler).
std::uint64_t evictions();

}  // namespace serving::memory
