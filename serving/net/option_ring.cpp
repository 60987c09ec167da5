#include "serving/net/option_ring.h"

#include <errno.h>
#include <linux/io_uring.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace serving {
namespace {

// Socket commands of the ring's command operation (kernel ABI since 6.7;
// the build's kernel headers may predate them).
constexpr std::uint32_t kSocketGetOption = 2;
constexpr std::uint32_t kSocketSetOption = 3;

// Room for a full batch: the kernel rounds up to a power of two and keeps
// twice as many completions, so completions never overflow.
constexpr unsigned kEntries = OptionRing::kBatch * kConnectionOptionCount;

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
}

long ring_enter(int ring_fd, unsigned submit, unsigned wait) {
  return syscall(__NR_io_uring_enter, ring_fd, submit, wait, IORING_ENTER_GETEVENTS, nullptr,
                 static_cast<std::size_t>(0));
}

}  // namespace

OptionRing::~OptionRing() { close(); }

bool OptionRing::open(int probe_fd) {
  io_uring_params params = {};
  // One thread submits, and always waits for what it submits: the kernel
  // then need not interrupt it to finish linked entries.
  params.flags = IORING_SETUP_SUBMIT_ALL | IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
  const long fd = syscall(__NR_io_uring_setup, kEntries, &params);
  if (fd < 0) return false;
  ring_fd_ = static_cast<int>(fd);
  if ((params.features & IORING_FEAT_SINGLE_MMAP) == 0) {
    close();
    return false;
  }
  const std::size_t sq_size = params.sq_off.array + params.sq_entries * sizeof(unsigned);
  const std::size_t cq_size = params.cq_off.cqes + params.cq_entries * sizeof(io_uring_cqe);
  rings_size_ = sq_size > cq_size ? sq_size : cq_size;
  void* rings = mmap(nullptr, rings_size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE,
                     ring_fd_, IORING_OFF_SQ_RING);
  if (rings == MAP_FAILED) {
    close();
    return false;
  }
  rings_ = rings;
  entries_size_ = params.sq_entries * sizeof(io_uring_sqe);
  void* entries = mmap(nullptr, entries_size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE,
                       ring_fd_, IORING_OFF_SQES);
  if (entries == MAP_FAILED) {
    close();
    return false;
  }
  entries_ = entries;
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
  fill_socket_command(*static_cast<io_uring_sqe*>(next_entry()), kSocketGetOption, probe_fd,
                      SOL_SOCKET, SO_TYPE, &type);
  store_release(sq_tail_, *sq_tail_ + 1);
  std::int32_t result = -1;
  // Some files take any command and report success without doing anything:
  // only a stream socket's type, read back, shows that the command worked.
  if (!submit_and_wait(1, result) || result != sizeof type || type != SOCK_STREAM) {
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

void OptionRing::add(int fd) {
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
  }
}

bool OptionRing::apply() {
  if (queued_ == 0) return true;
  const unsigned count = queued_;
  queued_ = 0;
  store_release(sq_tail_, *sq_tail_ + count);
  std::int32_t ignored = 0;
  if (submit_and_wait(count, ignored)) return true;
  close();
  return false;
}

bool OptionRing::submit_and_wait(unsigned count, std::int32_t& result) {
  long submitted;
  do {
    submitted = ring_enter(ring_fd_, count, count);
  } while (submitted < 0 && errno == EINTR);
  // Nothing submitted, or not everything: entries still queued would refer
  // to descriptors that are about to change hands, so the ring is given up.
  if (submitted < 0) return false;
  const bool all = static_cast<unsigned>(submitted) == count;
  // Whatever was submitted is waited for: nothing may still be working on
  // these descriptors once they are handed on.
  const unsigned head = *cq_head_;
  const auto wanted = static_cast<unsigned>(submitted);
  for (unsigned ready; (ready = load_acquire(cq_tail_) - head) < wanted;) {
    if (ring_enter(ring_fd_, 0, wanted - ready) < 0 && errno != EINTR) return false;
  }
  if (wanted > 0) {
    const auto* last =
        reinterpret_cast<const io_uring_cqe*>(cqes_) + ((head + wanted - 1) & cq_mask_);
    result = last->res;
  }
  store_release(cq_head_, head + wanted);
  return all;
}

void OptionRing::close() {
  if (entries_ != nullptr) munmap(entries_, entries_size_);
  if (rings_ != nullptr) munmap(rings_, rings_size_);
  if (ring_fd_ >= 0) ::close(ring_fd_);
  entries_ = nullptr;
  rings_ = nullptr;
  ring_fd_ = -1;
  queued_ = 0;
}

}  // namespace serving
