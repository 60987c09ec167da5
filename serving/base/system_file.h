#pragma once
// Reading the system's own files (the hosts file, the resolver
// configuration, the services file, the kernel's files under /proc and the
// cgroup file systems) without trusting what sits at their paths. Every
// layer that reads such a file reads it here, so that all of them take the
// same care:
//
// - The open is read-only, non-blocking, close-on-exec and never makes a
//   terminal the controlling one: a FIFO put in a file's place, with no
//   writer, cannot hold the open, and no descriptor leaks into a child.
//   Symbolic links are followed (/etc/resolv.conf often is one).
// - Only regular files are read. A FIFO, a device (/dev/zero never ends), a
//   directory or a socket reads as absent, the same as a missing file or
//   one that cannot be opened for any other reason. Which of these it was
//   is not kept: every file read here is optional, its absence meaning the
//   defaults, and no reader acts on the difference. A caller that must tell
//   an absent file from an empty one asks SystemFile::present().
// - The kernel's files report a size of 0 yet are regular; they read like
//   any other file, up to what the kernel gives.
// - A read error ends the file where it happened: what was read before it
//   stands, as if the file ended there. An interrupted call is retried.
// - A file that grows while it is read is read up to where it ended when a
//   read reached its end; one that shrinks, up to its new end.
//
// Calls and objects share nothing, so threads may read files at once; a
// SystemFile, like any descriptor's owner, belongs to one thread at a time.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "serving/base/unique_fd.h"

namespace serving::base {

// A system file opened as above, read piece by piece into the caller's
// buffer: for a file that must be read to its end however large it is (the
// services file), or only as far as the caller cares to go, in memory that
// does not grow with the file. Owns its descriptor; allocates nothing.
class SystemFile {
 public:
  explicit SystemFile(const char* path);

  // Whether a regular file was opened.
  bool present() const { return fd_.valid(); }

  // The size the file had when it was opened: a first guess for a buffer,
  // nothing more (0 for the kernel's files, and a file may change).
  std::uint64_t size_hint() const { return size_hint_; }

  // Reads the file's next bytes into `buffer`, at most `size` of them, and
  // returns how many it read: 0 at the end of the file, on a read error, or
  // when the file is absent. Callers stop at the first 0.
  std::size_t read(char* buffer, std::size_t size);

 private:
  UniqueFd fd_;
  std::uint64_t size_hint_ = 0;
};

// The text of the file at `path`, at most `bound` bytes of it: the whole
// file when it has at most `bound` bytes (even if its last line has no
// newline); otherwise its first `bound` bytes cut back to just after the
// last newline in them, so that a line cut by the bound is dropped rather
// than taken for a whole one (no newline in them at all gives ""). An
// absent file, or a `bound` of 0, reads as "". Allocates the returned
// string, whose buffer never holds more than `bound` + 1 bytes (one byte
// past the bound tells a file that ends there from one that goes on): one
// buffer of the file's size and a byte when the file tells its size and
// keeps it; else 4 KiB, doubled as the file goes on (the kernel's files
// tell no size), each growth copying what was read into the new buffer.
std::string read_system_file(const char* path, std::size_t bound);

// Splits the next line off `text`, the part before the first '\n' (the
// whole rest when there is none, so the last line needs no newline), and
// drops it and its newline from `text`. Read every line with
// `while (!text.empty()) { std::string_view line = next_line(text); ... }`.
std::string_view next_line(std::string_view& text);

}  // namespace serving::base
