#pragma once
// The process-wide budget of memory held for clients: the bytes a
// connection keeps between reads (an incomplete head, input left over after
// a batch, replies the socket did not take, the head of a request whose body
// is still arriving, the target of a redirect being written piece by piece).
//
// Memory a request needs only while it is served (the worker's read buffer
// and its batch of replies) is the worker's own and not counted: a request
// that arrives whole and whose reply fits the worker's output buffer takes
// nothing from the budget, so it is answered however full the budget is.
//
// When a take would pass the limit, the budget first asks its reclaimer
// (when one is set) to make room, by closing connections that hold more
// than the one asking would. A connection whose next buffer still does not
// fit is refused that buffer, which costs it the connection, as a failed
// allocation does (see result.h). Until its limit is set (at start, from
// limits.h) the budget is unlimited.
//
// Every byte taken or given is also put down to the account current on the
// calling thread, if any (AccountScope): the worker makes the connection it
// serves current, so that each connection's holding is known without
// asking every part of it.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace serving::memory {

class MemoryHolder;

// What one holder (a connection) holds of the budget. Written only by the
// thread that owns the holder at the time.
struct MemoryAccount {
  std::size_t held = 0;
  // The connection it is the account of (holders.h), if any: who asks, for
  // the reclaimer to know whose peer it is.
  const MemoryHolder* holder = nullptr;
};

// Makes `account` current on this thread for the scope's life (null: none),
// and puts back the one before.
class AccountScope {
 public:
  explicit AccountScope(MemoryAccount* account);
  ~AccountScope();
  AccountScope(const AccountScope&) = delete;
  AccountScope& operator=(const AccountScope&) = delete;

 private:
  MemoryAccount* before_;
};

// Makes room in the budget when a take would not fit: frees some of the
// budget towards `need` more bytes, for the account current on this thread
// (null: none). Returns false once it can free nothing more for it.
using MemoryReclaimer = bool (*)(std::size_t need, const MemoryAccount* asking);

class MemoryBudget {
 public:
  explicit MemoryBudget(std::uint64_t limit) : limit_(limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Counts n more bytes as held, to the current account; false, counting
  // nothing, when that would pass the limit even after the reclaimer did
  // what it could.
  bool take(std::size_t n);
  // Counts n bytes taken before as no longer held, to the current account.
  void give(std::size_t n);

  // Moves n bytes counted in the budget from the current account to none
  // (detach), or from none to it (attach): for memory that changes hands
  // without being freed, such as a block kept for reuse.
  static void detach(std::size_t n);
  static void attach(std::size_t n);

  std::uint64_t held() const { return held_.load(std::memory_order_relaxed); }
  std::uint64_t limit() const { return limit_.load(std::memory_order_relaxed); }
  void set_limit(std::uint64_t limit) { limit_.store(limit, std::memory_order_relaxed); }
  // Set once, before anything is taken; null (the default) for none.
  void set_reclaimer(MemoryReclaimer reclaimer) { reclaimer_ = reclaimer; }

 private:
  bool try_take(std::size_t n) {
    const std::uint64_t before = held_.fetch_add(n, std::memory_order_relaxed);
    if (before + n <= limit_.load(std::memory_order_relaxed)) return true;
    held_.fetch_sub(n, std::memory_order_relaxed);
    return false;
  }

  std::atomic<std::uint64_t> held_{0};
  std::atomic<std::uint64_t> limit_;
  MemoryReclaimer reclaimer_ = nullptr;
};

// The budget every connection draws on.
MemoryBudget& client_memory();

// A share of client_memory() held by one owner for as long as it lives.
class BudgetShare {
 public:
  BudgetShare() = default;
  ~BudgetShare() { release(); }
  BudgetShare(BudgetShare&& other) noexcept : bytes_(other.bytes_) { other.bytes_ = 0; }
  BudgetShare& operator=(BudgetShare&& other) noexcept {
    if (this != &other) {
      release();
      bytes_ = other.bytes_;
      other.bytes_ = 0;
    }
    return *this;
  }

  // Holds n bytes instead of what it held; throws std::bad_alloc, holding
  // what it held before, when the budget refuses them. Only for code whose
  // caller catches allocation failures anyway (the connection's handling):
  // a refused share then ends the connection as a failed allocation would.
  void resize(std::size_t n);
  std::size_t bytes() const { return bytes_; }

 private:
  void release() {
    if (bytes_ != 0) client_memory().give(bytes_);
    bytes_ = 0;
  }
  std::size_t bytes_ = 0;
};

}  // namespace serving::memory
