/*
 * Checks how LocalAddress::text() joins address and port: no address leaves the front empty,
 * unlike "::", which is written "[::]", and port 0 is still shown.
 */
#include "serving/addr/local_address.h"

#include <gtest/gtest.h>

#include <optional>

#include "serving/addr/ip_literal.h"

namespace serving::addr {
namespace {

TEST(LocalAddress, TextForms) {
  auto with_ip = [](const char* literal, int port) {
    LocalAddress local;
    // A literal that fails to parse leaves ip empty, so it would show as a bare ":80".
    local.ip = parse_ip_literal(literal);
    local.port = port;
    return local.text();
  };
  EXPECT_EQ(LocalAddress{}.text(), ":0");
  EXPECT_EQ((LocalAddress{std::nullopt, 8080}).text(), ":8080");
  EXPECT_EQ(with_ip("127.0.0.1", 80), "127.0.0.1:80");
  EXPECT_EQ(with_ip("::1", 80), "[::1]:80");
  EXPECT_EQ(with_ip("fe80::1%eth0", 80), "[fe80::1%eth0]:80");
  EXPECT_EQ(with_ip("::", 8080), "[::]:8080");
  EXPECT_EQ(with_ip("::ffff:1.2.3.4", 65535), "[::ffff:1.2.3.4]:65535");
}

}  // namespace
}  // namespace serving::addr
