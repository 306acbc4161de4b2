// A platform center and platform gateways for tests and the local stack, on 127.0.0.1 at
// ephemeral ports. They speak through the simulator's own frame layer and read bodies from the
// wire offsets, never through the service's code.
//
// FakeCenter takes one link (or, with `serve_many`, every link that comes, each served on its own
// thread): it checks the registration (0x7000) bytes (one it cannot read at all, as a frame
// packed with another table, is not answered), replies 0x7001 with the
// server-information block, then announces the user server and the gateways. FakeGateway takes
// any number of links: it checks each registration, replies 0x7001 and announces the servers it
// serves (0x700B). Fault switches are set in the options before the link comes. Both pack with
// the table of their options (the service's built-in one unless set) and count what they see
// (`events`). Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/sync/mutex.h"
#include "tests/fakes/platform/link.h"

namespace tests::fakes::platform {

// A server as a notice announces it (14 bytes on the wire).
struct ServerEntry {
  uint32_t id = 0;
  uint32_t type = 0;
  uint32_t ip = 0x7F000001;
  uint16_t port = 0;
};
Bytes ServerEntryBytes(const ServerEntry& s);
// UTF-16LE units of an ASCII or UTF-8 text, without terminator.
Bytes Utf16(const std::string& s);
// `units` zero units as bytes.
Bytes Zeros(size_t units);

struct CenterOptions {
  std::string expect_name;      // the name the registration must carry; empty: any
  std::string expect_password;  // the password it must carry
  uint32_t expect_version = 0;
  uint32_t server_id = 9001;
  std::string parent_pass = "gwpass";  // empty: the service builds the gateway password
  uint8_t result = 0;
  enum class Reply { kNormal, kNone, kClose, kShortBlock } reply = Reply::kNormal;
  bool handshakes_before_reply = false;
  ServerEntry user_server{3001, 3, 0x7F000001, 7300};
  bool announce_user_server = true;
  std::vector<ServerEntry> gateways;   // announced by 0x7009 after the reply
  uint16_t port = 0;                   // 0: an ephemeral port
  bool serve_many = false;             // serve every link that comes, not only the first
  MixTable table = DefaultMixTable();  // the substitution table of its frames
  size_t journal_limit = 0;            // frames each link's journal keeps (0: all of them)
};

class FakeCenter {
 public:
  explicit FakeCenter(CenterOptions options);
  ~FakeCenter();
  uint16_t port() const { return listener_.port(); }
  // The link, once the service has connected and registered (or the wait ran out).
  [[nodiscard]] std::expected<PeerLink*, std::string> WaitLink(Millis timeout = kWait);
  // What was wrong with the registration bytes; empty when all fields were as expected.
  std::vector<std::string> RegistrationProblems() const;
  // True once the 0x7001 reply has been written.
  bool Replied() const { return replied_.load(); }
  // The 40 name units the service sent.
  Bytes SentName() const;
  // Closes the link (with `serve_many`, every link taken so far).
  void CloseLink();
  // Sends `out` on every link taken so far.
  void SendToLinks(const Outgoing& out);
  // How many links have been taken so far.
  size_t LinkCount() const;
  const EventCounter& events() const { return events_; }

 private:
  void Serve();
  void ServeLink(PeerLink* l);
  void Check(const Frame& f);

  const CenterOptions options_;
  EventCounter events_;  // outlives the links, whose readers count into it
  Listener listener_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> replied_{false};
  mutable lib::sync::Mutex mu_;
  lib::sync::CondVar cv_;
  std::unique_ptr<PeerLink> link_ GUARDED_BY(mu_);                // the first link
  std::vector<std::unique_ptr<PeerLink>> later_ GUARDED_BY(mu_);  // with serve_many
  std::vector<std::thread> workers_;  // with serve_many; only the serving thread adds
  bool ready_ GUARDED_BY(mu_) = false;
  std::vector<std::string> problems_ GUARDED_BY(mu_);
  Bytes sent_name_ GUARDED_BY(mu_);
};

struct GatewayOptions {
  uint32_t id = 101;
  std::function<Bytes()> expect_name;  // the 80 name bytes; unset: any
  std::string expect_password;         // empty: any
  int refuse_first = 0;                // this many registrations get Result 1
  bool no_reply = false;
  // This many links are closed right after their registration reply (Result 0), before the
  // servers are announced: the link dies between its registration and its use.
  int close_after_reply = 0;
  std::vector<ServerEntry> serves;     // announced by 0x700B after each registration
  MixTable table = DefaultMixTable();  // the substitution table of its frames
};

class FakeGateway {
 public:
  explicit FakeGateway(GatewayOptions options);
  ~FakeGateway();
  uint16_t port() const { return listener_.port(); }
  ServerEntry Entry() const { return {options_.id, 11, 0x7F000001, port()}; }
  // The n-th accepted link (from 0), once registered and announced, or an error after `timeout`.
  [[nodiscard]] std::expected<PeerLink*, std::string> WaitLink(size_t n, Millis timeout = kWait);
  size_t LinkCount() const;
  std::vector<std::string> RegistrationProblems() const;
  // Set by a test: checked at every accept (for example "the center has replied").
  void SetAcceptCheck(std::function<std::string()> check);
  const EventCounter& events() const { return events_; }

 private:
  void Serve();

  const GatewayOptions options_;
  EventCounter events_;  // outlives the links, whose readers count into it
  Listener listener_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  mutable lib::sync::Mutex mu_;
  lib::sync::CondVar cv_;
  std::vector<std::unique_ptr<PeerLink>> links_ GUARDED_BY(mu_);
  size_t ready_ GUARDED_BY(mu_) = 0;
  int registrations_ GUARDED_BY(mu_) = 0;
  std::vector<std::string> problems_ GUARDED_BY(mu_);
  std::function<std::string()> accept_check_ GUARDED_BY(mu_);
};

}  // namespace tests::fakes::platform
