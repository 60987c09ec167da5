// The greeting and the router's own replies, byte for byte on the wire.

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/blackbox/harness.h"
#include "version.h"

namespace blackbox {
namespace {

// The version goes into the JSON as it stands, with no escaping, which is why Wire::SetUp skips
// versions that would need it. The body is 47 bytes plus the version, so a five-character version
// gives 52.
std::string greeting_body() {
  return std::string(R"({"message":"hello from morlandix","version":")") + std::string(Version) +
         "\"}";
}

// Builds the status line and headers only, up to and including the blank line; a caller that
// expects a body appends greeting_body() itself. Content-Length is that of the full body even for
// HEAD, whose reply announces a body without sending it. The text in extra lands just before the
// blank line, so each header in it must bring its own CRLF.
std::string greeting(std::string_view version_line, std::string_view extra = "") {
  return std::string(version_line) +
         " 200 OK\r\nDate: <date>\r\nContent-Length: " + std::to_string(greeting_body().size()) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\n" + std::string(extra) + "\r\n";
}

class Wire : public SharedServer {
 protected:
  void SetUp() override {
    // A failed assertion in the base SetUp returns only from that function, so the loop below
    // still runs. It needs no server, and googletest then leaves the test body out.
    SharedServer::SetUp();
    for (char c : Version) {
      // Expected bodies below assume a version that needs no escaping.
      if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20 ||
          static_cast<unsigned char>(c) >= 0x7f) {
        // GTEST_SKIP returns from SetUp, so the first such character ends the check and the test
        // is reported as skipped, not failed.
        GTEST_SKIP() << "version text needs quoting";
      }
    }
  }
};

struct Case {
  const char* name;
  std::string request;
  std::string reply;  // with Date masked
  // Whether the connection should be gone by the time round_trip sends its second request.
  bool closed;
  // Must be true for HEAD: the reply may announce a length whose bytes never come, and waiting for
  // them would last until the timeout.
  bool head_only = false;
};

// Each case gets its own connection through round_trip, so one that ends its connection cannot
// disturb the next. The lengths in the literals must follow their bodies: in "redirect get" the
// markup with its line feeds takes 36 bytes and the target /hello?a=b takes 10, giving 46. The
// "missing host" reply has no length, so its body is read up to the close.
TEST_F(Wire, RequestsGetTheirExactReplies) {
  const std::string body = greeting_body();
  const std::string not_found =
      "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "X-Content-Type-Options: nosniff\r\nDate: <date>\r\nContent-Length: 19\r\n\r\n"
      "404 page not found\n";
  const std::vector<Case> cases = {
      {"get 1.1", "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n", greeting("HTTP/1.1") + body, false},
      {"get 1.0 closes", "GET /hello HTTP/1.0\r\n\r\n", greeting("HTTP/1.0") + body, true},
      {"get 1.0 keep-alive", "GET /hello HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
       greeting("HTTP/1.0", "Connection: keep-alive\r\n") + body, false},
      {"get 1.1 close", "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       greeting("HTTP/1.1", "Connection: close\r\n") + body, true},
      {"head", "HEAD /hello HTTP/1.1\r\nHost: x\r\n\r\n", greeting("HTTP/1.1"), false, true},
      {"post with body", "POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
       greeting("HTTP/1.1") + body, false},
      {"put", "PUT /hello HTTP/1.1\r\nHost: x\r\n\r\n", greeting("HTTP/1.1") + body, false},
      {"delete", "DELETE /hello HTTP/1.1\r\nHost: x\r\n\r\n", greeting("HTTP/1.1") + body, false},
      {"options", "OPTIONS /hello HTTP/1.1\r\nHost: x\r\n\r\n", greeting("HTTP/1.1") + body, false},
      {"query", "GET /hello?a=b&c HTTP/1.1\r\nHost: x\r\n\r\n", greeting("HTTP/1.1") + body, false},
      {"escaped segment", "GET /hell%6F HTTP/1.1\r\nHost: x\r\n\r\n", greeting("HTTP/1.1") + body,
       false},
      {"absolute form", "GET http://example.com/hello HTTP/1.1\r\nHost: example.com\r\n\r\n",
       greeting("HTTP/1.1") + body, false},
      {"minor version 2", "GET /hello HTTP/1.2\r\nHost: x\r\n\r\n", greeting("HTTP/1.1") + body,
       false},
      {"connect", "CONNECT /hello HTTP/1.1\r\nHost: x\r\n\r\n", greeting("HTTP/1.1") + body, false},
      {"not found", "GET /hello/ HTTP/1.1\r\nHost: x\r\n\r\n", not_found, false},
      {"escaped slash", "GET /hello%2F HTTP/1.1\r\nHost: x\r\n\r\n", not_found, false},
      {"escaped dots", "GET /x/%2E%2E/hello HTTP/1.1\r\nHost: x\r\n\r\n", not_found, false},
      {"connect uncleaned", "CONNECT //hello HTTP/1.1\r\nHost: x\r\n\r\n", not_found, false},
      {"redirect get", "GET //hello?a=b HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 307 Temporary Redirect\r\nContent-Type: text/html; charset=utf-8\r\n"
       "Location: /hello?a=b\r\nDate: <date>\r\nContent-Length: 46\r\n\r\n"
       "<a href=\"/hello?a=b\">Temporary Redirect</a>.\n\n",
       false},
      // Unescaped, "/\evil.example" would send a browser to another host.
      {"redirect with a backslash", "GET /./\\evil.example HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 307 Temporary Redirect\r\nContent-Type: text/html; charset=utf-8\r\n"
       "Location: /%5Cevil.example\r\nDate: <date>\r\nContent-Length: 52\r\n\r\n"
       "<a href=\"/%5Cevil.example\">Temporary Redirect</a>.\n\n",
       false},
      {"redirect post", "POST /x/../hello HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 307 Temporary Redirect\r\nLocation: /hello\r\nDate: <date>\r\n"
       "Content-Length: 0\r\n\r\n",
       false},
      {"redirect head", "HEAD /./hello HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 307 Temporary Redirect\r\nContent-Type: text/html; charset=utf-8\r\n"
       "Location: /hello\r\nDate: <date>\r\n\r\n",
       false, true},
      {"asterisk", "GET * HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n",
       true},
      {"asterisk 1.0", "GET * HTTP/1.0\r\n\r\n",
       "HTTP/1.0 400 Bad Request\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n", true},
      {"preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n",
       true},
      {"missing host", "GET /hello HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request: missing required Host header\r\nContent-Type: text/plain; "
       "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request: missing required Host header",
       true},
  };
  for (const Case& c : cases) {
    // Many expected replies are identical, so a failure message needs the case's name to be traced
    // back.
    SCOPED_TRACE(c.name);
    const Exchange ex = round_trip(server(), c.request, c.head_only);
    EXPECT_EQ(ex.reply, c.reply);
    EXPECT_EQ(ex.closed, c.closed);
  }
}

// The replies may arrive together; read_reply returns one and keeps the surplus for the next call
// on fd. This stays aligned only while each reply is read with its right framing, hence the true
// for the HEAD reply.
TEST_F(Wire, PipelinedRequestsAreAnsweredInOrderOnAKeptConnection) {
  const int fd = server().connect();
  send_all(fd,
           "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"
           "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"
           "HEAD /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(mask_date(read_reply(fd)), greeting("HTTP/1.1") + greeting_body());
  EXPECT_TRUE(read_reply(fd).starts_with("HTTP/1.1 404 Not Found\r\n"));
  EXPECT_EQ(mask_date(read_reply(fd, true)), greeting("HTTP/1.1"));
  // One more exchange shows that the connection is still open and that no stray body bytes
  // followed the HEAD reply, since they would come before this status line.
  send_all(fd, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(mask_date(read_reply(fd)), greeting("HTTP/1.1") + greeting_body());
  close(fd);
}

TEST_F(Wire, ARequestSplitIntoSingleBytesIsServed) {
  const int fd = server().connect();
  const std::string request = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
  // connect_to sets TCP_NODELAY, so the kernel does not hold the small writes back to join them
  // into larger segments.
  for (char c : request) send_all(fd, std::string_view(&c, 1));
  EXPECT_EQ(mask_date(read_reply(fd)), greeting("HTTP/1.1") + greeting_body());
  close(fd);
}

TEST_F(Wire, OtherConnectionsAreServedWhileOneIsIdle) {
  const int idle = server().connect();
  // Stops in the middle of the path, so the exchange below has to complete while this request is
  // still pending.
  send_all(idle, "GET /hel");
  const Exchange ex = round_trip(server(), "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(ex.reply, greeting("HTTP/1.1") + greeting_body());
  // Completes the path to /hello; the right reply shows that the first eight bytes were kept.
  send_all(idle, "lo HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(mask_date(read_reply(idle)), greeting("HTTP/1.1") + greeting_body());
  close(idle);
}

}  // namespace
}  // namespace blackbox
