// The HTTP/1.x listener of the management port. One request per connection (every answer closes
// it), read with bounds that keep a slow or hostile client from holding the port or the memory:
// until the token header has been checked only the request line and a bounded number of header
// lines are kept, as they arrived, and nothing is built from them (no query map, no header map);
// the token is checked before any body is read, a body over the limit is refused with 413
// unread, and a request that has not arrived whole by the deadline (counted from its accept) is
// dropped. At most `max_open` connections are open at once (further ones wait in the kernel's
// queue); of them at most `max_connections` are served at once, a connection taking its place
// among them only once its head has arrived whole (or too large), so slow or idle clients never
// keep a complete request waiting.
//
// Thread model: Serve runs the accept loop and reads every head on the calling thread, in one
// poll set, holding no thread per connection; a connection whose head is complete goes on on a
// task of the settings' starter (the elastic pool by default). A task that cannot be started
// closes its connection, logged once per run of refusals. Close may be called from any thread
// and wakes Serve.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/pkg/manager/manager.h"
#include "lib/sync/mutex.h"

namespace kovo::manager {

struct ListenerSettings {
  size_t max_body = 1 << 20;  // larger bodies: 413, not read
  // Request line and headers; larger: 431. The bound of Go's servers (1 MiB and their 4 KiB of
  // slack), so that a query as long as the platform takes reaches its handler.
  size_t max_header = (1 << 20) + 4096;
  size_t max_header_lines = 100;              // header lines after the request line; more: 431
  std::chrono::milliseconds deadline{10000};  // for the whole request to arrive
  std::chrono::milliseconds write_deadline{10000};  // for the answer to leave
  int max_connections = 64;                         // served at once, their heads complete
  int max_open = 1024;                              // open at once, heads being read included
  // Starts a task on a thread of its own; throws when none can be started. Empty: shared/utils Go.
  std::function<void(std::function<void()>)> start_task;
};

struct HeadScan;

// A request's line and header lines as they arrived: views into the one buffer that holds them.
struct RequestHead {
  std::string_view method, target, version;
  std::vector<std::pair<std::string_view, std::string_view>> fields;  // name, value; trimmed
  // The value of the first field of that name (letter case ignored); empty when there is none.
  std::string_view Field(std::string_view name) const;
};

class Listener {
 public:
  // `admit` sees the request head before anything is built from it or the body is read; false
  // answers 403 "forbidden". `handle` answers a request that was read whole.
  using Admit = std::function<bool(const RequestHead&)>;
  Listener(ListenerSettings settings, Admit admit, Handler handle);
  ~Listener();  // Close, then waits for the connections in progress
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Listens on every interface, IPv6 and IPv4 alike, at `port` (decimal digits only, at most
  // 65535; "0" takes a free one). The address may be reused at once after an earlier listener
  // ended, but never shared with one that still listens. Fails with the reason, e.g.
  // "listen tcp :8080: bind: Address already in use" or "listen tcp: address :80x: invalid port".
  [[nodiscard]] std::expected<void, std::string> Open(const std::string& port);
  uint16_t port() const { return port_; }

  // Accepts until Close ("http: Server closed") or until accepting fails for good (the reason).
  // Running out of descriptors or memory is waited out, 5 ms doubling up to 1 s.
  std::string Serve();
  void Close();

  // Connections open right now (heads being read included), and of them those being served.
  int open() const { return open_.load(); }
  int serving() const {
    lib::sync::MutexLock lock(mu_);
    return active_;
  }

 private:
  // A connection whose head is being read, or has been and waits for its turn.
  struct Pending;
  // Reads the rest, answers and lingers; the caller closes `fd`.
  void ServeConn(int fd, std::string read, HeadScan& scan,
                 std::chrono::steady_clock::time_point deadline);
  // Hands a connection with its head to a task; false when none could be started (the connection
  // is then closed).
  bool Start(Pending& p);
  // Reads what the connection sent; false when it ended or failed.
  bool ReadSome(Pending& p);
  void Wake();

  const ListenerSettings settings_;
  const Admit admit_;
  const Handler handle_;
  int fd_ = -1;
  int wake_fd_ = -1;  // an eventfd: Close, or a served connection ended
  uint16_t port_ = 0;
  int refused_ = 0;  // tasks refused in the run under way; Serve's only
  std::atomic<int> open_{0};
  mutable lib::sync::Mutex mu_;
  lib::sync::CondVar cv_;
  bool closed_ GUARDED_BY(mu_) = false;
  int active_ GUARDED_BY(mu_) = 0;  // connections being served
  std::set<int> conns_ GUARDED_BY(mu_);
};

}  // namespace kovo::manager
