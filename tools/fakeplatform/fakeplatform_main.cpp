// The platform for the local stack and the whole-process tests, on 127.0.0.1: a center that takes
// every registration of the service and answers it with a server-information block (server id
// 9001), announces the user server (3001) and one gateway (id 1); behind that gateway the hall
// server 5001 and the user server hold a few online users and answer the login-data, user and
// prop requests for them.
//
//   fakeplatform [-center-port N] [-gateway-port N] [-control-port N] [-mix-table HEX]
//                [-journal N] [-hostile KIND]
//
// Ports 0 (the default) take a free port. -control-port opens the control port (JSON over HTTP on
// 127.0.0.1, see control_port.cpp and README.md): users brought online, changed and taken
// offline, fault scripts per request, the journal of parsed requests. -mix-table gives the
// substitution table of every frame as 512 hex digits (a permutation of 0..255), as
// `platform_sdk.mix_table` does for the service; without it the service's built-in table is used.
// -journal N: the journal keeps the latest N parsed requests (default 10000; 0 keeps every one),
// and each center link the latest N frames it read, so that a run of days stays in bounded
// memory.
//
// Prints "center on 127.0.0.1:N", "gateway on 127.0.0.1:N", "control on 127.0.0.1:N" (with
// -control-port), one line per online user and
// "ready" on standard output, then "center registration N" and "gateway registration N" as
// registrations arrive (answered or not). SIGUSR1 drops every center link (the service must then
// stop); SIGINT or SIGTERM ends the program with status 0.
//
// With -hostile, SIGUSR2 sends one hostile message and prints "hostile KIND sent": "bigcmd", a
// server command of 4 MiB that is not "lua", addressed to the service (server id 9001) on every
// center link; "bomb", a split message on every gateway link whose zlib body inflates past the
// 16 MiB a link accepts, so the service closes that link (and dials the gateway again).
#include <malloc.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "tests/fakes/platform/fake_center.h"
#include "tests/fakes/platform/servers.h"
#include "tools/fakeplatform/control_port.h"

namespace fp = tests::fakes::platform;

namespace {

constexpr uint32_t kGatewayID = 1;
constexpr uint16_t kHallID = 5001;

int Usage(const char* self) {
  std::cerr << "usage: " << self
            << " [-center-port N] [-gateway-port N] [-control-port N] [-mix-table HEX]"
               " [-journal N] [-hostile bigcmd|bomb]\n";
  return 2;
}

// The hostile messages of -hostile.
fp::Outgoing BigCommand() {
  fp::Outgoing out;
  out.id = 0x5002;
  out.flag = 0x06;          // substituted and masked, not compressed: all 4 MiB go over the wire
  out.body = {0x29, 0x23};  // server id 9001
  // 0x5002 is also the request id of "/system/cmd", whose frames carry a route header.
  out.route = fp::Route{{}, 9001, 9001, 4, 0};
  out.body.reserve((size_t{4} << 20) + 6);
  for (size_t i = 0; i < (size_t{2} << 20); ++i) {
    out.body.push_back('x');
    out.body.push_back(0);
  }
  out.body.insert(out.body.end(), {0, 0, 0, 0});  // the ending unit, then the reply switch 0
  return out;
}

fp::Outgoing Bomb() {
  fp::Outgoing out;
  out.id = 0x0ABC;
  out.flag = 0x08;
  out.compress_level = 9;
  out.body.assign((size_t{16} << 20) + 1, 0);
  return out;
}

// Reads a port flag value: a decimal number 0..65535.
bool ParsePort(const std::string& text, uint16_t& port) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != text.npos) {
    return false;
  }
  const unsigned long v = std::stoul(text);
  if (v > 65535) return false;
  port = static_cast<uint16_t>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Every thread of the control port would get a malloc arena of its own and keep in it the
  // high-water mark of the largest journal answer it built: a few arenas keep a run of days flat.
  mallopt(M_ARENA_MAX, 2);
  uint16_t center_port = 0;
  uint16_t gateway_port = 0;
  std::optional<uint16_t> control_port;
  fp::MixTable table = fp::DefaultMixTable();
  std::string hostile;
  size_t journal = 10000;
  if (argc % 2 == 0) return Usage(argv[0]);
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "-hostile") {
      hostile = argv[i + 1];
      if (hostile != "bigcmd" && hostile != "bomb") return Usage(argv[0]);
      continue;
    }
    if (flag == "-mix-table") {
      auto parsed = fp::ParseMixTable(argv[i + 1]);
      if (!parsed) {
        std::cerr << "fakeplatform: -mix-table: " << parsed.error() << "\n";
        return 2;
      }
      table = *parsed;
      continue;
    }
    if (flag == "-journal") {
      const std::string text = argv[i + 1];
      if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != text.npos) {
        return Usage(argv[0]);
      }
      journal = std::stoul(text);
      continue;
    }
    if (flag == "-control-port") {
      if (!ParsePort(argv[i + 1], control_port.emplace())) return Usage(argv[0]);
      continue;
    }
    uint16_t* target = flag == "-center-port"    ? &center_port
                       : flag == "-gateway-port" ? &gateway_port
                                                 : nullptr;
    if (!target || !ParsePort(argv[i + 1], *target)) return Usage(argv[0]);
  }

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  fp::FakePlatform gateway(
      fp::PlatformOptions{.port = gateway_port, .table = table, .record_limit = journal});
  if (gateway.port() == 0) {
    std::cerr << "fakeplatform: cannot listen on 127.0.0.1:" << gateway_port << "\n";
    return 1;
  }
  gateway.ActAsGateway({{kHallID, 5}});
  const struct {
    uint32_t id;
    const char* nick;
    int64_t money;
  } users[] = {{10001, "alice", 1000}, {10002, "bob", 2500}, {10003, "carol", 0}};
  for (const auto& u : users) {
    fp::FakeUser user;
    user.id = u.id;
    user.hall = kHallID;
    user.nick = u.nick;
    user.props = {{14, u.money}};
    // A fixed session per user: the four bytes of the id, little-endian, four times.
    for (size_t k = 0; k < user.session.size(); ++k) {
      user.session[k] = static_cast<uint8_t>((u.id >> (8 * (k % 4))) & 0xFF);
    }
    gateway.AddUser(user);
  }
  // The program runs for long: the journal is kept only for the control port's readers.
  gateway.record = control_port.has_value();
  gateway.AcceptInBackground();
  std::unique_ptr<tools::fakeplatform::ControlPort> control;
  if (control_port) {
    control = std::make_unique<tools::fakeplatform::ControlPort>(gateway, *control_port);
    if (control->port() == 0) {
      std::cerr << "fakeplatform: cannot listen on 127.0.0.1:" << *control_port << "\n";
      return 1;
    }
  }

  fp::CenterOptions options;
  options.port = center_port;
  options.serve_many = true;
  options.table = table;
  options.journal_limit = journal;
  options.gateways = {{kGatewayID, 11, 0x7F000001, gateway.port()}};
  fp::FakeCenter center(options);
  if (center.port() == 0) {
    std::cerr << "fakeplatform: cannot listen on 127.0.0.1:" << center_port << "\n";
    return 1;
  }

  std::printf("center on 127.0.0.1:%u\n", center.port());
  std::printf("gateway on 127.0.0.1:%u (id %u, hall server %u)\n", gateway.port(), kGatewayID,
              kHallID);
  if (control) std::printf("control on 127.0.0.1:%u\n", control->port());
  for (const auto& u : users) {
    fp::FakeUser user = gateway.User(u.id);
    std::string session;
    char hex[3];
    for (uint8_t b : user.session) {
      std::snprintf(hex, sizeof hex, "%02x", b);
      session += hex;
    }
    std::printf("online user %u (%s) session %s\n", u.id, u.nick, session.c_str());
  }
  std::printf("ready\n");
  std::fflush(stdout);

  // Registrations are announced as they come, for the tests and the operator of the stack.
  size_t center_seen = 0;
  size_t gateway_seen = 0;
  auto announce = [](const char* who, const fp::EventCounter& events, size_t& seen) {
    const size_t now = events.Get().registrations;
    for (; seen < now; ++seen) std::printf("%s registration %zu\n", who, seen + 1);
    std::fflush(stdout);
  };
  const timespec tick{0, 200 * 1000 * 1000};
  for (;;) {
    announce("center", center.events(), center_seen);
    announce("gateway", gateway.events(), gateway_seen);
    const int sig = sigtimedwait(&set, nullptr, &tick);
    if (sig < 0) continue;
    if (sig == SIGUSR2) {
      if (hostile == "bigcmd") center.SendToLinks(BigCommand());
      if (hostile == "bomb") gateway.SendToLinks(Bomb());
      if (!hostile.empty()) std::printf("hostile %s sent\n", hostile.c_str());
      std::fflush(stdout);
      continue;
    }
    if (sig == SIGUSR1) {
      center.CloseLink();
      std::printf("center links dropped\n");
      std::fflush(stdout);
      continue;
    }
    break;
  }
  return 0;
}
