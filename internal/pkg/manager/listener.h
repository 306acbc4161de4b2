// The HTTP/1.x listener of the management port. One request per connection (every answer closes
// it), read with bounds that keep a slow or hostile client from holding the port or the memory:
// until the token header has been checked only the request line and a bounded number of header
// lines are kept, as they arrived, and nothing is built from them (no query map, no header map);
// the token is checked before any body is read, a body over the limit is refused with 413
// unread, a request that has not arrived whole by the deadline is dropped, and at most
// `max_connections` are served at once (further ones wait in the kernel's queue).
//
// Thread model: Serve runs the accept loop on the calling thread and each connection on a task of
// the elastic pool; Close may be called from any thread and wakes Serve.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <set>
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
  int max_connections = 64;
};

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

 private:
  void ServeConn(int fd);  // reads, answers and lingers; the caller closes `fd`

  const ListenerSettings settings_;
  const Admit admit_;
  const Handler handle_;
  int fd_ = -1;
  uint16_t port_ = 0;
  lib::sync::Mutex mu_;
  lib::sync::CondVar cv_;
  bool closed_ GUARDED_BY(mu_) = false;
  int active_ GUARDED_BY(mu_) = 0;
  std::set<int> conns_ GUARDED_BY(mu_);
};

}  // namespace kovo::manager
