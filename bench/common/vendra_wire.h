// Wire helpers of the internal RPC benchmarks: pinning, blocking loopback I/O of whole frames, the
// "svc.Test" request frame, a pipelined load on one connection, and a server process serving
// "svc.Test" (Ret = StrA).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/pin.h"
#include "shared/vendra/codec/proto/codec.h"
#include "shared/vendra/protobuf/pb/test.h"
#include "shared/vendra/protocol/tcp/tcp.h"
#include "shared/vendra/server.h"

namespace bench::vendra {

using shared::vendra::Context;
using shared::vendra::Error;
using shared::vendra::protobuf::pb::Arg;
using shared::vendra::protobuf::pb::Reply;

// The server on the first half of the cores (BENCH_CORES, else the process's affinity as it
// starts), the load generator on the second; each called before the process pins itself.
inline void PinServer() { bench::PinToCpus(bench::SplitCpus({1, 1})[0]); }
inline void PinLoad() { bench::PinToCpus(bench::SplitCpus({1, 1})[1]); }

inline bool ReadAll(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t k = ::recv(fd, p, n, 0);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

inline bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

inline bool ReadFrame(int fd, std::vector<uint8_t>& buf) {
  buf.resize(12);
  if (!ReadAll(fd, buf.data(), 12)) return false;
  const uint32_t total = (uint32_t(buf[4]) << 24) | (uint32_t(buf[5]) << 16) |
                         (uint32_t(buf[6]) << 8) | uint32_t(buf[7]);
  if (total < 12 || total > (16u << 20)) return false;
  buf.resize(total);
  return ReadAll(fd, buf.data() + 12, total - 12);
}

// Sends `depth` copies of `req` on `fd` at once, then keeps `depth` in flight (a new request for
// each reply) until `end`, and reads the rest. Answers the replies read, or -1 when the first
// burst cannot be sent.
template <class TimePoint>
long Pipelined(int fd, const std::vector<uint8_t>& req, int depth, TimePoint end) {
  std::vector<uint8_t> burst;
  for (int i = 0; i < depth; ++i) burst.insert(burst.end(), req.begin(), req.end());
  if (!WriteAll(fd, burst.data(), burst.size())) return -1;
  std::vector<uint8_t> f;
  long done = 0;
  int inflight = depth;
  bool sending = true;
  while (inflight > 0) {
    if (!ReadFrame(fd, f)) break;
    --inflight;
    ++done;
    if (sending && std::chrono::steady_clock::now() >= end) sending = false;
    if (sending) {
      if (!WriteAll(fd, req.data(), req.size())) break;
      ++inflight;
    }
  }
  return done;
}

[[noreturn]] inline void RunServer(int port) {
  if (!shared::vendra::InitRegistrations()) std::exit(1);
  auto s = shared::vendra::Server::NewServer("svc").value();
  std::vector<shared::vendra::MethodType> m;
  m.push_back(shared::vendra::Method<Arg, Reply>(
      "Test", [](const Context&, const Arg& a, Reply& r) -> std::expected<void, Error> {
        r.Ret = a.StrA;
        return {};
      }));
  if (!s->Register(std::move(m))) std::exit(1);
  auto r = s->Serve("tcp", "127.0.0.1:" + std::to_string(port));
  std::fprintf(stderr, "serve ended: %s\n", r ? "" : r.error().text().c_str());
  std::exit(1);
}

inline int Dial(int port) {
  for (int attempt = 0; attempt < 3000; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::fprintf(stderr, "cannot connect to %d\n", port);
  std::exit(1);
}

inline std::vector<uint8_t> RequestFrame() {
  shared::vendra::protocol::tcp::Protocol p;
  p.SetCodec(&shared::vendra::codec::proto::Codec());
  auto m = shared::vendra::codec::proto::Codec().NewMessage();
  m->SetService("svc");
  m->SetMethod("Test");
  m->SetSeq(1);
  m->SetType(shared::vendra::MessageTypeRequest);
  Arg a;
  a.StrA = "hello";
  m->SetData(shared::vendra::codec::proto::Codec().Encode(a).value());
  std::vector<uint8_t> frame;
  if (!p.EncodeMessage(*m, frame)) std::exit(1);
  return frame;
}

}  // namespace bench::vendra
