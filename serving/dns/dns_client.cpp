#include "serving/dns/dns_client.h"

#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <optional>

#include "serving/addr/socket_address.h"
#include "serving/base/errno_text.h"
#include "serving/base/failure_text.h"
#include "serving/base/unique_fd.h"
#include "serving/dns/dns_message.h"

namespace serving::dns {
namespace {

using Clock = std::chrono::steady_clock;

// Largest message over either transport: TCP frames with a 16-bit length.
constexpr std::size_t kMaxMessage = 65535;

constexpr char kMisbehaving[] = "server misbehaving";
constexpr char kTimeout[] = "i/o timeout";

// Query IDs come from the kernel's random pool: a predictable ID is what
// lets an off-path sender forge an answer.
std::uint16_t random_id() {
  std::uint16_t id = 0;
  if (::getrandom(&id, sizeof id, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof id)) return id;
  static std::uint32_t counter = 0;
  const auto ticks = static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
  return static_cast<std::uint16_t>((ticks ^ (ticks >> 16) ^ (ticks >> 32)) + ++counter * 40503u);
}

// Whether a datagram's sender is the server itself: a reply from any other
// address or port is not an answer, whatever it says.
bool same_sender(const addr::SocketAddress& server, const sockaddr_storage& from,
                 socklen_t from_length) {
  if (from.ss_family != server.family()) return false;
  if (server.family() == AF_INET) {
    if (from_length < static_cast<socklen_t>(sizeof(sockaddr_in))) return false;
    const auto* a = reinterpret_cast<const sockaddr_in*>(&server.storage);
    const auto* b = reinterpret_cast<const sockaddr_in*>(&from);
    return a->sin_port == b->sin_port &&
           ::memcmp(&a->sin_addr, &b->sin_addr, sizeof a->sin_addr) == 0;
  }
  if (from_length < static_cast<socklen_t>(sizeof(sockaddr_in6))) return false;
  const auto* a = reinterpret_cast<const sockaddr_in6*>(&server.storage);
  const auto* b = reinterpret_cast<const sockaddr_in6*>(&from);
  return a->sin6_port == b->sin6_port &&
         ::memcmp(&a->sin6_addr, &b->sin6_addr, sizeof a->sin6_addr) == 0;
}

// Waits until `fd` is ready for `events` or the deadline passes: 1 when
// ready (errors included; the next call reports them), 0 at the deadline,
// -1 with errno when poll itself fails.
int wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) return 0;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<decltype(left)>(left, INT_MAX)));
    if (r > 0) return 1;
    if (r < 0 && errno != EINTR) return -1;
  }
}

// One question (a name and a type) and where its asking stands.
struct Query {
  enum class State { kPending, kAddresses, kNoData, kNxDomain, kFailed };

  std::uint16_t type = 0;
  std::vector<std::uint8_t> message;
  State state = State::kPending;
  std::vector<addr::IpAddress> addresses;
  std::string server;  // the server that gave the answer or failure, if one did
  std::string reason;  // for kFailed
  bool needs_tcp = false;

  bool settled() const {
    return state == State::kAddresses || state == State::kNoData || state == State::kNxDomain;
  }
  void fail(std::string why, std::string by = {}) {
    state = State::kFailed;
    reason = std::move(why);
    server = std::move(by);
  }
  void take(const DnsReply& reply, const std::string& by) {
    server = by;
    if (reply.rcode == kDnsRcodeNoError) {
      addresses = reply.addresses;
      state = addresses.empty() ? State::kNoData : State::kAddresses;
    } else if (reply.rcode == kDnsRcodeNxDomain) {
      state = State::kNxDomain;
    } else {
      // A failure code says nothing about the name: the next server may know.
      fail(kMisbehaving, by);
    }
  }
};

void exchange_tcp(const addr::SocketAddress& server, const std::string& server_text, Query& q,
                  std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  base::UniqueFd s(::socket(server.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (s.get() < 0) return q.fail(base::errno_text(errno));
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&server.storage), server.length) != 0) {
    if (errno != EINPROGRESS) return q.fail(base::errno_text(errno));
    const int r = wait_ready(s.get(), POLLOUT, deadline);
    if (r == 0) return q.fail(kTimeout);
    if (r < 0) return q.fail(base::errno_text(errno));
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return q.fail(base::errno_text(err));
  }

  std::vector<std::uint8_t> out;
  out.reserve(q.message.size() + 2);
  out.push_back(static_cast<std::uint8_t>(q.message.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(q.message.size() & 0xff));
  out.insert(out.end(), q.message.begin(), q.message.end());
  for (std::size_t sent = 0; sent < out.size();) {
    const ssize_t n = ::send(s.get(), out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return q.fail(base::errno_text(errno));
    }
    const int r = wait_ready(s.get(), POLLOUT, deadline);
    if (r == 0) return q.fail(kTimeout);
    if (r < 0) return q.fail(base::errno_text(errno));
  }

  // The two-byte length first, then exactly that many bytes: never more
  // than the frame announces, and never more than a message can be.
  std::vector<std::uint8_t> in(2);
  bool have_length = false;
  for (std::size_t got = 0; got < in.size();) {
    const ssize_t n = ::recv(s.get(), in.data() + got, in.size() - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      if (got == in.size() && !have_length) {
        const std::size_t length = (std::size_t{in[0]} << 8) | in[1];
        if (length == 0) return q.fail(kMisbehaving, server_text);
        have_length = true;
        in.assign(length, 0);
        got = 0;
      }
      continue;
    }
    if (n == 0) return q.fail(kMisbehaving, server_text);  // closed mid-reply
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return q.fail(base::errno_text(errno));
    }
    const int r = wait_ready(s.get(), POLLIN, deadline);
    if (r == 0) return q.fail(kTimeout);
    if (r < 0) return q.fail(base::errno_text(errno));
  }

  const DnsParseResult parsed = parse_dns_reply(in, q.message);
  if (parsed.error != DnsReplyError::kNone || parsed.reply.truncated) {
    return q.fail(kMisbehaving, server_text);
  }
  q.take(parsed.reply, server_text);
}

// Sends every unsettled query to one server over UDP and waits up to
// `timeout` for their replies; truncated replies are asked again over TCP.
void exchange(const NameServer& name_server, std::vector<Query*>& queries,
              std::chrono::milliseconds timeout) {
  const std::string server_text = name_server_text(name_server);
  const addr::SocketAddress server = addr::socket_address(name_server.address, name_server.port);
  const Clock::time_point deadline = Clock::now() + timeout;

  // Connected, so the kernel already drops datagrams from elsewhere and
  // reports an unreachable port; the sender is still checked below.
  base::UniqueFd s(::socket(server.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (s.get() < 0 ||
      ::connect(s.get(), reinterpret_cast<const sockaddr*>(&server.storage), server.length) != 0) {
    const std::string why = base::errno_text(errno);
    for (Query* q : queries) q->fail(why);
    return;
  }

  std::vector<Query*> waiting;
  for (Query* q : queries) {
    // A fresh ID for every send, so a late reply to an earlier round can
    // never be taken for this one.
    const std::uint16_t id = random_id();
    q->message[0] = static_cast<std::uint8_t>(id >> 8);
    q->message[1] = static_cast<std::uint8_t>(id & 0xff);
    q->needs_tcp = false;
    if (::send(s.get(), q->message.data(), q->message.size(), MSG_NOSIGNAL) < 0) {
      // The error belongs to the socket, not to this query: typically the
      // earlier send drew "connection refused". Nothing sent on it will
      // be answered.
      const std::string why = base::errno_text(errno);
      for (Query* each : queries) each->fail(why);
      return;
    }
    waiting.push_back(q);
  }

  std::vector<std::uint8_t> buffer(kMaxMessage);
  while (!waiting.empty()) {
    const int r = wait_ready(s.get(), POLLIN, deadline);
    if (r <= 0) {
      const std::string why = r == 0 ? std::string(kTimeout) : base::errno_text(errno);
      for (Query* q : waiting) q->fail(why);
      break;
    }
    sockaddr_storage from{};
    socklen_t from_length = sizeof from;
    const ssize_t n = ::recvfrom(s.get(), buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &from_length);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      // Typically "connection refused": nothing listens there, so there is
      // no point waiting out the time.
      const std::string why = base::errno_text(errno);
      for (Query* q : waiting) q->fail(why);
      break;
    }
    if (!same_sender(server, from, from_length)) continue;
    const std::span<const std::uint8_t> reply(buffer.data(), static_cast<std::size_t>(n));
    for (auto it = waiting.begin(); it != waiting.end(); ++it) {
      const DnsParseResult parsed = parse_dns_reply(reply, (*it)->message);
      // Anything rejected is ignored: it may be a forgery racing the real
      // answer, which can still come before the deadline.
      if (parsed.error != DnsReplyError::kNone) continue;
      Query& q = **it;
      waiting.erase(it);
      if (parsed.reply.truncated) {
        q.needs_tcp = true;
      } else {
        q.take(parsed.reply, server_text);
        // The name does not exist: the other type's answer cannot change
        // that, so it is not waited for.
        if (q.state == Query::State::kNxDomain) waiting.clear();
      }
      break;
    }
  }

  for (Query* q : queries) {
    if (q->needs_tcp) {
      q->needs_tcp = false;
      exchange_tcp(server, server_text, *q, timeout);
    }
  }
}

// Outcome of one candidate name: its addresses, a definite "no such host"
// from a server, or a failure that leaves the question open.
struct Candidate {
  std::vector<addr::IpAddress> addresses;
  bool definite = false;
  std::string server;
  std::string reason;
};

Candidate ask(const std::string& fqdn, const ResolvConf& conf) {
  Query queries[2];
  queries[0].type = kDnsTypeA;
  queries[1].type = kDnsTypeAaaa;
  for (Query& q : queries) q.message = build_dns_query(0, fqdn, q.type);

  std::vector<NameServer> servers = conf.servers;
  if (servers.empty()) servers.push_back(default_name_server());
  const int attempts = std::max(conf.attempts, 1);
  const std::chrono::milliseconds timeout = std::max(conf.timeout, std::chrono::milliseconds(1));

  bool done = false;
  for (int attempt = 0; attempt < attempts && !done; ++attempt) {
    for (const NameServer& server : servers) {
      std::vector<Query*> open;
      for (Query& q : queries) {
        if (!q.settled()) open.push_back(&q);
      }
      // A name that does not exist has no address of any type.
      const bool nxdomain = queries[0].state == Query::State::kNxDomain ||
                            queries[1].state == Query::State::kNxDomain;
      if (open.empty() || nxdomain) {
        done = true;
        break;
      }
      exchange(server, open, timeout);
    }
  }

  Candidate c;
  for (const Query& q : queries) {
    c.addresses.insert(c.addresses.end(), q.addresses.begin(), q.addresses.end());
  }
  if (!c.addresses.empty()) return c;
  for (const Query& q : queries) {
    if (q.state == Query::State::kNxDomain) {
      c.definite = true;
      c.server = q.server;
      return c;
    }
  }
  for (const Query& q : queries) {
    if (q.state == Query::State::kFailed) {
      c.server = q.server;
      c.reason = q.reason;
      return c;
    }
  }
  c.definite = true;  // both types answered with no addresses
  c.server = queries[0].server;
  return c;
}

}  // namespace

std::vector<std::string> dns_search_names(std::string_view name, const ResolvConf& conf) {
  std::vector<std::string> names;
  if (!dns_name_valid(name)) return names;
  if (name.back() == '.') {
    names.emplace_back(name);
    return names;
  }
  const std::string absolute = std::string(name) + ".";
  const auto dots = std::count(name.begin(), name.end(), '.');
  const bool as_is_first = dots >= conf.ndots;
  if (as_is_first) names.push_back(absolute);
  for (const std::string& domain : conf.search) {
    std::string candidate = absolute + domain + ".";
    if (dns_name_valid(candidate)) names.push_back(std::move(candidate));
  }
  if (!as_is_first) names.push_back(absolute);
  return names;
}

base::Result<std::vector<addr::IpAddress>> dns_lookup(std::string_view name,
                                                      const ResolvConf& conf) {
  const std::vector<std::string> names = dns_search_names(name, conf);
  if (names.empty()) return base::lookup_failure(name, base::kNoSuchHost);
  std::optional<Candidate> open_failure;
  std::string answered_by;
  for (const std::string& fqdn : names) {
    Candidate c = ask(fqdn, conf);
    if (!c.addresses.empty()) return std::move(c.addresses);
    if (c.definite) {
      answered_by = c.server;
    } else if (!open_failure) {
      open_failure = std::move(c);
    }
  }
  if (open_failure) return base::lookup_failure(name, open_failure->server, open_failure->reason);
  return base::lookup_failure(name, answered_by, base::kNoSuchHost);
}

}  // namespace serving::dns
