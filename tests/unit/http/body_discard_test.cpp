#include "serving/http/body_discard.h"

#include <gtest/gtest.h>

#include <string>

#include "serving/http/http_session.h"

namespace serving::http {
namespace {

using Status = BodyDiscard::Status;

constexpr std::uint64_t kFramingCap = BodyDiscard::kFramingPerBudget * kBodyDiscardLimit;

std::string status_name(Status s) {
  switch (s) {
    case Status::kDone:
      return "kDone";
    case Status::kMore:
      return "kMore";
    case Status::kOver:
      return "kOver";
    case Status::kBad:
      return "kBad";
  }
  return "?";
}

// A chunk-size line of exactly n bytes (line end excluded) for a one-byte
// chunk: a long extension, or leading zeros where no extension fits.
std::string size_line(std::size_t n) {
  if (n >= 3) return "1;" + std::string(n - 2, 'x');
  return std::string(n - 1, '0') + "1";
}

// A chunked body of one-byte chunks whose framing (everything but the data)
// is exactly `framing` bytes, last chunk and final line included.
std::string framing_heavy(std::uint64_t framing) {
  std::string body;
  std::uint64_t rest = framing - 5;  // "0\r\n\r\n"
  while (rest > 0) {
    // A chunk costs its size line plus two line ends; leave no remainder
    // too small for one more.
    std::uint64_t take = std::min<std::uint64_t>(rest, ChunkedDecoder::kMaxSizeLine + 4);
    if (rest - take > 0 && rest - take < 5) take = rest - 5;
    body += size_line(static_cast<std::size_t>(take - 4)) + "\r\na\r\n";
    rest -= take;
  }
  return body + "0\r\n\r\n";
}

std::string data_heavy(std::uint64_t data) {
  std::string body;
  for (std::uint64_t done = 0; done < data; done += 65536) {
    const std::uint64_t n = std::min<std::uint64_t>(65536, data - done);
    char size[24];
    std::snprintf(size, sizeof size, "%llx\r\n", static_cast<unsigned long long>(n));
    body += size + std::string(static_cast<std::size_t>(n), 'd') + "\r\n";
  }
  return body + "0\r\n\r\n";
}

// Feeds the body in reads of `piece` bytes, as the worker would, until the
// discard stops asking for more. Returns the last status and the bytes used.
Status discard(const std::string& body, std::size_t piece, std::uint64_t& used_total) {
  RequestHead head;
  head.body = BodyKind::kChunked;
  BodyDiscard d(head, kBodyDiscardLimit);
  used_total = 0;
  Status s = Status::kMore;
  for (std::size_t at = 0; s == Status::kMore && at < body.size(); at += piece) {
    std::size_t used = 0;
    s = d.feed(std::string_view(body).substr(at, piece), used);
    used_total += used;
  }
  return s;
}

TEST(BodyDiscard, ChunkedFramingIsCappedAtAMultipleOfTheBudget) {
  const struct {
    const char* name;
    std::string body;
    Status status;
  } cases[] = {
      {"framing at the cap", framing_heavy(kFramingCap), Status::kDone},
      {"framing one byte over the cap", framing_heavy(kFramingCap + 1), Status::kOver},
      // The data budget is what it was, whatever the framing.
      {"data at the budget", data_heavy(kBodyDiscardLimit), Status::kDone},
      {"data one byte over the budget", data_heavy(kBodyDiscardLimit + 1), Status::kOver},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {std::size_t{32768}, c.body.size()}) {
      SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(piece));
      std::uint64_t used = 0;
      EXPECT_EQ(status_name(discard(c.body, piece, used)), status_name(c.status));
      if (c.status == Status::kDone) {
        EXPECT_EQ(used, c.body.size());
      }
      EXPECT_LE(used, kBodyDiscardLimit + kFramingCap + 2);
    }
  }
}

TEST(BodyDiscard, LongExtensionsOnTinyChunksStopSoonAfterTheCap) {
  // Each line carries one data byte under a 4,096-byte size line: with the
  // data budget alone, one body could run to about a gigabyte.
  const std::string line = size_line(ChunkedDecoder::kMaxSizeLine) + "\r\na\r\n";
  std::string stream;
  while (stream.size() < 2 * kFramingCap) stream += line;
  std::uint64_t used = 0;
  EXPECT_EQ(status_name(discard(stream, 32768, used)), "kOver");
  EXPECT_GT(used, kFramingCap);
  EXPECT_LE(used, kBodyDiscardLimit + kFramingCap + 2);
}

}  // namespace
}  // namespace serving::http
