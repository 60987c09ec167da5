#include "serving/dns/resolver_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace serving {
namespace {

class ResolverFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/resolver_files_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    for (const std::string& p : made_) ::unlink(p.c_str());
    ::rmdir(dir_.c_str());
  }
  std::string write(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    made_.push_back(path);
    return path;
  }
  std::string dir_;
  std::vector<std::string> made_;
};

TEST_F(ResolverFiles, SmallFileIsReadWhole) {
  EXPECT_EQ(read_resolver_file(write("a", "127.0.0.1 localhost\nno newline").c_str()),
            "127.0.0.1 localhost\nno newline");
  EXPECT_EQ(read_resolver_file(write("b", "").c_str()), "");
}

TEST_F(ResolverFiles, BigFileStopsAtTheLimitOnALineEnd) {
  const std::string line = "10.0.0.1 some-name\n";  // 19 bytes
  std::string content;
  while (content.size() < 100) content += line;
  const std::string path = write("big", content);
  // 100 bytes fit five whole lines; the sixth, cut, is dropped.
  EXPECT_EQ(read_resolver_file(path.c_str(), 100), content.substr(0, 5 * line.size()));
  // Exactly at the limit the file is whole.
  EXPECT_EQ(read_resolver_file(path.c_str(), content.size()), content);
  // One endless line past the limit gives nothing rather than half a line.
  EXPECT_EQ(read_resolver_file(write("long", std::string(1000, 'x')).c_str(), 100), "");
}

TEST_F(ResolverFiles, HugeFileCostsOnlyTheBound) {
  std::string content(kResolverFileLimit + 2 * 1024 * 1024, 'y');
  content[10] = '\n';
  const std::string text = read_resolver_file(write("huge", content).c_str());
  EXPECT_EQ(text, content.substr(0, 11));
}

TEST_F(ResolverFiles, MissingDirectoryFifoAndDeviceReadAsEmpty) {
  EXPECT_EQ(read_resolver_file((dir_ + "/missing").c_str()), "");
  EXPECT_EQ(read_resolver_file(dir_.c_str()), "");
  EXPECT_EQ(read_resolver_file("/dev/zero"), "");
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  made_.push_back(fifo);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(read_resolver_file(fifo.c_str()), "");  // no writer: must not block
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(ResolverFields, SplitOnEverySeparatorAndNothingElse) {
  struct Row {
    std::string_view line;
    std::vector<std::string_view> fields;
  };
  const Row rows[] = {
      {"", {}},
      {" \t\r\f\v", {}},
      {"127.0.0.1 localhost", {"127.0.0.1", "localhost"}},
      {"\tnameserver\v::1\r", {"nameserver", "::1"}},
      {"a\fb  c", {"a", "b", "c"}},
      // Only those five bytes separate: a NUL or a non-ASCII byte is part of
      // a field.
      {std::string_view("x\0y z", 5), {std::string_view("x\0y", 3), "z"}},
      {"h\xc3\xa9te \xa0", {"h\xc3\xa9te", "\xa0"}},
  };
  for (const Row& row : rows) {
    std::string_view rest = row.line;
    std::vector<std::string_view> got;
    for (std::string_view f = next_resolver_field(rest); !f.empty();
         f = next_resolver_field(rest)) {
      got.push_back(f);
    }
    EXPECT_EQ(got, row.fields) << row.line;
    EXPECT_TRUE(rest.empty()) << row.line;
  }
}

}  // namespace
}  // namespace serving
