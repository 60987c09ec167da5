#pragma once
// What the tests know of the kernel's submission ring (io_uring), found out
// independently of the server's own probe: whether this machine ought to
// offer a ring that sets socket options, and which descriptors of a
// process are rings. A ring test skips only where the first says why not;
// elsewhere a ring that does not open is a failure, not a skip. Used by the
// unit and the black-box tests; header-only.

#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <linux/io_uring.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace submission_ring {

// Why this machine offers no ring that sets socket options, or nothing when
// it should offer one (Linux 6.7 or later, with io_uring allowed for this
// process).
inline std::optional<std::string> why_no_socket_ring() {
  utsname system = {};
  int major = 0;
  int minor = 0;
  if (uname(&system) != 0 || std::sscanf(system.release, "%d.%d", &major, &minor) != 2) {
    return "the kernel's version is unknown";
  }
  if (major < 6 || (major == 6 && minor < 7)) {
    return std::string("Linux ") + system.release +
           " predates the ring's socket commands (6.7): every connection gets plain calls";
  }
  io_uring_params params = {};
  const long fd = syscall(__NR_io_uring_setup, 1, &params);
  if (fd >= 0) {
    close(static_cast<int>(fd));
    return std::nullopt;
  }
  if (errno == ENOSYS) {
    return "this kernel, or the emulator running the test, offers no io_uring at all";
  }
  return std::string("io_uring is refused here (") + std::strerror(errno) +
         ": kernel.io_uring_disabled or a seccomp filter)";
}

// The descriptors of process `pid` ("self" for this one) that are rings.
inline std::vector<int> ring_descriptors(const std::string& pid = "self") {
  std::vector<int> rings;
  const std::string dir = "/proc/" + pid + "/fd";
  DIR* listing = opendir(dir.c_str());
  if (listing == nullptr) return rings;
  while (const dirent* entry = readdir(listing)) {
    char target[64];
    const std::string link = dir + "/" + entry->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof target);
    if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == "anon_inode:[io_uring]") {
      rings.push_back(std::stoi(entry->d_name));
    }
  }
  closedir(listing);
  return rings;
}

}  // namespace submission_ring

// In a test body, after trying to open a ring: skips the test where this
// machine offers no ring that sets socket options (saying why), and fails
// it where the ring should have opened but did not.
#define SKIP_UNLESS_RING_OPENED(opened)                                                   \
  do {                                                                                    \
    if (!(opened)) {                                                                      \
      if (const auto why = ::submission_ring::why_no_socket_ring()) GTEST_SKIP() << *why; \
      FAIL() << "the ring did not open, though this kernel offers one";                   \
    }                                                                                     \
  } while (false)
