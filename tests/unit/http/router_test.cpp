/*
 * Checks, byte for byte, what Router sends for a request: the handler's reply, a 404, a 307 to the
 * cleaned path, or a 400. Most tests go through route(), which builds a fresh router and request
 * head, serves once and returns the bytes collected in a string. The expected replies come from
 * two constants and redirect_get(), so header order counts as much as header values. The
 * long-redirect and sealing tests drive Router directly, because they depend on its settings.
 */
#include "serving/http/router.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace serving::http {
namespace {

// Routes one request through a router with "/hello" and returns the reply
// head and body with the Date value replaced.
std::string route(std::string_view method, std::string_view path, std::string_view query = "",
                  std::string_view target = "") {
  Router router;
  router.handle("/hello", [](ReplyStream& reply, const RequestHead&) { reply.write("hi"); });
  RequestHead head;
  head.method = method;
  head.path = path;
  head.query = query;
  // An empty target stands for the path, so only requests whose two differ, such as CONNECT to an
  // authority, need to pass both.
  head.target = target.empty() ? path : target;
  std::string out;
  ReplyStream reply({.http11 = true, .head = method == "HEAD"}, out, "DATE");
  router.serve(reply, head);
  reply.finish();
  return out;
}

// The handler only writes "hi"; the length and content type here are filled in by the reply
// stream.
constexpr std::string_view kGreeting =
    "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 2\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n\r\nhi";
constexpr std::string_view kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\nDate: DATE\r\nContent-Length: 19\r\n\r\n"
    "404 page not found\n";

// Builds the whole expected 307 for a GET. The location goes into the href unescaped, so it suits
// only locations without markup characters.
std::string redirect_get(std::string_view location) {
  const std::string body = "<a href=\"" + std::string(location) + "\">Temporary Redirect</a>.\n\n";
  return "HTTP/1.1 307 Temporary Redirect\r\nContent-Type: text/html; charset=utf-8\r\n"
         "Location: " +
         std::string(location) +
         "\r\nDate: DATE\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(Router, PathsFareAsTheTableSays) {
  // Escapes are decoded for matching, so "/hell%6F" reaches "/hello", but an escaped slash or ".."
  // is not treated as path structure and ends in 404. Cleaning comes before the route lookup:
  // "/x/../nothing" is redirected although no route exists for it. A lone trailing slash is a 404,
  // not a redirect.
  const struct {
    std::string_view path, query;
    std::string expected;
  } cases[] = {
      {"/hello", "", std::string(kGreeting)},
      {"/hello", "x=1", std::string(kGreeting)},
      {"/hell%6F", "", std::string(kGreeting)},
      {"/%68ello", "", std::string(kGreeting)},
      {"/hello/", "", std::string(kNotFound)},
      {"/hello/x", "", std::string(kNotFound)},
      {"/hellox", "", std::string(kNotFound)},
      {"/Hello", "", std::string(kNotFound)},
      {"/hello%2F", "", std::string(kNotFound)},
      {"/x/%2E%2E/hello", "", std::string(kNotFound)},
      {"//hello", "", redirect_get("/hello")},
      {"/./hello", "", redirect_get("/hello")},
      {"/x/../hello", "", redirect_get("/hello")},
      {"/hello/.", "", redirect_get("/hello")},
      {"//hello", "a=b", redirect_get("/hello?a=b")},
      {"/x/../nothing", "", redirect_get("/nothing")},
      {"", "", redirect_get("/")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + "?" + std::string(c.query));
    EXPECT_EQ(route("GET", c.path, c.query), c.expected);
  }
  // redirect_get() computes its own Content-Length, so this pins the body to a hand count: 9 for
  // the opening tag up to the location, 6 for "/hello", 2, 18 for the text, 5 and two newlines
  // make 42.
  EXPECT_EQ(redirect_get("/hello").size() - redirect_get("/hello").find("<a"), 42u);
}

TEST(Router, RedirectsStayOnTheHost) {
  // Location escapes every byte a URI path cannot hold as itself, so none
  // can begin "/\" (which browsers follow to another host); escapes already
  // there and the query stay as received but for bytes outside ASCII. The
  // href is Location with markup escaped.
  const struct {
    std::string_view path, query, location, href;
  } cases[] = {
      {"/./\\evil.example", "", "/%5Cevil.example", "/%5Cevil.example"},
      {"/./\\\\evil.example", "", "/%5C%5Cevil.example", "/%5C%5Cevil.example"},
      {"/.//evil.example", "", "/evil.example", "/evil.example"},
      {"//a\"<>&'\xC3\xA9", "", "/a%22%3C%3E&'%C3%A9", "/a%22%3C%3E&amp;&#39;%C3%A9"},
      {"// \"<>\\^`{|}\x7F\x01\x1F", "", "/%20%22%3C%3E%5C%5E%60%7B%7C%7D%7F%01%1F",
       "/%20%22%3C%3E%5C%5E%60%7B%7C%7D%7F%01%1F"},
      {"//a-._~!$&'()*+,;=:@%5C%2f", "", "/a-._~!$&'()*+,;=:@%5C%2f",
       "/a-._~!$&amp;&#39;()*+,;=:@%5C%2f"},
      {"//x", "\\<\"a&b'?\xC3\xA9", "/x?\\<\"a&b'?%C3%A9", "/x?\\&lt;&#34;a&amp;b&#39;?%C3%A9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + "?" + std::string(c.query));
    const std::string reply = route("GET", c.path, c.query);
    // The line breaks on both sides make the entire header value match, not just its beginning.
    EXPECT_NE(reply.find("\r\nLocation: " + std::string(c.location) + "\r\n"), std::string::npos)
        << reply;
    EXPECT_NE(reply.find("<a href=\"" + std::string(c.href) + "\">"), std::string::npos) << reply;
  }
}

TEST(Router, RedirectsOfOtherMethodsHaveNoBody) {
  EXPECT_EQ(route("POST", "//hello"),
            "HTTP/1.1 307 Temporary Redirect\r\nLocation: /hello\r\nDate: DATE\r\n"
            "Content-Length: 0\r\n\r\n");
  EXPECT_EQ(route("HEAD", "//hello"),
            "HTTP/1.1 307 Temporary Redirect\r\nContent-Type: text/html; charset=utf-8\r\n"
            "Location: /hello\r\nDate: DATE\r\n\r\n");
}

TEST(Router, RedirectsFromItsLongLengthOnLeaveTheTargetToBeWrittenInPieces) {
  // "//" and 99 bytes clean to a 100-byte Location.
  const std::string path = "//" + std::string(99, 'a');
  RequestHead head;
  head.method = "GET";
  head.path = path;
  head.target = path;
  Router router;
  auto serve = [&](std::size_t long_redirect, std::string& out) {
    // The router is never sealed here, which lets the threshold change between the two calls.
    router.set_long_redirect(long_redirect);
    ReplyStream reply({}, out, "DATE");
    router.serve(reply, head);
    // The stream is gone once this returns, so the rest has to finish the reply without it.
    return reply.finish().rest;
  };

  std::string whole;
  // A 100-byte Location is below 101 and is written whole; at a threshold of exactly 100 it is
  // left for later.
  EXPECT_EQ(serve(101, whole), nullptr);
  EXPECT_EQ(whole, redirect_get("/" + std::string(99, 'a')));

  std::string out;
  const std::unique_ptr<ReplyRest> rest = serve(100, out);
  ASSERT_NE(rest, nullptr);
  // Framed up to where the target first comes.
  EXPECT_EQ(out,
            "HTTP/1.1 307 Temporary Redirect\r\nContent-Type: text/html; charset=utf-8\r\n"
            "Location: ");
  // Pieces go onto the string that already holds the head, so the comparison below covers the
  // Location and body together.
  while (rest->write(out, 10)) {
  }
  EXPECT_EQ(out, whole);
}

// "//hello" gets a 404 where GET gets a redirect, and so does an empty path.
TEST(Router, ConnectMatchesThePathAsReceived) {
  EXPECT_EQ(route("CONNECT", "/hello"), kGreeting);
  EXPECT_EQ(route("CONNECT", "//hello"), kNotFound);
  EXPECT_EQ(route("CONNECT", "", "", "example.com:443"), kNotFound);
}

TEST(Router, AsteriskTargetIsABadRequestThatCloses) {
  EXPECT_EQ(route("GET", "*", "", "*"),
            "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: DATE\r\n"
            "Content-Length: 0\r\n\r\n");
}

#ifndef NDEBUG
TEST(RouterDeathTest, RoutesAreSetOnlyBeforeServingStarts) {
  Router router;
  router.handle("/hello", [](ReplyStream&, const RequestHead&) {});
  router.seal();
  // The statement runs in a child process, so this router survives for the second check.
  EXPECT_DEATH(router.handle("/other", [](ReplyStream&, const RequestHead&) {}),
               "routes are set only before serving starts");
  EXPECT_DEATH(router.set_long_redirect(16), "routes are set only before serving starts");
}
#endif

}  // namespace
}  // namespace serving::http
