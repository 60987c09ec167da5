#pragma once
// Failures are values: an operation returns either its result or a Failure
// carrying a one-line, lower-case text. Nothing on the serving path throws
// failures of its own.
//
// Memory is the one failure with a rule of its own: memory that cannot be
// had for a connection costs that connection only. Whether an allocation
// fails or the client memory budget refuses a buffer (serving/memory/budget.h), the
// connection is closed at once, nothing half-framed is sent, and nothing
// shared with other connections (the worker's batch of replies above all)
// keeps a trace of it. Buffers that can report it return false; what the
// standard library allocates throws std::bad_alloc, which the worker catches
// around each connection's event, so that no exception leaves a thread.
// Outside the connections, the accept loop leaves out a retry line it
// cannot compose and reports a failure it cannot compose as kOutOfMemory,
// as start-up does.

#include <string>
#include <utility>
#include <variant>

namespace serving::base {

// Short enough to be stored without allocating.
inline constexpr const char* kOutOfMemory = "out of memory";

class Failure {
 public:
  explicit Failure(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Either a T or a Failure. Check ok() before value().
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}            // NOLINT: implicit by design
  Result(Failure failure) : v_(std::move(failure)) {}  // NOLINT: implicit by design

  bool ok() const { return v_.index() == 0; }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  const Failure& failure() const { return std::get<1>(v_); }

 private:
  std::variant<T, Failure> v_;
};

}  // namespace serving::base
