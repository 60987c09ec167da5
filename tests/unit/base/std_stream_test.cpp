#include "serving/base/std_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace serving::base {
namespace {

void write_to_pipe_without_reader(bool block_signal) {
  signal(SIGPIPE, SIG_IGN);
  if (block_signal) {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigprocmask(SIG_BLOCK, &pipe_only, nullptr);
  }
  int ends[2];
  if (pipe(ends) != 0) _exit(3);
  close(ends[0]);
  write_std_stream(ends[1], "line\n");
  _exit(0);  // surviving the write is the failure
}

TEST(StdStreamDeathTest, BrokenPipeEndsTheProcessBySigpipe) {
  EXPECT_EXIT(write_to_pipe_without_reader(false), testing::KilledBySignal(SIGPIPE), "");
  EXPECT_EXIT(write_to_pipe_without_reader(true), testing::KilledBySignal(SIGPIPE), "");
}

// A file that may grow to 5 bytes takes the first 5 of 10 (a short write),
// then refuses the rest (EFBIG): the write keeps what was taken, drops the
// rest and returns, as it does for a closed descriptor and a full device.
void write_past_other_failures(const char* path) {
  signal(SIGXFSZ, SIG_IGN);
  const struct rlimit five = {5, 5};
  if (setrlimit(RLIMIT_FSIZE, &five) != 0) _exit(3);
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) _exit(4);
  write_std_stream(fd, "0123456789");
  close(fd);
  write_std_stream(-1, "nowhere\n");  // EBADF
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (full >= 0) write_std_stream(full, "no space\n");  // ENOSPC
  _exit(0);
}

TEST(StdStreamDeathTest, OtherFailuresDropTheRestAndReturn) {
  const std::string path =
      testing::TempDir() + "std_stream_other_failures." + std::to_string(getpid());
  EXPECT_EXIT(write_past_other_failures(path.c_str()), testing::ExitedWithCode(0), "");
  std::ifstream file(path, std::ios::binary);
  const std::string written((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
  EXPECT_EQ(written, "01234");
  std::remove(path.c_str());
}

// A non-blocking pipe with a slow reader: the write meets EAGAIN and short
// writes, and every byte still arrives, in order.
TEST(StdStream, WholeWriteThroughANonBlockingPipe) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  ASSERT_EQ(fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
  std::string sent(1 << 20, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 31 % 251);

  std::string received;
  std::thread reader([&] {
    char chunk[4096];
    for (;;) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      ssize_t n = read(ends[0], chunk, sizeof chunk);
      if (n <= 0) break;
      received.append(chunk, static_cast<std::size_t>(n));
    }
  });
  write_std_stream(ends[1], sent);
  close(ends[1]);
  reader.join();
  close(ends[0]);
  EXPECT_EQ(received.size(), sent.size());
  EXPECT_TRUE(received == sent);
}

}  // namespace
}  // namespace serving::base
