#include "serving/base/system_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace serving::base {
namespace {

class SystemFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/system_file_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    for (const std::string& p : made_) ::unlink(p.c_str());
    ::rmdir(dir_.c_str());
  }
  std::string made(const std::string& name) {
    made_.push_back(dir_ + "/" + name);
    return made_.back();
  }
  std::string write(const std::string& name, const std::string& content) {
    const std::string path = made(name);
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // The whole file through SystemFile, in pieces of `chunk` bytes.
  static std::string read_all(const std::string& path, std::size_t chunk) {
    SystemFile file(path.c_str());
    std::string text;
    std::vector<char> buffer(chunk);
    while (const std::size_t n = file.read(buffer.data(), buffer.size()))
      text.append(buffer.data(), n);
    return text;
  }
  std::string dir_;
  std::vector<std::string> made_;
};

TEST_F(SystemFileTest, BoundedReadKeepsWholeLinesOnly) {
  const std::string line = "10.0.0.1 some-name\n";  // 19 bytes
  std::string lines;
  while (lines.size() < 100) lines += line;
  struct Row {
    const char* what;
    std::string content;
    std::size_t bound;
    std::string text;
  };
  const Row rows[] = {
      {"small, last line unended", "127.0.0.1 localhost\nno newline", 100,
       "127.0.0.1 localhost\nno newline"},
      {"empty", "", 100, ""},
      // 100 bytes hold five whole lines; the sixth, cut, is dropped.
      {"past the bound", lines, 100, lines.substr(0, 5 * line.size())},
      {"exactly at the bound", lines, lines.size(), lines},
      {"at the bound, last line unended", "abc\ndef", 7, "abc\ndef"},
      {"one byte past the bound", "abc\ndefg", 7, "abc\n"},
      {"newline is the bound's last byte", "abcdef\nX", 7, "abcdef\n"},
      // One endless line past the bound gives nothing rather than half a line.
      {"one long line", std::string(1000, 'x'), 100, ""},
      {"bound 0", "abc\n", 0, ""},
  };
  int i = 0;
  for (const Row& row : rows) {
    const std::string path = write("f" + std::to_string(i++), row.content);
    const std::string text = read_system_file(path.c_str(), row.bound);
    EXPECT_EQ(text, row.text) << row.what;
    EXPECT_LE(text.capacity(), std::max<std::size_t>(row.bound + 1, 30)) << row.what;
  }
}

TEST_F(SystemFileTest, HugeFileCostsOnlyTheBound) {
  const std::size_t bound = 4 * 1024 * 1024;
  std::string content(bound + 2 * 1024 * 1024, 'y');
  content[10] = '\n';
  const std::string text = read_system_file(write("huge", content).c_str(), bound);
  EXPECT_EQ(text, content.substr(0, 11));
  EXPECT_LE(text.capacity(), bound + 1);
}

// The services file is read to its end whatever its size: larger than the
// bound the resolver's files get (4 MiB), in pieces that split its lines.
TEST_F(SystemFileTest, UnboundedReadGetsEveryByte) {
  std::string content;
  for (int i = 0; content.size() < 6 * 1024 * 1024; ++i) {
    content += "name" + std::to_string(i) + " " + std::to_string(i % 65535 + 1) + "/tcp\n";
  }
  content += "last line, no newline";
  const std::string path = write("services", content);
  for (const std::size_t chunk : {std::size_t{1} << 14, std::size_t{4093}}) {
    EXPECT_TRUE(read_all(path, chunk) == content) << chunk;
  }
  EXPECT_EQ(SystemFile(path.c_str()).size_hint(), content.size());
}

// Whatever is not a regular file reads as absent, and a FIFO with no writer
// neither blocks the open nor the read.
TEST_F(SystemFileTest, AnythingButARegularFileIsAbsent) {
  const std::string fifo = made("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::vector<std::string> paths = {
      dir_ + "/missing", dir_ + "/missing/below", dir_, "/dev/zero", "/dev/null", fifo};
  if (::geteuid() != 0) {  // root reads it anyway
    const std::string locked = write("locked", "secret\n");
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    paths.push_back(locked);
  }
  for (const std::string& path : paths) {
    const auto start = std::chrono::steady_clock::now();
    SystemFile file(path.c_str());
    EXPECT_FALSE(file.present()) << path;
    char byte = 0;
    EXPECT_EQ(file.read(&byte, 1), 0u) << path;
    EXPECT_EQ(read_system_file(path.c_str(), 100), "") << path;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << path;
  }
}

TEST_F(SystemFileTest, PresentTellsAnEmptyFileFromAMissingOne) {
  EXPECT_TRUE(SystemFile(write("empty", "").c_str()).present());
  EXPECT_FALSE(SystemFile(made("missing").c_str()).present());
}

// The resolver configuration is often a link to a file elsewhere.
TEST_F(SystemFileTest, SymbolicLinkIsFollowed) {
  const std::string target = write("target", "nameserver 127.0.0.53\n");
  const std::string link = made("link");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(read_system_file(link.c_str(), 100), "nameserver 127.0.0.53\n");
}

// The kernel's files tell no size (0) yet hold text, which must be read
// whole, however many times the buffer has to grow, and within the bound.
TEST_F(SystemFileTest, KernelFilesAreReadThoughTheyTellNoSize) {
  const char* path = "/proc/self/smaps";
  SystemFile file(path);
  if (!file.present()) GTEST_SKIP() << "no " << path;
  EXPECT_EQ(file.size_hint(), 0u);
  // What the process maps may change between reads, so only the shape is
  // checked: the text goes on past the first buffer and ends with the last
  // line of the last mapping's entry.
  const std::string whole = read_system_file(path, 64 * 1024 * 1024);
  ASSERT_GT(whole.size(), 4096u + 1000);
  std::string_view rest = whole;
  std::string_view last;
  while (!rest.empty()) last = next_line(rest);
  EXPECT_EQ(last.substr(0, 8), "VmFlags:");
  EXPECT_EQ(whole.back(), '\n');
  // Cut somewhere past the first buffer but before the end.
  const std::size_t bound = 4096 + 500;
  const std::string cut = read_system_file(path, bound);
  EXPECT_GT(cut.size(), 4096u);
  EXPECT_LE(cut.size(), bound);
  EXPECT_EQ(cut.back(), '\n');
  EXPECT_LE(cut.capacity(), bound + 1);
}

TEST(NextLine, SplitsOnNewlinesOnly) {
  struct Row {
    std::string_view text;
    std::vector<std::string_view> lines;
  };
  const Row rows[] = {
      {"", {}},
      {"\n", {""}},
      {"one", {"one"}},
      {"one\n", {"one"}},
      {"one\n\ntwo", {"one", "", "two"}},
      {"cr\r\nkept\r", {"cr\r", "kept\r"}},
      {std::string_view("nul\0in\n", 7), {std::string_view("nul\0in", 6)}},
  };
  for (const Row& row : rows) {
    std::string_view rest = row.text;
    std::vector<std::string_view> got;
    while (!rest.empty()) got.push_back(next_line(rest));
    EXPECT_EQ(got, row.lines) << row.text;
  }
}

}  // namespace
}  // namespace serving::base
