#pragma once
// A worker thread: one epoll loop that owns the connections handed to it
// and runs their HTTP handling. The server starts one worker per CPU; the
// accepting thread hands each new connection to one of them.
//
// Connections are registered edge-triggered for input, and for output only
// once their output has blocked, so serving a request costs one read and
// one write, and a new connection wakes the worker only when its request
// arrives. A connection's record is made by the worker when a request
// begins and freed when the connection is between requests again, so the
// accepting thread and the worker share nothing but the kernel's epoll set,
// and an idle connection costs its socket and one slot of a table. A read
// buffer is shared by the worker; a connection keeps bytes of its own only
// while a request head or a reply is incomplete, and while it does, it is
// listed among the holders of client memory, which another worker short of
// memory may evict (memory_holders.h).
//
// A turn that an event starts takes one read; a connection with more to
// read or answer goes on in queued turns, one a round after the events
// (worker.cpp says why), so that no connection's work holds up the others.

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

  void run();
  // How long to wait for events: until the first lingering connection or
  // kept block is due, not at all while turns are queued.
  int next_timeout();
  // Takes the first queued turn, if any.
  void run_queued_turn();
  // Queues another turn for a connection whose turn was cut short.
  void queue_turn(int fd, Connection& c);
  // Which turn of a connection: one an event starts (a single read), or the
  // one queued after a turn that was cut short (a head's worth of reads).
  enum class Turn : std::uint8_t { kEvent, kQueued };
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
  // Adds room-to-write to the socket's events; false when epoll refuses.
  bool watch_output(int fd);
  // Closes the connection and frees its record, with whatever of its
  // replies is still unsent (also when memory could not be had for it).
  void close_connection(int fd);
  void close_socket(int fd);
  void expire_lingers();

  const http::Router& router_;
  int epoll_fd_ = -1;
  std::thread thread_;
  std::atomic<std::uint32_t> connections_{0};

  // Owned by the worker thread only (checked in the debug builds: the
  // thread is noted when its loop starts).
  std::thread::id owner_;
  std::vector<Connection*> by_fd_;
  std::deque<Linger> lingers_;  // deadlines in insertion order: all waits are equal
  std::deque<int> ready_;       // connections with a turn queued, in order
  bool backlog_seen_ = false;   // turns were queued since the arena was last trimmed
  std::string out_;             // replies of the current batch
  char* read_buffer_ = nullptr;
  http::DateCache date_;
};

}  // namespace serving
