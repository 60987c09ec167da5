#pragma once
// A worker thread: one epoll loop that owns the connections handed to it
// and runs their HTTP handling. The server starts one worker per CPU; the
// accepting thread hands each new connection to one of them, and after
// that shares nothing with the worker but the kernel's epoll set.
//
// Where a connection's state lives, and how long each home lasts:
//
//   the socket   (the kernel's) from adopt() to close_connection(): unread
//                input, unsent output, the epoll registration. Registered
//                edge-triggered for input, and for output only once output
//                has blocked, so a request costs one read and one write and
//                a new connection wakes the worker only when its request
//                arrives.
//   the slot     slots_[fd], in this worker's table: the connection's whole
//                life, across all its requests. What must outlive a request
//                goes here: whether the socket's events include room to
//                write today, and a per-connection count or limit tomorrow.
//                close_connection() puts it back to its defaults before the
//                descriptor number can come back. Every idle connection pays
//                for a slot (and the table grows by half again), so it stays
//                one word: the record's pointer, with the values in its
//                spare bits until they need more.
//   the record   Connection, owned by the slot: from the read that begins a
//                request until the connection is between requests again,
//                when free_record() frees it. One request's work: the input
//                and output buffers, what follows the output, lingering, the
//                queued turn, and the memory account that lists it among the
//                holders of client memory (memory/holders.h).
//   the session  http::HttpSession, inside the record: the request's framing
//                and the rest of a reply owed. Made and freed with the
//                record.
//
// A value kept in the record or the session is lost after almost every
// keep-alive request, and a test that sends its requests in one write does
// not see it: put what a connection keeps from one request to the next in
// the slot. An idle connection costs its socket and its slot.
//
// One round of the loop (run()), the only place it is told:
//   1. Wait for events: only look, while turns are queued; else until the
//      first lingering connection or kept block is due; after a burst that
//      queued turns and with nothing due, trim the allocator's arenas first,
//      or wait until the process may trim again (at most once a second).
//   2. Refresh the Date text.
//   3. Give each event a turn of kEventSteps (one read): a request that
//      arrives whole is served in it. A connection with a turn queued only
//      notes what the event says (the peer's end) and keeps its place.
//   4. Take the first queued turn, of kQueuedSteps (a head's worth of reads).
//   5. Close the lingering connections that are due.
// So a new request waits behind the first read of each connection ahead of
// it and at most one longer turn: a client sending long heads as fast as it
// can slows its own heads, not the requests of others.

#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "serving/base/result.h"
#include "serving/http/http_date.h"
#include "serving/http/http_session.h"
#include "serving/http/router.h"

namespace serving {

class Worker {
 public:
  explicit Worker(const http::Router& router);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Creates the event loop and starts the thread.
  std::optional<base::Failure> start();

  // Called on the accepting thread: the worker takes the connection over.
  // On failure the descriptor is closed.
  void adopt(int fd);

  // Open connections (relaxed: for diagnostics only).
  std::uint32_t connections() const { return connections_.load(std::memory_order_relaxed); }

 private:
  struct Connection;
  // A connection's slot (see the map above): owns its record, null between
  // requests, and keeps the values that outlive one request in the record
  // pointer's spare bits. Values go back to their defaults only by reset().
  class Slot {
   public:
    Slot() = default;
    ~Slot();
    Slot(Slot&& other) noexcept : bits_(other.bits_) { other.bits_ = 0; }
    Slot& operator=(Slot&&) = delete;
    Slot(const Slot&) = delete;

    Connection* record() const { return reinterpret_cast<Connection*>(bits_ & ~kValueBits); }
    // Takes a new record over; requires none held.
    void hold(Connection* record);
    // Frees the record, keeping the values.
    void free_record();
    // Puts the values back to their defaults once the record is freed: the
    // connection is gone.
    void reset();

    // Whether the socket's events include room to write. Once added it
    // stays for the connection's life.
    bool output_watched() const { return (bits_ & kOutputWatched) != 0; }
    void set_output_watched() { bits_ |= kOutputWatched; }

   private:
    static constexpr std::uintptr_t kOutputWatched = 1;
    static constexpr std::uintptr_t kValueBits = kOutputWatched;
    std::uintptr_t bits_ = 0;
  };
  struct Linger {
    std::int64_t deadline_ms;
    int fd;
  };
  using Next = http::HttpSession::Next;
  // How far sending got.
  enum class Sent : std::uint8_t {
    kAll,      // everything went out
    kBlocked,  // the socket is full; the rest waits in the connection
    kFailed,   // sending failed; the connection is to be closed
  };
  // Which turn of a connection: one an event starts, or the one queued
  // after a turn that was cut short (steps 3 and 4 of the round).
  enum class Turn : std::uint8_t { kEvent, kQueued };

  void run();
  // How long to wait for events (step 1 of the round).
  int next_timeout();
  // Takes the first queued turn, if any.
  void run_queued_turn();
  // Queues another turn for a connection whose turn was cut short.
  void queue_turn(int fd, Connection& c);
  void on_event(int fd, std::uint32_t events, Turn turn);
  void serve_event(int fd, std::uint32_t events, Turn turn);
  void service(int fd, Connection& c, int steps);
  // Sends what the connection owes, in order: the output the socket did not
  // take before, the replies in out_ (which it empties), then the rest of a
  // reply the session writes piece by piece. Returns kAll only once nothing
  // is owed; after kBlocked, what is owed starts in c.output.
  Sent flush(int fd, Connection& c);
  // Sends as much of rest as the socket takes now; rest keeps what is left.
  static Sent send_all(int fd, std::string_view& rest);
  // Flushes, then goes on as `next` says once everything is out. Returns
  // whether the connection reads on now; otherwise it is closed, lingering,
  // or waiting for the socket to take its output, `next` kept for then.
  bool deliver(int fd, Connection& c, Next next);
  void finish(int fd, Connection& c, Next next);
  // Adds room-to-write to the socket's events, once in the connection's
  // life; false when epoll refuses.
  bool watch_output(int fd);
  // The one way a record is freed: taken off the holders' listing, then
  // deleted; the slot's values stay.
  void free_record(int fd);
  // Closes the connection: frees its record, with whatever of its replies
  // is still unsent (also when memory could not be had for it), resets its
  // slot and closes the socket.
  void close_connection(int fd);
  void expire_lingers();

  const http::Router& router_;
  int epoll_fd_ = -1;
  std::thread thread_;
  std::atomic<std::uint32_t> connections_{0};

  // Owned by the worker thread only (checked in the debug builds: the
  // thread is noted when its loop starts).
  std::thread::id owner_;
  std::vector<Slot> slots_;     // by descriptor
  std::deque<Linger> lingers_;  // deadlines in insertion order: all waits are equal
  std::deque<int> ready_;       // connections with a turn queued, in order
  bool backlog_seen_ = false;   // turns were queued since the arena was last trimmed
  std::string out_;             // replies of the current batch
  char* read_buffer_ = nullptr;
  http::DateCache date_;
};

}  // namespace serving
