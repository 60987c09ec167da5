#include "serving/server.h"

#include <sched.h>

#include <memory>
#include <vector>

#include "serving/memory/memory.h"
#include "serving/net/accept/batch_scheduling.h"
#include "serving/net/accept_loop.h"
#include "serving/net/listener.h"
#include "serving/task_census.h"
#include "serving/worker.h"

namespace serving {
namespace {

std::size_t worker_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<std::size_t>(n) : 1;
}

// Hands connections to the workers in turn.
class RoundRobin final : public net::ConnectionSink {
 public:
  explicit RoundRobin(std::vector<std::unique_ptr<Worker>>& workers) : workers_(workers) {}
  void take(int fd) override {
    workers_[next_]->adopt(fd);
    if (++next_ == workers_.size()) next_ = 0;
  }

 private:
  std::vector<std::unique_ptr<Worker>>& workers_;
  std::size_t next_ = 0;
};

}  // namespace

base::Failure serve(std::string_view address, http::Router& router) {
  base::Result<net::Listener> listener = net::listen_tcp(address);
  if (!listener.ok()) return listener.failure();

  memory::large_blocks::fix_allocator_threshold();
  // A full budget closes the largest connections waiting on their peer
  // before it refuses anyone (memory/holders.h).
  memory::client_memory().set_reclaimer(&memory::reclaim_client_memory);

  // Workers live until the process ends; nothing stops serving in order,
  // so they are never destroyed.
  router.seal();
  auto& workers = *new std::vector<std::unique_ptr<Worker>>;
  const std::size_t count = worker_count();
  for (std::size_t i = 0; i < count; ++i) {
    workers.push_back(std::make_unique<Worker>(router));
    if (std::optional<base::Failure> failed = workers.back()->start()) return *failed;
    census_add_worker(workers.back().get());
  }
  // Read once the workers exist, so that what they map counts as used.
  memory::client_memory().set_limit(memory::client_budget_for(memory::read_memory_limits()));
  census_set_accepting(true);
  RoundRobin sink(workers);
  // After the workers started, which keep the default policy.
  net::prefer_batch_scheduling();
  base::Failure ended = net::run_accept_loop(listener.value(), sink);
  census_set_accepting(false);
  return ended;
}

}  // namespace serving
