#include "serving/memory/peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <string>

namespace serving::memory {
namespace {

PeerKey key_of_text(const std::string& text) {
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  v4.sin_family = AF_INET;
  v6.sin6_family = AF_INET6;
  if (inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
    return peer_key(reinterpret_cast<const sockaddr*>(&v4), sizeof v4, 1);
  }
  EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr), 1) << text;
  return peer_key(reinterpret_cast<const sockaddr*>(&v6), sizeof v6, 1);
}

TEST(PeerKey, AddressesOfOneClientAreOnePeer) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"127.0.0.2", "127.0.0.2", true},
      {"127.0.0.2", "127.0.0.3", false},
      // What a dual-stack listener sees of an IPv4 client.
      {"::ffff:127.0.0.2", "127.0.0.2", true},
      {"::ffff:127.0.0.2", "::ffff:127.0.0.3", false},
      // One host's /64.
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"::1", "::1", true},
      // IPv4 in another IPv6 form is not an IPv4 client.
      {"::127.0.0.2", "127.0.0.2", false},
      {"64:ff9b::7f00:2", "127.0.0.2", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(key_of_text(c.a) == key_of_text(c.b), c.same) << c.a << " and " << c.b;
  }
}

TEST(PeerKey, AnAddressThatSaysNothingIsAPeerOfItsOwn) {
  sockaddr_un unix_address{};
  unix_address.sun_family = AF_UNIX;
  const auto* any = reinterpret_cast<const sockaddr*>(&unix_address);
  EXPECT_NE(peer_key(any, sizeof unix_address, 1), peer_key(any, sizeof unix_address, 2));
  EXPECT_EQ(peer_key(any, sizeof unix_address, 7), (PeerKey{PeerKey::kOwn, 7}));
  // Cut short, or none at all.
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  EXPECT_EQ(peer_key(reinterpret_cast<const sockaddr*>(&v4), 4, 3), (PeerKey{PeerKey::kOwn, 3}));
  EXPECT_EQ(peer_key(nullptr, 0, 4), (PeerKey{PeerKey::kOwn, 4}));
  // A socket with no peer address (closed, or not a socket).
  EXPECT_EQ(peer_of_socket(-1, 5), (PeerKey{PeerKey::kOwn, 5}));
}

}  // namespace
}  // namespace serving::memory
