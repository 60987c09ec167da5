#include "serving/worker.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <string>

#include "serving/base/assert.h"
#include "serving/base/failure_text.h"
#include "serving/base/monotonic_clock.h"
#include "serving/http/http_session.h"
#include "serving/memory/memory.h"

namespace serving {
namespace {

// Large enough that one read takes a whole pipelined batch, small enough
// that the replies to one read stay modest when a client does not read.
constexpr std::size_t kReadSize = 32 * 1024;
// Input a connection keeps: an incomplete head is refused past the head
// limit, which it can pass by at most the read that brought it there.
constexpr std::size_t kInputLimit = http::kHeadLimit + kReadSize;
constexpr int kMaxEvents = 256;
constexpr std::int64_t kLingerMs = 500;
// A queued turn: at most this many reads (or batches of replies to input
// already read) before the worker turns to its other connections, enough
// to read a head at the limit and its end. A client that keeps its socket
// full would otherwise keep its worker to itself. A smaller bound would
// interleave the reading of many long heads: each would hold its buffer for
// longer, and more of them would be held at once.
constexpr int kQueuedSteps = static_cast<int>(kInputLimit / kReadSize) + 1;
// A turn that an event starts: one read, so that a request that arrives
// whole is served at once and a connection with more waiting goes on in a
// queued turn (the round in worker.h).
constexpr int kEventSteps = 1;

}  // namespace

struct Worker::Connection final : memory::MemoryHolder {
  explicit Connection(int fd) : memory::MemoryHolder(fd, &Connection::release_held) {}

  static void release_held(memory::MemoryHolder& holder) {
    auto& c = static_cast<Connection&>(holder);
    c.input.release();
    c.output.release();
    c.session.abandon();
  }

  http::HttpSession session;
  memory::ByteBuffer input;   // the start of an incomplete head
  memory::ByteBuffer output;  // reply bytes the socket did not take yet
  // What follows once the pending output is sent.
  Next after_output = Next::kRead;
  bool lingering = false;
  // Its turn was cut short: a later one is queued in ready_ (once).
  bool queued = false;
  // The peer's end of input (or an error) was reported. Kept, since the
  // report comes once and a turn cut short must still read to it.
  bool peer_closed = false;

  bool between_requests() const {
    return session.between_requests() && input.empty() && output.empty() &&
           after_output == Next::kRead && !lingering && !queued;
  }
};

Worker::Slot::~Slot() { delete record(); }

void Worker::Slot::hold(Connection* record) {
  static_assert(alignof(Connection) > kValueBits, "the values live in the pointer's spare bits");
  SERVING_ASSERT(this->record() == nullptr, "a slot holds one record at a time");
  bits_ |= reinterpret_cast<std::uintptr_t>(record);
}

void Worker::Slot::free_record() {
  delete record();
  bits_ &= kValueBits;
}

void Worker::Slot::reset() {
  SERVING_ASSERT(record() == nullptr, "a slot is reset once its record is freed");
  bits_ = 0;
}

Worker::Worker(const http::Router& router) : router_(router) {}

Worker::~Worker() {
  // Workers live as long as the process; this only runs in tests that
  // never started the thread.
  if (thread_.joinable()) thread_.detach();
}

std::optional<base::Failure> Worker::start() {
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) {
    return base::call_failure("epoll_create1", errno);
  }
  read_buffer_ = static_cast<char*>(std::malloc(kReadSize));
  if (read_buffer_ == nullptr) return base::Failure("worker: cannot allocate memory");
  out_.reserve(64 * 1024);
  thread_ = std::thread([this] { run(); });
  return std::nullopt;
}

void Worker::adopt(int fd) {
  // Input only: a new socket is writable at once, and waking for that would
  // cost a round of the loop and a read that finds nothing. Output is
  // watched from the first time it blocks (watch_output).
  struct epoll_event ev = {};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  ev.data.fd = fd;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    close(fd);
    return;
  }
  connections_.fetch_add(1, std::memory_order_relaxed);
}

bool Worker::watch_output(int fd) {
  Slot& slot = slots_[static_cast<std::size_t>(fd)];
  if (slot.output_watched()) return true;
  struct epoll_event ev = {};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.fd = fd;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev) != 0) return false;
  slot.set_output_watched();
  return true;
}

void Worker::run() {
  owner_ = std::this_thread::get_id();
  struct epoll_event events[kMaxEvents];
  // One round, as worker.h tells it.
  for (;;) {
    const int n = epoll_wait(epoll_fd_, events, kMaxEvents, next_timeout());
    date_.refresh();
    for (int i = 0; i < n; ++i) on_event(events[i].data.fd, events[i].events, Turn::kEvent);
    run_queued_turn();
    if (!lingers_.empty()) expire_lingers();
  }
}

int Worker::next_timeout() {
  // Turns left over are taken after a look for new events, not a wait.
  if (!ready_.empty()) return 0;
  std::int64_t wait = -1;
  if (memory::large_blocks::kept() != 0 || !lingers_.empty()) {
    const std::int64_t now = base::monotonic_ms();
    wait = memory::large_blocks::trim(now);
    if (!lingers_.empty()) {
      const std::int64_t linger = std::max<std::int64_t>(lingers_.front().deadline_ms - now, 0);
      if (wait < 0 || linger < wait) wait = linger;
    }
  }
  if (wait < 0 && backlog_seen_) {
    // Nothing left to do after a burst that queued turns: the memory it
    // held goes back to the system, now or once the process may trim
    // again (memory/arena_trim.h).
    const std::int64_t due = memory::trim_arenas(base::monotonic_ms());
    if (due == 0) {
      backlog_seen_ = false;
    } else {
      wait = due;
    }
  }
  return static_cast<int>(wait);
}

void Worker::run_queued_turn() {
  while (!ready_.empty()) {
    const int fd = ready_.front();
    ready_.pop_front();
    const auto index = static_cast<std::size_t>(fd);
    // A connection closed since (and its descriptor perhaps reused by a
    // connection of another worker) left no record, or a record that has
    // not queued a turn.
    if (index >= slots_.size()) continue;
    const Connection* c = slots_[index].record();
    if (c == nullptr || !c->queued) continue;
    on_event(fd, EPOLLIN, Turn::kQueued);
    return;
  }
}

void Worker::queue_turn(int fd, Connection& c) {
  if (c.queued) return;
  ready_.push_back(fd);
  c.queued = true;
  backlog_seen_ = true;
}

void Worker::on_event(int fd, std::uint32_t events, Turn turn) {
  SERVING_ASSERT(std::this_thread::get_id() == owner_, "connections are the worker thread's alone");
  // Memory that cannot be had while serving a connection costs that
  // connection alone: it is closed, and what it had put in the worker's
  // batch goes with it, unsent.
  try {
    serve_event(fd, events, turn);
  } catch (const std::bad_alloc&) {
    close_connection(fd);
  }
}

// A connection's turn, from the event (or the queued turn) to the moment
// the worker leaves it. What decides it:
//   - record:   none means the connection is between requests; one is made
//               when input or the peer's end arrives (room to write is no
//               news to a connection that owes nothing);
//   - evicted:  another worker freed what it held (memory/holders.h);
//   - lingering: it waits only to be closed, and reads nothing;
//   - queued:   a turn of its own is queued, which an event's turn leaves
//               to it;
//   - output owed from before: sent first, and nothing is read until it is;
//   - in service(), per step: the socket emptied (a short read, EAGAIN),
//               the peer's end, a batch that filled (kFlush), a reply that
//               blocked, and the steps used up.
// Its exits, each leaving the slot consistent:
//   1. closed (end of input, failures, eviction, kClose): close_connection
//      resets the slot, and no record is left;
//   2. between requests: free_record, the slot's values kept;
//   3. waiting (on its peer, on the socket taking output, on its queued
//      turn, or to be closed after lingering): the record stays, settled in
//      the holders' listing at what it holds.
void Worker::serve_event(int fd, std::uint32_t events, Turn turn) {
  const auto index = static_cast<std::size_t>(fd);
  if (index >= slots_.size()) slots_.resize(index + 1 + index / 2);
  Slot& slot = slots_[index];
  Connection* c = slot.record();
  if (c == nullptr) {
    if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) == 0) return;
    c = new (std::nothrow) Connection(fd);
    if (c == nullptr) {
      close_connection(fd);
      return;
    }
    slot.hold(c);
  } else if (!memory::memory_holders().resume(*c)) {
    // Evicted: what it held is freed already, and it gets nothing more. It
    // ends with a reset, not a FIN: a reply cut here may be one that ends
    // at the close, and its client must be able to tell it from a whole
    // one.
    const linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close_connection(fd);
    return;
  }
  if (c->lingering) return;
  if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) c->peer_closed = true;
  if (c->queued) {
    if (turn == Turn::kEvent) {
      memory::memory_holders().settle(*c, true);
      return;
    }
    c->queued = false;
  }
  const memory::AccountScope account(&c->account);
  // Output owed from before goes first (flush leaves none owed without
  // some of it waiting in c->output).
  if (c->output.empty() || deliver(fd, *c, c->after_output)) {
    service(fd, *c, turn == Turn::kQueued ? kQueuedSteps : kEventSteps);
  }
  Connection* left = slot.record();  // slots_ is not resized during a turn
  if (left == nullptr) return;
  if (left->between_requests()) {
    free_record(fd);
  } else {
    // One that only waits to be closed holds nothing and is never evicted.
    memory::memory_holders().settle(*left, !left->lingering);
  }
}

void Worker::service(int fd, Connection& c, int steps) {
  const http::HttpSession::Context ctx{router_, date_.text()};
  // Requests left over when a batch's replies reached their limit come
  // first: they are in c.input already and no event will announce them.
  bool resume = c.after_output == Next::kFlush;
  c.after_output = Next::kRead;
  // A step is one read, or one batch of replies to input read before.
  for (int taken = 0;;) {
    std::string_view data;
    // Whether the socket may hold more: a full read, or input events
    // consumed while this connection was busy with earlier requests.
    bool read_again = resume;
    if (resume) {
      data = c.input.view();
    } else {
      ssize_t n;
      do {
        n = read(fd, read_buffer_, kReadSize);
      } while (n < 0 && errno == EINTR);
      if (n < 0 && errno == EAGAIN) return;
      if (n <= 0) {
        // The client is gone or reading failed: answer what is owed, close.
        c.session.on_end(ctx, out_);
        flush(fd, c);
        close_connection(fd);
        return;
      }
      data = std::string_view(read_buffer_, static_cast<std::size_t>(n));
      read_again = static_cast<std::size_t>(n) == kReadSize;
      if (!c.input.empty()) {
        if (!c.input.append(data, kInputLimit)) {
          close_connection(fd);
          return;
        }
        data = c.input.view();
      }
    }
    const bool kept = !c.input.empty();  // data is c.input's bytes
    std::size_t consumed = 0;
    const Next next = c.session.on_input(ctx, data, consumed, out_);
    if (next == Next::kRead || next == Next::kFlush) {
      if (kept) {
        c.input.consume(consumed);
      } else if (consumed < data.size() && !c.input.append(data.substr(consumed), kInputLimit)) {
        close_connection(fd);
        return;
      }
    } else {
      c.input.release();
    }

    if (!deliver(fd, c, next)) return;
    resume = next == Next::kFlush;
    // A short read emptied the socket; with edge-triggered events the next
    // arrival wakes us again, so a further read would only say EAGAIN. An
    // end of input already seen must still be read to be noticed.
    if (!resume && !read_again && !c.peer_closed) return;
    if (++taken >= steps) {
      if (resume) c.after_output = Next::kFlush;
      queue_turn(fd, c);
      return;
    }
  }
}

Worker::Sent Worker::send_all(int fd, std::string_view& rest) {
  while (!rest.empty()) {
    const ssize_t n = send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n > 0) {
      rest.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return n < 0 && errno == EAGAIN ? Sent::kBlocked : Sent::kFailed;
    }
  }
  return Sent::kAll;
}

Worker::Sent Worker::flush(int fd, Connection& c) {
  Sent sent = Sent::kAll;
  if (!c.output.empty()) {
    std::string_view rest = c.output.view();
    sent = send_all(fd, rest);
    c.output.consume(c.output.view().size() - rest.size());
  }
  for (;;) {
    if (!out_.empty()) {
      std::string_view rest = out_;
      if (sent == Sent::kAll) sent = send_all(fd, rest);
      if (sent == Sent::kBlocked && !c.output.append(rest)) sent = Sent::kFailed;
      out_.clear();
    }
    // The rest of a reply written piece by piece: each piece is made only
    // once the socket has taken the one before, so the connection never
    // holds more than one, and while some is owed, c.output is not empty.
    if (sent != Sent::kAll || !c.session.write_more(out_, http::kReplyBatchLimit)) return sent;
  }
}

bool Worker::deliver(int fd, Connection& c, Next next) {
  switch (flush(fd, c)) {
    case Sent::kAll:
      break;
    case Sent::kBlocked:
      if (!watch_output(fd)) {
        close_connection(fd);
        return false;
      }
      c.after_output = next;
      return false;  // resumed when the socket takes output again
    case Sent::kFailed:
      close_connection(fd);
      return false;
  }
  if (next == Next::kClose || next == Next::kLinger) {
    finish(fd, c, next);
    return false;
  }
  return true;
}

void Worker::finish(int fd, Connection& c, Next next) {
  if (next == Next::kLinger) {
    // Half-close so the client sees the reply end, and give it time to
    // read it before a close with unread input turns into a reset.
    shutdown(fd, SHUT_WR);
    c.lingering = true;
    lingers_.push_back({base::monotonic_ms() + kLingerMs, fd});
    return;
  }
  close_connection(fd);
}

void Worker::free_record(int fd) {
  Slot& slot = slots_[static_cast<std::size_t>(fd)];
  SERVING_ASSERT(slot.record() != nullptr, "only a record that exists is freed");
  memory::memory_holders().forget(*slot.record());
  slot.free_record();
}

void Worker::close_connection(int fd) {
  // The batch being built belongs to the connection in hand; none of it may
  // reach the next one.
  out_.clear();
  const auto index = static_cast<std::size_t>(fd);
  if (index < slots_.size()) {
    if (slots_[index].record() != nullptr) free_record(fd);
    slots_[index].reset();
  }
  connections_.fetch_sub(1, std::memory_order_relaxed);
  close(fd);
}

void Worker::expire_lingers() {
  SERVING_ASSERT(std::this_thread::get_id() == owner_, "connections are the worker thread's alone");
  const std::int64_t now = base::monotonic_ms();
  while (!lingers_.empty() && lingers_.front().deadline_ms <= now) {
    close_connection(lingers_.front().fd);
    lingers_.pop_front();
  }
}

}  // namespace serving
