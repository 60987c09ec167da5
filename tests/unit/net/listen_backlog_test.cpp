/*
 * Checks how the listen backlog is worked out from the text of somaxconn and the kernel version,
 * and then that the value this process uses agrees with the machine. The first two tests pass in
 * their own text and versions; the last one reads /proc.
 */
#include "serving/net/listen_backlog.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace serving::net {
namespace {

TEST(ListenBacklog, FromSomaxconn) {
  struct Row {
    std::optional<std::string_view> content;
    int major, minor;
    int backlog;
  };
  // Text without a usable positive number gives 128, and so does 16777215, while 16777214 passes.
  // Below kernel 4.1 a larger value is cut to 65535 instead: 70000 gives 65535 on 4.0 and 70000 on
  // 4.1.
  const Row rows[] = {
      {std::nullopt, 6, 1, 128},  // file could not be opened
      {"", 6, 1, 128},            // no line
      {"\n4096\n", 6, 1, 128},    // the first line holds no field
      {"4096\n", 6, 1, 4096},
      {"4096", 6, 1, 4096},
      {"  \t4096 1 2\n", 6, 1, 4096},
      {"4096\r\n", 6, 1, 4096},
      {"12abc\n", 6, 1, 12},
      {"abc\n", 6, 1, 128},
      {"-5\n", 6, 1, 128},
      {"0\n", 6, 1, 128},
      {"000\n", 6, 1, 128},
      {"1\n", 6, 1, 1},
      {"16777214\n", 6, 1, 16777214},
      {"16777215\n", 6, 1, 128},
      {"99999999999999999999999\n", 6, 1, 128},
      {"65535\n", 3, 10, 65535},
      {"65536\n", 3, 10, 65535},
      {"70000\n", 4, 0, 65535},
      {"70000\n", 4, 1, 70000},
      {"70000\n", 5, 0, 70000},
      {"70000\n", 0, 0, 65535},  // unknown kernel: the cautious limit
  };
  for (const Row& row : rows) {
    EXPECT_EQ(backlog_from_somaxconn(row.content, row.major, row.minor), row.backlog)
        << (row.content ? std::string(*row.content) : "<none>") << " on " << row.major << "."
        << row.minor;
  }
}

TEST(ListenBacklog, KernelRelease) {
  struct Row {
    const char* release;
    int major, minor;
  };
  const Row rows[] = {
      {"6.18.44-fc-v1782", 6, 18},
      {"4.1.0", 4, 1},
      {"3.10.0-1160.el7.x86_64", 3, 10},
      {"5", 5, 0},
      {"", 0, 0},
      {"x.y", 0, 0},
      {"4.19-rc1", 4, 19},
  };
  for (const Row& row : rows) {
    // Starting at -1 shows that both outputs are written even when the release holds no number,
    // where 0 is expected.
    int major = -1;
    int minor = -1;
    parse_kernel_release(row.release, &major, &minor);
    EXPECT_EQ(major, row.major) << row.release;
    EXPECT_EQ(minor, row.minor) << row.release;
  }
}

TEST(ListenBacklog, ProcessValueFollowsThisMachine) {
  std::ifstream file("/proc/sys/net/core/somaxconn");
  if (!file) {
    EXPECT_EQ(listen_backlog(), 128);
    return;
  }
  long value = 0;
  file >> value;
  // Above 65535 the answer also depends on the kernel version, so such machines skip this check.
  if (value > 0 && value <= 65535) {
    EXPECT_EQ(listen_backlog(), value);
  }
  EXPECT_EQ(listen_backlog(), listen_backlog());
}

}  // namespace
}  // namespace serving::net
