#include "serving/net/accept/option_ring.h"

#include <errno.h>
#include <linux/io_uring.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "serving/base/assert.h"

namespace serving::net {
namespace {

// Socket commands of the ring's command operation, kernel ABI since 6.7.
// The system's <linux/io_uring.h> gives everything else this file uses, but
// the kernel headers of every toolchain this builds with (6.1) predate these
// two, so they are declared here.
constexpr std::uint32_t kSocketGetOption = 2;
constexpr std::uint32_t kSocketSetOption = 3;

// Room for a full batch and the watch: the kernel rounds up to a power of
// two and keeps twice as many completions, so completions never overflow.
constexpr unsigned kEntries = OptionRing::kBatch * kConnectionOptionCount + 1;

// Tells the watch's completion from the options'.
constexpr std::uint64_t kOptionTag = 0;
constexpr std::uint64_t kWatchTag = 1;

unsigned load_acquire(unsigned* p) {
  return std::atomic_ref<unsigned>(*p).load(std::memory_order_acquire);
}

void store_release(unsigned* p, unsigned v) {
  std::atomic_ref<unsigned>(*p).store(v, std::memory_order_release);
}

// A socket command entry. Level and name sit in the address field, the
// length in the file-index field, the value's address in the third address
// field, as the kernel reads them for socket commands.
void fill_socket_command(io_uring_sqe& sqe, std::uint32_t command, int fd, int level, int name,
                         const void* value) {
  sqe.opcode = IORING_OP_URING_CMD;
  sqe.fd = fd;
  sqe.cmd_op = command;
  const std::uint32_t level_and_name[2] = {static_cast<std::uint32_t>(level),
                                           static_cast<std::uint32_t>(name)};
  std::memcpy(&sqe.addr, level_and_name, sizeof level_and_name);
  sqe.file_index = sizeof(int);
  sqe.addr3 = reinterpret_cast<std::uintptr_t>(value);
  sqe.user_data = kOptionTag;
}

// One of the ring's shared areas; null when it cannot be mapped.
void* map_ring(int ring_fd, std::size_t size, off_t offset) {
  void* area =
      mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, ring_fd, offset);
  return area == MAP_FAILED ? nullptr : area;
}

long ring_enter(int ring_fd, unsigned submit, unsigned wait) {
  return syscall(__NR_io_uring_enter, ring_fd, submit, wait, IORING_ENTER_GETEVENTS, nullptr,
                 static_cast<std::size_t>(0));
}

long ring_register(int ring_fd, unsigned opcode, const void* arg, unsigned count) {
  return syscall(__NR_io_uring_register, ring_fd, opcode, arg, count);
}

// Limits the ring, made disabled, to what this file submits: socket
// commands linked by the two link flags, and the watch's poll; and, once
// enabled, to no change of its set-up at all (no register operation is
// allowed). A ring that a stray write into its shared memory, or a fault in
// this file, could turn to any other operation on any descriptor of the
// process would be a tool for an attacker; this one can only set socket
// options and poll. Then enables it. False when the kernel refuses either.
bool restrict_and_enable(int ring_fd) {
  io_uring_restriction allowed[3] = {};
  allowed[0].opcode = IORING_RESTRICTION_SQE_OP;
  allowed[0].sqe_op = IORING_OP_URING_CMD;
  allowed[1].opcode = IORING_RESTRICTION_SQE_OP;
  allowed[1].sqe_op = IORING_OP_POLL_ADD;
  allowed[2].opcode = IORING_RESTRICTION_SQE_FLAGS_ALLOWED;
  allowed[2].sqe_flags = IOSQE_IO_LINK | IOSQE_IO_HARDLINK;
  return ring_register(ring_fd, IORING_REGISTER_RESTRICTIONS, allowed, 3) == 0 &&
         ring_register(ring_fd, IORING_REGISTER_ENABLE_RINGS, nullptr, 0) == 0;
}

}  // namespace

OptionRing::~OptionRing() { close(); }

bool OptionRing::open(int listen_fd) {
  SERVING_ASSERT(!is_open(), "opens a ring once");
  // The watch polls an epoll set that holds the listening socket, never the
  // socket itself: a poll in flight holds a reference to the file it polls,
  // and the kernel drops that only when it gets round to tearing the ring
  // down, some time after the process has ended; meanwhile the address
  // stays taken and a restarted server fails to bind it. An epoll set holds
  // no reference: closing the socket takes it out of the set.
  watch_set_ = epoll_create1(EPOLL_CLOEXEC);
  if (watch_set_ < 0) return false;
  epoll_event readable = {};
  readable.events = EPOLLIN;
  if (epoll_ctl(watch_set_, EPOLL_CTL_ADD, listen_fd, &readable) != 0) {
    close();
    return false;
  }
  io_uring_params params = {};
  // One thread submits, and always waits for what it submits: the kernel
  // then need not interrupt it to finish linked entries. Made disabled, so
  // that nothing can be submitted before the restrictions are in place.
  params.flags = IORING_SETUP_SUBMIT_ALL | IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN |
                 IORING_SETUP_R_DISABLED;
  const long fd = syscall(__NR_io_uring_setup, kEntries, &params);
  if (fd < 0) {
    close();
    return false;
  }
  ring_fd_ = static_cast<int>(fd);
  owner_ = pthread_self();
  if ((params.features & IORING_FEAT_SINGLE_MMAP) == 0 || !restrict_and_enable(ring_fd_)) {
    close();
    return false;
  }
  const std::size_t sq_size = params.sq_off.array + params.sq_entries * sizeof(unsigned);
  const std::size_t cq_size = params.cq_off.cqes + params.cq_entries * sizeof(io_uring_cqe);
  rings_size_ = sq_size > cq_size ? sq_size : cq_size;
  entries_size_ = params.sq_entries * sizeof(io_uring_sqe);
  rings_ = map_ring(ring_fd_, rings_size_, IORING_OFF_SQ_RING);
  entries_ = rings_ == nullptr ? nullptr : map_ring(ring_fd_, entries_size_, IORING_OFF_SQES);
  if (entries_ == nullptr) {
    close();
    return false;
  }
  auto* base = static_cast<unsigned char*>(rings_);
  sq_tail_ = reinterpret_cast<unsigned*>(base + params.sq_off.tail);
  sq_mask_ = *reinterpret_cast<unsigned*>(base + params.sq_off.ring_mask);
  sq_array_ = reinterpret_cast<unsigned*>(base + params.sq_off.array);
  cq_head_ = reinterpret_cast<unsigned*>(base + params.cq_off.head);
  cq_tail_ = reinterpret_cast<unsigned*>(base + params.cq_off.tail);
  cq_mask_ = *reinterpret_cast<unsigned*>(base + params.cq_off.ring_mask);
  cqes_ = base + params.cq_off.cqes;

  // A kernel may have the ring but not its socket commands, or a security
  // policy may refuse them: read something harmless to find out.
  int type = 0;
  fill_socket_command(*static_cast<io_uring_sqe*>(next_entry()), kSocketGetOption, listen_fd,
                      SOL_SOCKET, SO_TYPE, &type);
  ++queued_;
  // Some files take any command and report success without doing anything:
  // only a stream socket's type, read back, shows that the command worked.
  if (!submit_and_wait(1) || last_result_ != sizeof type || type != SOCK_STREAM) {
    close();
    return false;
  }
  return true;
}

void* OptionRing::next_entry() {
  const unsigned index = (*sq_tail_ + queued_) & sq_mask_;
  sq_array_[index] = index;
  auto* entry = static_cast<io_uring_sqe*>(entries_) + index;
  std::memset(entry, 0, sizeof *entry);
  return entry;
}

bool OptionRing::on_owner_thread() const { return pthread_equal(owner_, pthread_self()) != 0; }

void OptionRing::add(int fd) {
  SERVING_ASSERT(is_open(), "requires is_open()");
  SERVING_ASSERT(queued() < kBatch, "requires queued() < kBatch");
  SERVING_ASSERT(on_owner_thread(), "only the thread that opened the ring may use it");
  for (std::size_t i = 0; i < kConnectionOptionCount; ++i) {
    const ConnectionOption& option = kConnectionOptions[i];
    auto& sqe = *static_cast<io_uring_sqe*>(next_entry());
    fill_socket_command(sqe, kSocketSetOption, fd, option.level, option.name, option.value);
    // A connection's options form one chain, so the kernel sets them in
    // order: a hard link goes on after a refusal, a plain link cancels the
    // rest of the chain. The last option links to nothing, so the next
    // connection's options never depend on this one's.
    if (i + 1 < kConnectionOptionCount) {
      sqe.flags = option.skips_rest_when_refused ? IOSQE_IO_LINK : IOSQE_IO_HARDLINK;
    }
    ++queued_;
    ++options_queued_;
  }
}

void OptionRing::watch_readable() {
  SERVING_ASSERT(is_open(), "requires is_open()");
  SERVING_ASSERT(on_owner_thread(), "only the thread that opened the ring may use it");
  if (watch_armed_) return;
  auto& sqe = *static_cast<io_uring_sqe*>(next_entry());
  sqe.opcode = IORING_OP_POLL_ADD;
  sqe.fd = watch_set_;
  sqe.poll32_events = POLLIN;
  sqe.user_data = kWatchTag;
  ++queued_;
  watch_armed_ = true;
}

bool OptionRing::apply() {
  if (queued_ == 0) return true;
  SERVING_ASSERT(on_owner_thread(), "only the thread that opened the ring may use it");
  if (submit_and_wait(options_queued_)) return true;
  close();
  return false;
}

bool OptionRing::take_readable() {
  if (!is_open()) return false;
  SERVING_ASSERT(on_owner_thread(), "only the thread that opened the ring may use it");
  reap();
  const bool readable = readable_;
  readable_ = false;
  return readable;
}

bool OptionRing::wait_readable() {
  if (!is_open()) return false;
  SERVING_ASSERT(watch_armed_ || readable_, "requires an armed watch");
  SERVING_ASSERT(on_owner_thread(), "only the thread that opened the ring may use it");
  if (!submit_and_wait(0)) {
    close();
    return false;
  }
  while (!readable_) {
    if (ring_enter(ring_fd_, 0, 1) < 0 && errno != EINTR) {
      close();
      return false;
    }
    reap();
  }
  readable_ = false;
  return true;
}

bool OptionRing::submit_and_wait(unsigned options) {
  const unsigned count = queued_;
  queued_ = 0;
  options_queued_ = 0;
  bool all = true;
  if (count > 0) {
    store_release(sq_tail_, *sq_tail_ + count);
    long submitted;
    do {
      submitted = ring_enter(ring_fd_, count, options);
    } while (submitted < 0 && errno == EINTR);
    // Entries left unsubmitted would refer to descriptors that are about to
    // change hands, so the ring is given up. Nothing was submitted when the
    // call failed; when only some were, those are waited for first: nothing
    // may still be working on these descriptors once they are handed on.
    // The options come first in the queue, the watch last.
    if (submitted < 0) return false;
    const auto taken = static_cast<unsigned>(submitted);
    if (taken != count) {
      all = false;
      if (taken < options) options = taken;
    }
  }
  reap();
  while (completed_ < options) {
    if (ring_enter(ring_fd_, 0, options - completed_) < 0 && errno != EINTR) return false;
    reap();
  }
  completed_ -= options;
  return all;
}

void OptionRing::reap() {
  unsigned head = *cq_head_;
  const unsigned tail = load_acquire(cq_tail_);
  for (; head != tail; ++head) {
    const auto& cqe = reinterpret_cast<const io_uring_cqe*>(cqes_)[head & cq_mask_];
    if (cqe.user_data == kWatchTag) {
      watch_armed_ = false;
      readable_ = true;
    } else {
      ++completed_;
      last_result_ = cqe.res;
    }
  }
  store_release(cq_head_, head);
}

void OptionRing::close() {
  if (entries_ != nullptr) munmap(entries_, entries_size_);
  if (rings_ != nullptr) munmap(rings_, rings_size_);
  if (ring_fd_ >= 0) ::close(ring_fd_);
  if (watch_set_ >= 0) ::close(watch_set_);
  entries_ = nullptr;
  rings_ = nullptr;
  ring_fd_ = -1;
  watch_set_ = -1;
  queued_ = 0;
  options_queued_ = 0;
  completed_ = 0;
  watch_armed_ = false;
  readable_ = false;
}

}  // namespace serving::net
