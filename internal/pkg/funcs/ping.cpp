/*
 * Measures whether a host answers ICMP echo and how long the round trip takes. PingIP resolves the
 * name once, then makes one attempt and, if that brings no time, a second; each attempt opens its
 * own socket, sends one packet and polls until a matching reply or the deadline. Inside, failures
 * travel as error texts and are logged where they are turned into a zero time, so zero means "no
 * answer" throughout. The sequence counter is the only state shared between concurrent pings, and
 * it is atomic.
 */
#include "internal/pkg/funcs/ping.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <expected>
#include <random>

#include "lib/error/error.h"
#include "shared/xlog/xlog.h"

namespace kovo::funcs {
namespace {

using Clock = std::chrono::steady_clock;

std::expected<in_addr, std::string> ResolveIPv4(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Naming one socket type keeps the resolver from listing the same address once per type.
  hints.ai_socktype = SOCK_RAW;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0 || found == nullptr) {
    // EAI_SYSTEM means the real cause is in errno, so it is read before any other call can change
    // it.
    const char* why = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
    if (found) freeaddrinfo(found);
    return std::unexpected("lookup " + host + ": " + why);
  }
  // The address is copied out before the list is freed; the cast holds because the hints ask for
  // AF_INET only.
  const in_addr addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  freeaddrinfo(found);
  return addr;
}

// The Internet checksum: big-endian 16-bit words are added, carries folded back into the low 16
// bits, and the sum inverted. The bytes 08 00 00 00 00 01 00 01 add up to 0x0802 and give 0xf7fd.
// An odd last byte counts as the high half of a word.
uint16_t Checksum(const uint8_t* data, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += (uint32_t(data[i]) << 8) | data[i + 1];
  if (n % 2 == 1) sum += uint32_t(data[n - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// One echo socket: a datagram ICMP socket (the kernel keeps the identifier and delivers only
// our replies) or, where those are not allowed, a raw one (every ICMP packet arrives, with its
// IP header).
class EchoSocket {
 public:
  EchoSocket() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    // Only refusals of this socket type lead to the raw socket; other errors, such as running out
    // of descriptors, are reported as they are.
    if (fd_ < 0 && (errno == EACCES || errno == EPERM || errno == EPROTONOSUPPORT)) {
      fd_ = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
      raw_ = fd_ >= 0;
    }
    if (fd_ < 0) error_ = std::strerror(errno);
  }
  ~EchoSocket() {
    if (fd_ >= 0) close(fd_);
  }
  // The object owns the descriptor, and a copy would close it a second time.
  EchoSocket(const EchoSocket&) = delete;
  EchoSocket& operator=(const EchoSocket&) = delete;

  const std::string& error() const { return error_; }
  bool ok() const { return fd_ >= 0; }

  // One echo to `to`, waiting until `wait` has passed: the round-trip time, 0 for none.
  // A socket failure is the error text.
  std::expected<std::chrono::nanoseconds, std::string> Echo(in_addr to,
                                                            std::chrono::nanoseconds wait) {
    // Shared by all sockets of the process, so neighbouring attempts carry different numbers; it
    // wraps from 65535 to 0.
    static std::atomic<uint16_t> next_seq{1};
    const uint16_t id = static_cast<uint16_t>(std::random_device()());
    const uint16_t seq = next_seq.fetch_add(1);
    // The zero fill matters: the checksum field must be zero while the checksum over the packet is
    // computed.
    uint8_t packet[64] = {};
    packet[0] = ICMP_ECHO;
    packet[4] = id >> 8;
    packet[5] = id & 0xff;
    packet[6] = seq >> 8;
    packet[7] = seq & 0xff;
    for (size_t i = 8; i < sizeof packet; ++i) packet[i] = static_cast<uint8_t>(i);
    const uint16_t sum = Checksum(packet, sizeof packet);
    packet[2] = sum >> 8;
    packet[3] = sum & 0xff;
    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    dest.sin_addr = to;
    const auto sent = Clock::now();
    if (sendto(fd_, packet, sizeof packet, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&dest),
               sizeof dest) < 0) {
      return std::unexpected(std::string(std::strerror(errno)));
    }
    // The deadline is fixed once, so unrelated packets arriving in between cannot prolong the
    // wait.
    const auto deadline = sent + wait;
    while (true) {
      // Rounded up: poll's milliseconds must not end the wait before the deadline.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{fd_, POLLIN, 0};
      // Once the deadline has passed the time-out is 0, and poll merely looks for a packet that is
      // already there.
      const int ready = poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return std::unexpected(std::string(std::strerror(errno)));
      if (ready == 0) {
        if (Clock::now() < deadline) continue;
        return std::chrono::nanoseconds(0);
      }
      uint8_t buf[1500];
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      const ssize_t n =
          recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      const auto got = Clock::now();
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return std::unexpected(std::string(std::strerror(errno)));
      }
      if (IsOurReply(buf, static_cast<size_t>(n), from, to, id, seq)) {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(got - sent);
      }
      // Reached after a packet that is not ours; without this check, a steady stream of them could
      // keep the loop running past the deadline.
      if (got >= deadline) return std::chrono::nanoseconds(0);
    }
  }

 private:
  bool IsOurReply(const uint8_t* buf, size_t n, const sockaddr_in& from, in_addr to, uint16_t id,
                  uint16_t seq) const {
    if (from.sin_addr.s_addr != to.s_addr) return false;
    if (raw_) {
      if (n < 20) return false;
      // The low four bits give the IP header length in 32-bit words: 0x45 means 5 * 4 = 20 bytes,
      // and more when options are present.
      const size_t header = size_t(buf[0] & 0x0f) * 4;
      if (n < header) return false;
      buf += header;
      n -= header;
    }
    // Eight bytes is the ICMP header, so this also keeps the reads up to buf[7] in bounds. The
    // type check drops our own request, which a raw socket sees when pinging the loopback address.
    if (n < 8 || buf[0] != ICMP_ECHOREPLY) return false;
    // A datagram socket's identifier is the kernel's choice; it only delivers our own replies.
    if (raw_ && ((uint16_t(buf[4]) << 8) | buf[5]) != id) return false;
    return ((uint16_t(buf[6]) << 8) | buf[7]) == seq;
  }

  int fd_ = -1;
  bool raw_ = false;
  std::string error_;
};

// One attempt: the round-trip time, 0 when unanswered or when the pinger failed (logged).
std::chrono::nanoseconds Attempt(in_addr to, std::chrono::nanoseconds wait) {
  EchoSocket sock;
  if (!sock.ok()) {
    shared::xlog::Errorf("failed to create pinger: %s", sock.error());
    return std::chrono::nanoseconds(0);
  }
  auto rtt = sock.Echo(to, wait);
  if (!rtt) {
    shared::xlog::Errorf("failed to run pinger: %s", rtt.error());
    return std::chrono::nanoseconds(0);
  }
  return *rtt;
}

}  // namespace

std::tuple<bool, std::chrono::nanoseconds> PingIP(std::string host,
                                                  std::span<const int64_t> timeout) {
  std::chrono::nanoseconds wait = std::chrono::seconds(5);
  if (timeout.size() == 1) {
    const int64_t s = timeout.front();
    // Clamping happens in whole seconds, before the conversion to nanoseconds, where a huge value
    // would overflow: 100 becomes 30 and -3 becomes 0.
    wait = s <= 0 ? std::chrono::seconds(0)
                  : std::chrono::seconds(std::min<int64_t>(s, kMaxPingTimeout.count()));
  }
  auto addr = ResolveIPv4(host);
  if (!addr) {
    shared::xlog::Errorf("IP解析错误 %s", addr.error());
    return {false, std::chrono::nanoseconds(0)};
  }
  auto rtt = Attempt(*addr, wait);
  // The second attempt gets the full wait again, so an unreachable host takes up to twice the
  // time-out, 10 seconds by default, besides name resolution.
  if (rtt.count() <= 0) rtt = Attempt(*addr, wait);
  if (rtt.count() <= 0) return {false, std::chrono::nanoseconds(0)};
  return {true, rtt};
}

std::tuple<bool, std::chrono::nanoseconds> PingIPMethod(std::string host,
                                                        lib::hprose::Rest<int64_t> timeout) {
  return PingIP(std::move(host), timeout.values);
}

}  // namespace kovo::funcs
