#pragma once
// A small DNS server for tests, answering on 127.0.0.1 over UDP and TCP on
// one port from a table of records set by the test. It runs on a thread of
// its own, serves one request at a time, and stops when destroyed or when
// its lifetime runs out, whichever comes first, so a test that forgets it
// cannot leave it running. It never sends anywhere but to the loopback
// peer that asked.
//
// Besides plain answers it can misbehave on purpose: refuse names
// (NXDOMAIN), fail (SERVFAIL), stay silent, force a retry over TCP by
// truncating every UDP answer, reply from another port, or send whatever
// bytes a test hands it.
//
// Used by the unit tests on an ephemeral port, and meant for black-box
// tests that run the real program against it on port 53 in a private mount
// namespace. Header-only; the test links pthread.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace dns_stub {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeCname = 5;
inline constexpr std::uint16_t kTypeAaaa = 28;

// What the stub does with a query for one name.
enum class Behaviour {
  kAnswer,    // records if the name has any, NXDOMAIN if it has none at all
  kNxDomain,  // no such name
  kServFail,  // server failure
  kRefused,   // refused
  kSilent,    // no reply at all (the client times out)
};

// One query as the stub received it.
struct SeenQuery {
  std::string name;  // lower case, no final dot
  std::uint16_t type = 0;
  bool tcp = false;
};

class DnsStub {
 public:
  // Given the whole query message and whether it came over TCP, the
  // messages to send back, in order (over TCP only the first is sent).
  // Empty: send nothing.
  using RawHandler = std::function<std::vector<std::vector<std::uint8_t>>(
      const std::vector<std::uint8_t>& query, bool tcp)>;

  // Binds UDP and TCP on 127.0.0.1:`port` (0: a free ephemeral port, the
  // same for both) and starts serving; check ok().
  explicit DnsStub(std::uint16_t port = 0,
                   std::chrono::milliseconds lifetime = std::chrono::seconds(60))
      : deadline_(std::chrono::steady_clock::now() + lifetime) {
    for (int tries = 0; tries < 20 && !bind_both(port); ++tries) {
      close_all();
      if (port != 0) break;
    }
    if (udp_ < 0) return;
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
      close_all();
      return;
    }
    thread_ = std::thread([this] { serve(); });
  }

  ~DnsStub() {
    stop_ = true;
    if (wake_[1] >= 0) {
      const char b = 0;
      [[maybe_unused]] ssize_t n = ::write(wake_[1], &b, 1);
    }
    if (thread_.joinable()) thread_.join();
    close_all();
  }

  DnsStub(const DnsStub&) = delete;
  DnsStub& operator=(const DnsStub&) = delete;

  bool ok() const { return udp_ >= 0; }
  std::uint16_t port() const { return port_; }

  void add_a(std::string_view name, std::string_view address) {
    std::array<std::uint8_t, 4> b{};
    ::inet_pton(AF_INET, std::string(address).c_str(), b.data());
    add(name, kTypeA, std::vector<std::uint8_t>(b.begin(), b.end()));
  }
  void add_aaaa(std::string_view name, std::string_view address) {
    std::array<std::uint8_t, 16> b{};
    ::inet_pton(AF_INET6, std::string(address).c_str(), b.data());
    add(name, kTypeAaaa, std::vector<std::uint8_t>(b.begin(), b.end()));
  }
  void add_cname(std::string_view name, std::string_view target) {
    add(name, kTypeCname, encode_name(target));
  }
  void set_behaviour(std::string_view name, Behaviour b) {
    std::lock_guard<std::mutex> lock(mu_);
    behaviour_[key(name)] = b;
  }
  // Every UDP answer goes out with the TC bit and no records.
  void set_truncate_udp(bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    truncate_udp_ = on;
  }
  // UDP answers are sent from a different socket (another port).
  void set_reply_from_other_port(bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    other_port_ = on;
  }
  void set_raw_handler(RawHandler handler) {
    std::lock_guard<std::mutex> lock(mu_);
    raw_ = std::move(handler);
  }

  std::vector<SeenQuery> queries() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  std::size_t count(std::string_view name, std::uint16_t type) const {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<std::size_t>(
        std::count_if(seen_.begin(), seen_.end(),
                      [&](const SeenQuery& q) { return q.name == key(name) && q.type == type; }));
  }

  // Helpers for raw handlers: a reply to `query` with the given flags and
  // rcode echoing the question, with `answers` appended as the answer
  // section (`count` records).
  static std::vector<std::uint8_t> reply_to(const std::vector<std::uint8_t>& query, int rcode,
                                            bool truncated = false,
                                            const std::vector<std::uint8_t>& answers = {},
                                            std::uint16_t count = 0) {
    std::size_t end = question_end(query);
    if (end == 0) return {};
    std::vector<std::uint8_t> out(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(end));
    out[2] = static_cast<std::uint8_t>(0x80 | (query[2] & 0x79) | (truncated ? 0x02 : 0));
    out[3] = static_cast<std::uint8_t>(0x80 | (rcode & 0x0F));
    out[4] = 0;
    out[5] = 1;
    out[6] = static_cast<std::uint8_t>(count >> 8);
    out[7] = static_cast<std::uint8_t>(count & 0xff);
    for (int i = 8; i < 12; ++i) out[i] = 0;
    out.insert(out.end(), answers.begin(), answers.end());
    return out;
  }
  // One resource record whose owner is a pointer to the question name.
  static std::vector<std::uint8_t> record(std::uint16_t type,
                                          const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> r{0xC0, 0x0C};
    put16(r, type);
    put16(r, 1);
    put16(r, 0);
    put16(r, 60);  // ttl
    put16(r, static_cast<std::uint16_t>(data.size()));
    r.insert(r.end(), data.begin(), data.end());
    return r;
  }
  static std::vector<std::uint8_t> encode_name(std::string_view name) {
    std::vector<std::uint8_t> out;
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    while (!name.empty()) {
      std::size_t dot = name.find('.');
      std::string_view label = name.substr(0, dot);
      out.push_back(static_cast<std::uint8_t>(label.size()));
      out.insert(out.end(), label.begin(), label.end());
      name.remove_prefix(dot == std::string_view::npos ? name.size() : dot + 1);
    }
    out.push_back(0);
    return out;
  }

 private:
  struct Rr {
    std::uint16_t type;
    std::vector<std::uint8_t> data;
  };

  static void put16(std::vector<std::uint8_t>& v, std::uint16_t x) {
    v.push_back(static_cast<std::uint8_t>(x >> 8));
    v.push_back(static_cast<std::uint8_t>(x & 0xff));
  }

  static std::string key(std::string_view name) {
    std::string k(name);
    if (!k.empty() && k.back() == '.') k.pop_back();
    for (char& c : k) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return k;
  }

  // Offset just past the question, or 0 when the query is malformed.
  static std::size_t question_end(const std::vector<std::uint8_t>& q, std::string* name = nullptr,
                                  std::uint16_t* type = nullptr) {
    if (q.size() < 12 || q[4] != 0 || q[5] != 1) return 0;
    std::size_t at = 12;
    std::string text;
    while (at < q.size() && q[at] != 0) {
      const std::size_t len = q[at];
      if (len > 63 || at + 1 + len >= q.size()) return 0;
      if (!text.empty()) text.push_back('.');
      text.append(reinterpret_cast<const char*>(q.data() + at + 1), len);
      at += 1 + len;
    }
    if (at + 5 > q.size()) return 0;
    if (name) *name = key(text);
    if (type) *type = static_cast<std::uint16_t>((q[at + 1] << 8) | q[at + 2]);
    return at + 5;
  }

  void add(std::string_view name, std::uint16_t type, std::vector<std::uint8_t> data) {
    std::lock_guard<std::mutex> lock(mu_);
    zone_[key(name)].push_back(Rr{type, std::move(data)});
  }

  // The reply for a query from the table, or empty for silence. Runs
  // under the lock.
  std::vector<std::uint8_t> answer(const std::vector<std::uint8_t>& query, const std::string& name,
                                   std::uint16_t type, bool tcp) {
    auto b = behaviour_.find(name);
    const Behaviour behaviour = b == behaviour_.end() ? Behaviour::kAnswer : b->second;
    switch (behaviour) {
      case Behaviour::kSilent:
        return {};
      case Behaviour::kNxDomain:
        return reply_to(query, 3);
      case Behaviour::kServFail:
        return reply_to(query, 2);
      case Behaviour::kRefused:
        return reply_to(query, 5);
      case Behaviour::kAnswer:
        break;
    }
    if (zone_.find(name) == zone_.end()) return reply_to(query, 3);
    if (truncate_udp_ && !tcp) return reply_to(query, 0, true);
    std::vector<std::uint8_t> answers;
    std::uint16_t count = 0;
    std::string current = name;
    std::vector<std::uint8_t> owner{0xC0, 0x0C};  // the question name
    for (int hops = 0; hops < 8; ++hops) {
      auto it = zone_.find(current);
      if (it == zone_.end()) break;
      const Rr* alias = nullptr;
      for (const Rr& rr : it->second) {
        if (rr.type == kTypeCname) alias = &rr;
      }
      const std::vector<Rr>& rrs = it->second;
      for (const Rr& rr : rrs) {
        if (rr.type != type && !(alias == &rr && type != kTypeCname)) continue;
        answers.insert(answers.end(), owner.begin(), owner.end());
        put16(answers, rr.type);
        put16(answers, 1);
        put16(answers, 0);
        put16(answers, 60);
        put16(answers, static_cast<std::uint16_t>(rr.data.size()));
        answers.insert(answers.end(), rr.data.begin(), rr.data.end());
        ++count;
      }
      if (!alias || type == kTypeCname) break;
      owner = alias->data;
      std::string next;
      for (std::size_t at = 0; at < alias->data.size() && alias->data[at] != 0;) {
        const std::size_t len = alias->data[at];
        if (!next.empty()) next.push_back('.');
        next.append(reinterpret_cast<const char*>(alias->data.data() + at + 1), len);
        at += 1 + len;
      }
      current = key(next);
    }
    return reply_to(query, 0, false, answers, count);
  }

  std::vector<std::vector<std::uint8_t>> respond(const std::vector<std::uint8_t>& query, bool tcp,
                                                 bool& from_other_port) {
    std::string name;
    std::uint16_t type = 0;
    std::lock_guard<std::mutex> lock(mu_);
    from_other_port = other_port_;
    if (question_end(query, &name, &type) != 0) seen_.push_back(SeenQuery{name, type, tcp});
    if (raw_) return raw_(query, tcp);
    if (question_end(query) == 0) return {};
    std::vector<std::uint8_t> reply = answer(query, name, type, tcp);
    if (reply.empty()) return {};
    return {std::move(reply)};
  }

  bool bind_both(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (udp_ < 0 || ::bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    socklen_t len = sizeof a;
    if (::getsockname(udp_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return false;
    tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int one = 1;
    if (tcp_ < 0) return false;
    ::setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(tcp_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(tcp_, 8) != 0) {
      return false;
    }
    sockaddr_in o{};
    o.sin_family = AF_INET;
    o.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    other_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (other_ < 0 || ::bind(other_, reinterpret_cast<sockaddr*>(&o), sizeof o) != 0) return false;
    port_ = ntohs(a.sin_port);
    return true;
  }

  void close_all() {
    for (int* fd : {&udp_, &tcp_, &other_, &wake_[0], &wake_[1]}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }

  bool expired() const { return stop_ || std::chrono::steady_clock::now() >= deadline_; }

  void serve() {
    std::vector<std::uint8_t> buffer(65536);
    while (!expired()) {
      pollfd fds[3] = {{udp_, POLLIN, 0}, {tcp_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 3, 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(udp_, buffer.data(), buffer.size(), 0,
                                     reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0) {
          bool other = false;
          const std::vector<std::uint8_t> query(buffer.begin(), buffer.begin() + n);
          for (const auto& reply : respond(query, false, other)) {
            ::sendto(other ? other_ : udp_, reply.data(), reply.size(), 0,
                     reinterpret_cast<sockaddr*>(&from), len);
          }
        }
      }
      if (fds[1].revents & POLLIN) serve_tcp();
    }
  }

  // One connection: read one framed query, answer it, close. Bounded by a
  // short deadline so a client that stalls cannot hold the stub.
  void serve_tcp() {
    const int fd = ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::vector<std::uint8_t> in;
    std::size_t want = 2;
    bool have_length = false;
    while (in.size() < want && std::chrono::steady_clock::now() < until && !stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      std::uint8_t chunk[4096];
      const ssize_t n = ::recv(fd, chunk, std::min(sizeof chunk, want - in.size()), 0);
      if (n <= 0) break;
      in.insert(in.end(), chunk, chunk + n);
      if (!have_length && in.size() == 2) {
        want = 2 + ((std::size_t{in[0]} << 8) | in[1]);
        have_length = true;
      }
    }
    if (have_length && in.size() == want) {
      bool other = false;
      const std::vector<std::uint8_t> query(in.begin() + 2, in.end());
      const auto replies = respond(query, true, other);
      if (!replies.empty()) {
        std::vector<std::uint8_t> out;
        put16(out, static_cast<std::uint16_t>(replies[0].size()));
        out.insert(out.end(), replies[0].begin(), replies[0].end());
        std::size_t sent = 0;
        while (sent < out.size() && std::chrono::steady_clock::now() < until) {
          const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
          if (n > 0) {
            sent += static_cast<std::size_t>(n);
          } else {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 50);
          }
        }
      }
    }
    ::close(fd);
  }

  std::chrono::steady_clock::time_point deadline_;
  std::atomic<bool> stop_{false};
  int udp_ = -1, tcp_ = -1, other_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread thread_;

  mutable std::mutex mu_;
  std::map<std::string, std::vector<Rr>> zone_;
  std::map<std::string, Behaviour> behaviour_;
  bool truncate_udp_ = false;
  bool other_port_ = false;
  RawHandler raw_;
  std::vector<SeenQuery> seen_;
};

}  // namespace dns_stub
