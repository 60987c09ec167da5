// Test that the header is self-contained.
#include "serving/http/chunked_decoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "tests/unit/http/guarded_bytes.h"

namespace serving::http {
namespace {

using namespace std::string_view_literals;
using serving::testing::GuardedBytes;
using Status = ChunkedDecoder::Status;

// Result of a whole decode run: the last status, with both counts summed over all calls to feed.
struct Outcome {
  Status status = Status::kNeedMore;
  std::size_t consumed = 0;  // over the whole input
  std::uint64_t data = 0;
};

// Feeds the input in slices of `step` bytes (0: all at once), each slice
// placed against a guard page, until the decoder stops asking for more.
Outcome decode(std::string_view input, std::size_t step = 0) {
  ChunkedDecoder d;
  Outcome o;
  std::size_t at = 0;
  // The body runs before the test, so an empty input still reaches the decoder once.
  do {
    const std::size_t len = step == 0 ? input.size() - at : std::min(step, input.size() - at);
    GuardedBytes slice(input.substr(at, len));
    // An arbitrary start value, so that a feed that left consumed unset would show up as a wrong
    // count.
    std::size_t consumed = 12345;
    o.status = d.feed(slice.view(), consumed, o.data);
    // A decoder that wants more must have used the whole slice. That is why the loop can advance
    // by len without carrying leftover bytes into the next slice.
    if (o.status == Status::kNeedMore) {
      EXPECT_EQ(consumed, len);
    }
    EXPECT_LE(consumed, len);
    o.consumed += consumed;
    at += len;
  } while (o.status == Status::kNeedMore && at < input.size());
  return o;
}

// Names make a failed comparison readable; the final return covers a value outside the
// enumerators.
std::string status_name(Status s) {
  switch (s) {
    case Status::kNeedMore:
      return "kNeedMore";
    case Status::kDone:
      return "kDone";
    case Status::kError:
      return "kError";
  }
  return "?";
}

struct ValidCase {
  const char* name;
  std::string_view body;
  std::uint64_t data;
};

// The expected data counts chunk contents alone: two chunks of 5 and 6 bytes give 11, without size
// lines, line ends or trailers. The binary row needs the sv suffix, because its NUL would end a
// view made from a plain literal.
const ValidCase kValid[] = {
    {"empty body", "0\r\n\r\n", 0},
    {"one chunk", "5\r\nhello\r\n0\r\n\r\n", 5},
    {"two chunks", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", 11},
    {"hex sizes", "a\r\n0123456789\r\nA\r\n0123456789\r\n0\r\n\r\n", 20},
    {"leading zeros", "0005\r\nhello\r\n000\r\n\r\n", 5},
    {"data holding CRLF", "4\r\n\r\n\r\n\r\n0\r\n\r\n", 4},
    {"extension name", "5;foo\r\nhello\r\n0\r\n\r\n", 5},
    {"extension token value", "5;foo=bar\r\nhello\r\n0;last=1\r\n\r\n", 5},
    {"extension quoted value", "5;a=\"x; \\\"y\\\" \t\x80\"\r\nhello\r\n0\r\n\r\n", 5},
    {"several extensions", "5;a;b=c;d=\"e\"\r\nhello\r\n0\r\n\r\n", 5},
    {"extension with BWS", "5 \t; a = b ;c ; d= \"e\" ;f\r\nhello\r\n0\r\n\r\n", 5},
    {"empty quoted value", "5;a=\"\"\r\nhello\r\n0\r\n\r\n", 5},
    {"trailers", "5\r\nhello\r\n0\r\nExpires: never\r\nX-Empty:\r\nX-High: \x80\r\n\r\n", 5},
    {"binary data", "3\r\n\0\xFF\n\r\n0\r\n\r\n"sv, 3},
};

TEST(ChunkedDecoderTest, ValidBodiesWhole) {
  for (const ValidCase& c : kValid) {
    const Outcome o = decode(c.body);
    EXPECT_EQ(status_name(o.status), "kDone") << c.name;
    EXPECT_EQ(o.consumed, c.body.size()) << c.name;
    EXPECT_EQ(o.data, c.data) << c.name;
  }
}

TEST(ChunkedDecoderTest, ValidBodiesInSlices) {
  for (const ValidCase& c : kValid) {
    // Step 1 puts a slice edge between all neighbouring bytes, so the state must survive a cut
    // inside a size, a quoted value or a line end.
    for (std::size_t step : {1, 2, 3, 7}) {
      const Outcome o = decode(c.body, step);
      EXPECT_EQ(status_name(o.status), "kDone") << c.name << " step " << step;
      EXPECT_EQ(o.consumed, c.body.size()) << c.name << " step " << step;
      EXPECT_EQ(o.data, c.data) << c.name << " step " << step;
    }
  }
}

TEST(ChunkedDecoderTest, EverySplitPointGivesTheSameResult) {
  // The size 1a is 26, one byte for each letter. With a quoted extension and a trailer as well,
  // the moving split passes through each kind of line.
  const std::string_view body = "1a;x=\"q\"\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\nT: v\r\n\r\n";
  for (std::size_t k = 0; k <= body.size(); ++k) {
    ChunkedDecoder d;
    std::size_t consumed = 0;
    std::uint64_t data = 0;
    // Just the complete body may finish in the first call; a shorter prefix, even an empty one, is
    // consumed in full and asks for more.
    ASSERT_EQ(d.feed(body.substr(0, k), consumed, data),
              k == body.size() ? Status::kDone : Status::kNeedMore);
    ASSERT_EQ(consumed, k);
    if (k == body.size()) continue;
    ASSERT_EQ(d.feed(body.substr(k), consumed, data), Status::kDone) << k;
    // consumed is set afresh by each call, while data keeps adding up over both.
    ASSERT_EQ(consumed, body.size() - k);
    EXPECT_EQ(data, 26u);
    EXPECT_TRUE(d.done());
  }
}

TEST(ChunkedDecoderTest, DataAfterTheEndIsLeftUnconsumed) {
  const std::string_view body = "5\r\nhello\r\n0\r\n\r\n";
  // The appended bytes stand for the next request on the same connection. They belong to the
  // caller, so consumed must stop at the 15 bytes of the body, even when both arrive in one slice.
  const std::string input = std::string(body) + "GET / HTTP/1.1\r\n\r\n";
  for (std::size_t step : {0, 1, 4}) {
    const Outcome o = decode(input, step);
    EXPECT_EQ(status_name(o.status), "kDone");
    EXPECT_EQ(o.consumed, body.size()) << step;
    EXPECT_EQ(o.data, 5u);
  }
}

TEST(ChunkedDecoderTest, AfterTheEndNothingMoreIsConsumed) {
  ChunkedDecoder d;
  std::size_t consumed = 0;
  std::uint64_t data = 0;
  ASSERT_EQ(d.feed("0\r\n\r\n", consumed, data), Status::kDone);
  // A well-formed chunk after the end is neither consumed nor counted, so one decoder serves one
  // body.
  EXPECT_EQ(d.feed("5\r\nhello", consumed, data), Status::kDone);
  EXPECT_EQ(consumed, 0u);
  EXPECT_EQ(data, 0u);
}

TEST(ChunkedDecoderTest, DataBytesAccumulate) {
  ChunkedDecoder d;
  std::size_t consumed = 0;
  std::uint64_t data = 100;  // added to, not overwritten
  // The chunk is cut after two of its three bytes, so data goes from 100 to 102 here and to 103
  // with the next call.
  ASSERT_EQ(d.feed("3\r\nab", consumed, data), Status::kNeedMore);
  EXPECT_EQ(data, 102u);
  ASSERT_EQ(d.feed("c\r\n0\r\n\r\n", consumed, data), Status::kDone);
  EXPECT_EQ(data, 103u);
}

TEST(ChunkedDecoderTest, HugeChunkIsSkippedWithoutCopying) {
  ChunkedDecoder d;
  std::size_t consumed = 0;
  std::uint64_t data = 0;
  // Sixteen f digits are the largest size that fits in 64 bits, and it is accepted.
  ASSERT_EQ(d.feed("ffffffffffffffff\r\n", consumed, data), Status::kNeedMore);
  const std::string block(1 << 16, 'x');
  for (int i = 0; i < 64; ++i) ASSERT_EQ(d.feed(block, consumed, data), Status::kNeedMore);
  // 64 blocks of 65,536 bytes make 4,194,304, still a tiny part of the announced size.
  EXPECT_EQ(data, 64u << 16);
}

struct BadCase {
  const char* name;
  std::string_view body;
  std::size_t error_at;  // bytes consumed before the offending byte
};

// In 5g the digit is accepted and the g is not, so the error is at 1. Sixteen significant hex
// digits fit in 64 bits and a seventeenth does not; leading zeros do not count towards that, so
// the second overflow row fails at 2 + 16 = 18. A space after the size may still lead to an
// extension, so the error falls on the CR behind it.
const BadCase kBad[] = {
    {"empty size line", "\r\n", 0},
    {"bad hex", "g\r\n", 0},
    {"bad hex after digit", "5g\r\n", 1},
    {"sign", "+5\r\n", 0},
    {"0x prefix", "0x5\r\n", 1},
    {"overflow", "10000000000000000\r\n", 16},
    {"overflow after leading zeros", "00ffffffffffffffff0\r\n", 18},
    {"space before line end", "5 \r\n", 2},
    {"space before line end after value", "5;a=b \r\n", 6},
    {"space at line start", " 5\r\n", 0},
    {"bare CR after size", "5\rhello", 2},
    {"missing CRLF after data", "5\r\nhelloX\r\n", 8},
    {"LF only after data", "5\r\nhello\n0\r\n\r\n", 8},
    {"CR without LF after data", "5\r\nhello\r0\r\n\r\n", 9},
    {"data longer than size", "5\r\nhello!\r\n", 8},
    {"semicolon without name", "5;\r\n", 2},
    {"extension name bad byte", "5;a@b\r\n", 3},
    {"equals without value", "5;a=\r\n", 4},
    {"value bad byte", "5;a=b@\r\n", 5},
    {"quoted unterminated at line end", "5;a=\"b\r\n", 6},
    {"quoted control byte", "5;a=\"\x01\"\r\n", 5},
    {"junk after quoted", "5;a=\"b\"c\r\n", 7},
    {"two values", "5;a=b=c\r\n", 5},
    {"CR in quoted pair", "5;a=\"\\\r\"\r\n", 6},
    {"trailer without colon", "0\r\nNoColon\r\n\r\n", 10},
    {"trailer folded", "0\r\nA: b\r\n c\r\n\r\n", 9},
    {"trailer starting with space", "0\r\n A: b\r\n\r\n", 3},
    {"trailer empty name", "0\r\n: b\r\n\r\n", 3},
    {"trailer name with space", "0\r\nA b: c\r\n\r\n", 4},
    {"trailer control in value", "0\r\nA: \x01\r\n\r\n", 6},
    {"trailer bare CR", "0\r\nA: b\rc\r\n\r\n", 8},
    {"final CR without LF", "0\r\n\rX", 4},
    // A bare LF ends no line of a chunked body: a front end that ends lines
    // only at CR LF would read the bytes after it as something else.
    {"bare LF after size", "5\nhello\r\n0\r\n\r\n", 1},
    {"bare LF after extension name", "2d;a\n0\r\n\r\nGET /hidden HTTP/1.1\r\nHost: x\r\n\r\n", 4},
    {"bare LF after extension token", "5;a=b\nhello\r\n", 5},
    {"bare LF after quoted extension", "5;a=\"b\"\nhello\r\n", 7},
    {"bare LF in quoted extension", "5;a=\"\n\"\r\nhello\r\n", 5},
    {"bare LF ending the last-chunk line", "0\n\r\n", 1},
    {"bare LF after a last-chunk extension", "0;a\n\r\n", 3},
    {"bare LF ending a trailer line", "0\r\nA: b\nGET / HTTP/1.1\r\n\r\n", 7},
    {"bare LF as the final line", "0\r\n\nGET / HTTP/1.1\r\n\r\n", 3},
};

TEST(ChunkedDecoderTest, MalformedBodies) {
  for (const BadCase& c : kBad) {
    // Whole input and single bytes must stop at the same offset: the error position may not depend
    // on how the input was sliced.
    for (std::size_t step : {0, 1}) {
      const Outcome o = decode(c.body, step);
      EXPECT_EQ(status_name(o.status), "kError") << c.name << " step " << step;
      EXPECT_EQ(o.consumed, c.error_at) << c.name << " step " << step;
    }
  }
}

TEST(ChunkedDecoderTest, ErrorIsFinal) {
  ChunkedDecoder d;
  std::size_t consumed = 0;
  std::uint64_t data = 0;
  ASSERT_EQ(d.feed("x", consumed, data), Status::kError);
  // Even a complete, valid body does not revive a failed decoder, and none of it is consumed.
  EXPECT_EQ(d.feed("0\r\n\r\n", consumed, data), Status::kError);
  EXPECT_EQ(consumed, 0u);
}

TEST(ChunkedDecoderTest, SizeLineLimit) {
  // 4096 bytes of size line (line end not counted) pass; 4097 do not.
  const std::string at_limit = "5;a=" + std::string(4096 - 4, 'b');
  // The prefix 5;a= takes 4 bytes, which leaves 4092 for the value.
  ASSERT_EQ(at_limit.size(), 4096u);
  EXPECT_EQ(status_name(decode(at_limit + "\r\nhello\r\n0\r\n\r\n").status), "kDone");
  EXPECT_EQ(status_name(decode(at_limit + "\r\nhello\r\n0\r\n\r\n", 1).status), "kDone");
  // The extra b is byte 4097 of the line: the 4096 before it are consumed and it is the one
  // refused.
  const Outcome over = decode(at_limit + "b\r\nhello\r\n0\r\n\r\n");
  EXPECT_EQ(status_name(over.status), "kError");
  EXPECT_EQ(over.consumed, 4096u);
  // Leading zeros count too, so they cannot go on for ever.
  EXPECT_EQ(status_name(decode(std::string(4096, '0') + "\r\n\r\n").status), "kDone");
  EXPECT_EQ(status_name(decode(std::string(4097, '0') + "\r\n\r\n").status), "kError");
  // The limit is per line: every size line may use all of it.
  const std::string long_line = "1;" + std::string(4094, 'x') + "\r\na\r\n";
  // Four full lines hold 16,384 bytes of size line together, so a limit that did not restart with
  // each chunk would fail here.
  std::string many;
  for (int i = 0; i < 4; ++i) many += long_line;
  EXPECT_EQ(status_name(decode(many + "0\r\n\r\n").status), "kDone");
}

TEST(ChunkedDecoderTest, TrailerLimit) {
  // Trailer field lines, line ends included, up to 65536 bytes in total.
  auto trailers = [](std::size_t total) {
    // Builds exactly total bytes: lines of 3 + 995 + 2 = 1000, then one line for the remainder.
    // That remainder must be 0 or at least 4, since rest - 4 is unsigned and would wrap; 65536
    // leaves 536 and 65537 leaves 537.
    std::string t;
    while (t.size() + 1000 <= total) t += "X: " + std::string(1000 - 5, 'v') + "\r\n";
    const std::size_t rest = total - t.size();
    if (rest > 0) t += "Y:" + std::string(rest - 4, 'v') + "\r\n";
    return t;
  };
  ASSERT_EQ(trailers(65536).size(), 65536u);
  const Outcome ok = decode("0\r\n" + trailers(65536) + "\r\n");
  EXPECT_EQ(status_name(ok.status), "kDone");
  // 61 does not divide 1000, so the slice edges fall at shifting places within the field lines.
  const Outcome ok_bytes = decode("0\r\n" + trailers(65536) + "\r\n", 61);
  EXPECT_EQ(status_name(ok_bytes.status), "kDone");
  const Outcome over = decode("0\r\n" + trailers(65537) + "\r\n");
  EXPECT_EQ(status_name(over.status), "kError");
  // The 3 bytes are the last-chunk line, which does not count towards the trailer limit.
  EXPECT_EQ(over.consumed, 3u + 65536u);
}

// Sixteen bytes leave no room for a line buffer inside the object, so progress has to be held as
// compact state and counters.
TEST(ChunkedDecoderTest, IsSmall) { EXPECT_LE(sizeof(ChunkedDecoder), 16u); }

}  // namespace
}  // namespace serving::http
