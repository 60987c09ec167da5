/*
 * Keeps a fixed table of workers and an accepting flag in atomics, and prints them to a descriptor
 * one line at a time. Registration publishes workers one by one, and a dump shows those published
 * so far, building each line in a buffer on the stack.
 */
#include "serving/task_census.h"

#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "serving/memory/holders.h"
#include "serving/worker.h"

namespace serving {
namespace {

constexpr int kMaxWorkers = 1024;
std::atomic<const Worker*> g_workers[kMaxWorkers];
std::atomic<int> g_worker_count{0};
std::atomic<bool> g_accepting{false};

// A fixed buffer filled with plain appends: no allocation, no locale.
struct Line {
  char text[160];
  std::size_t size = 0;
  // Text that does not fit is dropped, and no terminator is stored: size alone marks the end.
  void add(const char* s) {
    for (; *s != '\0' && size < sizeof text; ++s) text[size++] = *s;
  }
  void add_number(std::uint64_t v) {
    char digits[24];
    std::size_t n = 0;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (n > 0 && size < sizeof text) text[size++] = digits[--n];
  }
  void write_to(int fd) const {
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::write(fd, text + done, size - done);
      // A failed write gives up the rest of the line, so the loop cannot spin on a descriptor that
      // keeps failing.
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
};

}  // namespace

// The slot is filled before the count is released, and the dump acquires the count first, so each
// index below it holds its worker. Loading and storing the count separately relies on one thread
// registering at a time. A worker beyond the table's size is left out of the dump.
void census_add_worker(const Worker* worker) {
  const int slot = g_worker_count.load(std::memory_order_relaxed);
  if (slot >= kMaxWorkers) return;
  g_workers[slot].store(worker, std::memory_order_relaxed);
  g_worker_count.store(slot + 1, std::memory_order_release);
}

void census_set_accepting(bool accepting) {
  g_accepting.store(accepting, std::memory_order_relaxed);
}

void census_dump(int fd, const char* signal_name) {
  Line head;
  head.add(signal_name);
  head.add(": running tasks\n");
  head.write_to(fd);

  Line accept;
  accept.add("task 1 [accept loop]: ");
  accept.add(g_accepting.load(std::memory_order_relaxed) ? "accepting connections\n"
                                                         : "not accepting\n");
  accept.write_to(fd);

  const int count = g_worker_count.load(std::memory_order_acquire);
  for (int i = 0; i < count; ++i) {
    const Worker* worker = g_workers[i].load(std::memory_order_relaxed);
    Line line;
    line.add("task ");
    // The accept loop is task 1, so slot 0 prints as task 2, worker 1.
    line.add_number(static_cast<std::uint64_t>(i) + 2);
    line.add(" [worker ");
    line.add_number(static_cast<std::uint64_t>(i) + 1);
    line.add("]: serving ");
    line.add_number(worker == nullptr ? 0 : worker->connections());
    line.add(" connections\n");
    line.write_to(fd);
  }

  // Not a task, but what an operator asks next when connections vanish
  // under a full budget; counted where it happens, never logged per event.
  Line evicted;
  evicted.add("client memory: ");
  evicted.add_number(memory::evictions());
  evicted.add(" connections evicted since start\n");
  evicted.write_to(fd);
}

}  // namespace serving
