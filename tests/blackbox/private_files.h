#pragma once
// Runs of the program that see files of the test's choosing in place of
// system files (the hosts file, the services file, a kernel setting), in a
// private mount namespace so that the machine's own files stay untouched.
// Files under /etc live in a private directory mounted over the whole of
// /etc, so that the run sees just the files the case gives it (whether or
// not the machine has them) and nothing is ever created in the real /etc.
// Other files (under /proc, say) are bind-mounted over the existing ones. A
// static program runs there with the system's shared libraries hidden, to
// show that it needs none of them.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/blackbox/harness.h"

namespace blackbox {

// Whether the ELF file at `path` asks for no program interpreter, i.e. is
// linked statically (sanitizer builds are not).
inline bool statically_linked(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  unsigned char header[64] = {};
  if (!file.read(reinterpret_cast<char*>(header), sizeof header)) return false;
  auto little = [](const unsigned char* at, int bytes) {
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = value << 8 | at[i];
    return value;
  };
  const bool wide = header[4] == 2;  // 64-bit class
  const std::uint64_t table = little(header + (wide ? 32 : 28), wide ? 8 : 4);
  const std::uint64_t entry_size = little(header + (wide ? 54 : 42), 2);
  const std::uint64_t entries = little(header + (wide ? 56 : 44), 2);
  constexpr std::uint64_t kInterpreter = 3;
  for (std::uint64_t i = 0; i < entries; ++i) {
    unsigned char type[4] = {};
    file.seekg(static_cast<std::streamoff>(table + i * entry_size));
    if (!file.read(reinterpret_cast<char*>(type), sizeof type)) return false;
    if (little(type, 4) == kInterpreter) return false;
  }
  return true;
}

class PrivateFiles {
 public:
  // Why such runs are impossible here, if they are.
  static std::optional<std::string> unavailable() {
    if (geteuid() != 0) return "a private mount namespace with bind mounts needs root";
    if (std::system("unshare --mount true >/dev/null 2>&1") != 0) {
      return "unshare --mount does not work here";
    }
    return std::nullopt;
  }

  // Each pair is the path of a file to replace and the text it shows.
  explicit PrivateFiles(const std::vector<std::pair<std::string, std::string>>& files) {
    char pattern[] = "/tmp/pellowharn-files-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      ok_ = false;
      return;
    }
    dir_ = pattern;
    ok_ = ::mkdir((dir_ + "/empty").c_str(), 0755) == 0 &&
          ::mkdir((dir_ + "/etc").c_str(), 0755) == 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
      const auto& [target, text] = files[i];
      const bool in_etc = under_etc(target);
      const std::string copy = in_etc ? private_etc_path(target) : dir_ + "/" + std::to_string(i);
      ok_ = ok_ && write_file(copy, text);
      if (in_etc) {
        private_etc_ = true;
      } else {
        mounts_.emplace_back(copy, target);
      }
    }
  }
  ~PrivateFiles() {
    if (dir_.empty()) return;
    // Only what was made in the private directory is ours to remove.
    for (auto made = made_.rbegin(); made != made_.rend(); ++made) std::remove(made->c_str());
    rmdir((dir_ + "/etc").c_str());
    rmdir((dir_ + "/empty").c_str());
    rmdir(dir_.c_str());
  }
  PrivateFiles(const PrivateFiles&) = delete;
  PrivateFiles& operator=(const PrivateFiles&) = delete;

  bool ok() const { return ok_; }

  // Also puts an existing file (a device, say) at `target`.
  void bind(const std::string& source, const std::string& target) {
    if (under_etc(target)) {
      // Something to mount on, in the private /etc only.
      private_etc_ = true;
      const std::string placeholder = private_etc_path(target);
      if (access(placeholder.c_str(), F_OK) != 0) ok_ = ok_ && write_file(placeholder, "");
    }
    mounts_.emplace_back(source, target);
  }

  // Also puts a symbolic link at `target` under /etc (such as the system's
  // time zone link), pointing at `points_to`.
  void link(const std::string& target, const std::string& points_to) {
    private_etc_ = true;
    const std::string path = private_etc_path(target);
    ok_ = ok_ && under_etc(target) && symlink(points_to.c_str(), path.c_str()) == 0;
    made_.push_back(path);
  }

  // Gives the run a private /etc even when the case puts no file there, so
  // that it sees none of the machine's.
  void empty_etc() { private_etc_ = true; }

  // A named pipe in the private directory, for `bind`; removed when done.
  std::string fifo() {
    const std::string path = dir_ + "/fifo";
    ok_ = ok_ && mkfifo(path.c_str(), 0644) == 0;
    made_.push_back(path);
    return path;
  }

  // Wrapper words that run the program with the files in place and the
  // shared libraries hidden; `outer` words (such as dropping a capability)
  // run before everything.
  std::vector<std::string> wrapper(std::vector<std::string> outer = {}) const {
    std::string script = "set -e; ";
    // The private /etc goes first: later binds may land in it, and nothing
    // the wrapper itself runs needs the machine's /etc.
    if (private_etc_) script += "mount --bind " + dir_ + "/etc /etc; ";
    for (const auto& [source, target] : mounts_) {
      script += "mount --bind " + source + " " + target + "; ";
    }
    // Shared libraries are hidden only from a static program. The 32-bit
    // ones can go at once; the host's own go last and in one step (mount
    // itself needs them), and only when the program runs natively: an
    // emulator may need them, and so may a launcher that is not static.
    const std::vector<std::string> command = program_command();
    if (statically_linked(command.back())) {
      script += "for d in /lib32 /usr/lib32 /lib/i386-linux-gnu /usr/lib/i386-linux-gnu; do ";
      script += "if [ -d \"$d\" ]; then mount --bind " + dir_ + "/empty \"$d\"; fi; done; ";
      const std::vector<std::string> launcher = program_launcher();
      if (!program_emulated() && std::all_of(launcher.begin(), launcher.end(), statically_linked)) {
        script += "mount --bind " + dir_ + "/empty /usr/lib; ";
      }
    }
    script += "exec \"$0\" \"$@\"";
    for (const char* word : {"unshare", "--mount", "sh", "-c"}) outer.push_back(word);
    outer.push_back(script);
    return outer;
  }

 private:
  static bool under_etc(const std::string& path) {
    return path.starts_with("/etc/") && path.find('/', 5) == std::string::npos;
  }
  std::string private_etc_path(const std::string& target) const { return dir_ + target; }
  bool write_file(const std::string& path, const std::string& text) {
    made_.push_back(path);
    std::ofstream out(path, std::ios::binary);
    out << text;
    out.close();
    return static_cast<bool>(out);
  }

  std::string dir_;
  std::vector<std::pair<std::string, std::string>> mounts_;  // source, target
  std::vector<std::string> made_;                            // removed when done
  bool private_etc_ = false;
  bool ok_ = true;
};

}  // namespace blackbox
