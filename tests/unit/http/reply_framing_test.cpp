/*
 * Checks how a reply marks the end of its body and whether the connection outlives it, as one
 * table of request facts and reply facts against the plan wanted. Named constants hold the
 * recurring inputs and plans, rows with a rarer mix spell their struct out in place, and a single
 * loop runs plan_framing on them. Plans are compared as rendered text and not field by field, so a
 * failure prints both decisions in words.
 */
#include "serving/http/reply_framing.h"

#include <gtest/gtest.h>

#include <string>

namespace serving::http {
namespace {

// Turning a plan into text lets EXPECT_EQ compare and print it without an equality operator or
// printer for FramingPlan. kLengthClose gives "length, Connection: close, closes" and kBare gives
// "no length, Connection: -, stays open".
std::string text(const FramingPlan& p) {
  std::string s = p.content_length ? "length" : p.chunked ? "chunked" : "no length";
  // The choice above looks at content_length first and would hide a plan that sets both flags. The
  // suffix makes such a plan differ from those wanted below.
  if (p.content_length && p.chunked) s += "+chunked";
  s += ", Connection: " + (p.connection.empty() ? std::string("-") : std::string(p.connection));
  s += p.close_after ? ", closes" : ", stays open";
  return s;
}

// The request and reply constants name only the fields that differ from the struct defaults, so a
// changed default changes what the rows test.
constexpr FramingRequest k11{};
constexpr FramingRequest k11Closing{.must_close = true};
constexpr FramingRequest k11Head{.head = true};
constexpr FramingRequest k10{.http11 = false};
constexpr FramingRequest k10KeepAlive{.http11 = false, .keep_alive_10 = true};
constexpr FramingRequest k10KeepAliveClosing{
    .http11 = false, .keep_alive_10 = true, .must_close = true};
constexpr FramingRequest k10KeepAliveHead{.http11 = false, .head = true, .keep_alive_10 = true};

constexpr FramingReply kWhole{.body_empty = false};
constexpr FramingReply kEmpty{};
constexpr FramingReply kPartial{.body_whole = false, .body_empty = false};
constexpr FramingReply kNoBodyStatus{.body_allowed = false};

constexpr FramingPlan kLength{.content_length = true};
constexpr FramingPlan kChunked{.chunked = true};
constexpr FramingPlan kBare{};
constexpr FramingPlan kLengthClose{
    .content_length = true, .connection = "close", .close_after = true};
constexpr FramingPlan kChunkedClose{.chunked = true, .connection = "close", .close_after = true};
// Closes without announcing it: the handler's own header already says close, or the request is
// HTTP/1.0, where closing is the default.
constexpr FramingPlan kLengthEndsWithClose{.content_length = true, .close_after = true};
// Neither length nor chunks, so the end of the connection ends the body. HTTP/1.0 has no chunked
// coding, which is why a body not yet whole ends like this even when keep-alive was asked for.
constexpr FramingPlan kEndsWithClose{.close_after = true};
constexpr FramingPlan kLengthKeepAlive{.content_length = true, .connection = "keep-alive"};
constexpr FramingPlan kKeepAlive{.connection = "keep-alive"};

// An empty body gets a length on GET but none on HEAD, where the handler may simply have skipped
// writing and 0 could be untrue of the GET reply.
TEST(ReplyFraming, Table) {
  const struct {
    const char* what;
    FramingRequest request;
    FramingReply reply;
    FramingPlan want;
  } rows[] = {
      {"1.1, whole body", k11, kWhole, kLength},
      {"1.1, empty body", k11, kEmpty, kLength},
      {"1.1, body not yet whole", k11, kPartial, kChunked},
      {"1.1 closing, whole body", k11Closing, kWhole, kLengthClose},
      {"1.1 closing, body not yet whole", k11Closing, kPartial, kChunkedClose},
      {"1.1, status without a body", k11, kNoBodyStatus, kBare},
      {"1.1 closing, status without a body",
       k11Closing,
       kNoBodyStatus,
       {.connection = "close", .close_after = true}},
      {"1.1 HEAD, nothing written", k11Head, kEmpty, kBare},
      {"1.1 HEAD, the body written", k11Head, kWhole, kLength},
      {"1.1 HEAD, more than the buffer written", k11Head, kPartial, kBare},
      {"1.1, handler's own length", k11, {.body_whole = false, .own_length = true}, kBare},
      {"1.1, handler's own transfer coding", k11, {.own_transfer_encoding = true}, kChunked},
      {"1.1, handler closes",
       k11,
       {.own_connection = true, .own_close = true},
       {.content_length = true, .close_after = true}},
      {"1.1 closing, handler's other Connection",
       k11Closing,
       {.own_connection = true},
       kLengthClose},
      {"1.0, whole body", k10, kWhole, kLengthEndsWithClose},
      {"1.0, body not yet whole", k10, kPartial, kEndsWithClose},
      {"1.0 keep-alive, whole body", k10KeepAlive, kWhole, kLengthKeepAlive},
      {"1.0 keep-alive, body not yet whole", k10KeepAlive, kPartial, kEndsWithClose},
      {"1.0 keep-alive closing", k10KeepAliveClosing, kWhole, kLengthEndsWithClose},
      {"1.0 keep-alive, handler's own Connection", k10KeepAlive, {.own_connection = true}, kLength},
      {"1.0 keep-alive, handler closes",
       k10KeepAlive,
       {.own_connection = true, .own_close = true},
       kLengthEndsWithClose},
      {"1.0 keep-alive HEAD, nothing written", k10KeepAliveHead, kEmpty, kKeepAlive},
      {"1.0 keep-alive HEAD, more than the buffer written", k10KeepAliveHead, kPartial, kKeepAlive},
      {"1.0 keep-alive, status without a body", k10KeepAlive, kNoBodyStatus, kKeepAlive},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(text(plan_framing(row.request, row.reply)), text(row.want)) << row.what;
  }
}

}  // namespace
}  // namespace serving::http
