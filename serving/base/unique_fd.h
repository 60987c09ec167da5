#pragma once
// An owned file descriptor: closed exactly once, when its owner is
// destroyed, reset or assigned another, unless release() hands it on
// first. Move-only; holds -1 when it owns nothing. It adds no system call
// of its own: the close is the one the descriptor needs anyway.

#include <utility>

namespace serving::base {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }

  // Gives the descriptor up without closing it; holds -1 afterwards.
  int release() noexcept { return std::exchange(fd_, -1); }

  // Closes the descriptor held, if any (and if it is not fd), and holds fd.
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

}  // namespace serving::base
