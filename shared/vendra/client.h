// The client that the rest of the process uses to call methods of other services of the internal
// RPC framework. A call names "service.method" (split at the last point); the client finds a node
// of the service (the node pinned by the context's "vendra_service_addr" text, else one chosen by
// the options' balancer among the registry's nodes), takes that node's connection from its node
// cache or makes it (only the first caller dials; the others wait for it), runs the call on it,
// and drops the node's connection when the call fails with a system-level error.
//
// One Client is shared by every thread of the process. At most one connection per node stays
// open: a cache entry is removed only while it still holds the connection that was judged.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "shared/vendra/client_rpc.h"
#include "shared/vendra/context.h"
#include "shared/vendra/error.h"
#include "shared/vendra/message.h"
#include "shared/vendra/options.h"
#include "shared/vendra/registry.h"
#include "shared/vendra/util/singleflight/singleflight.h"

namespace shared::vendra {

// "failed to create filter client"; a failed dial reads as this text, ": " and the dial error.
const Error& ErrCreateFilterClient();

// Wraps the calls of every connection a client makes (slot order).
class ClientFilter {
 public:
  virtual ~ClientFilter() = default;
  virtual CallFunc FilterCall(CallFunc next) = 0;
  virtual GoFunc FilterGo(GoFunc next) = 0;
};

// The process-wide filter list, copied by every new Client; empty in this system, and changed
// only before any client is made.
std::vector<std::shared_ptr<ClientFilter>>& globalClientFilters();

// One cached node connection with its filtered call functions.
struct filterClient {
  std::shared_ptr<rpcClient> bc;
  GoFunc goHandle;
  CallFunc callHandle;
};

class Client {
 public:
  // The defaults overlaid by opts in order. Makes no connection and asks no registry.
  static std::shared_ptr<Client> NewClient(std::span<const OptionPtr> opts = {});

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One call to one node of the named service: ErrConnIsClosed once the client is closed,
  // "service.method request ill-formed: <text>", "service node not found: <service>@<addr>" for
  // a pinned address the registry does not know, the balancer's error (ErrServiceListEmpty),
  // "failed to create filter client: <dial error>", "value exception" when the creation this
  // call waited for failed, or the connection's result.
  [[nodiscard]] std::expected<void, Error> Call(const Context& ctx,
                                                const std::string& serviceMethod,
                                                const Encodable& args, Encodable& reply);

  // Refuses further calls and closes every cached connection (their waiting calls fail as at a
  // close from this side). ErrConnIsClosed the second time.
  [[nodiscard]] std::expected<void, Error> Close();
  const Options& GetOptions() const { return *option; }

  // The node's cached connection, or nullptr.
  std::shared_ptr<rpcClient> Cached(const std::string& key);

 private:
  explicit Client(std::shared_ptr<const Options> options);

  struct selected {
    ServiceInfoPtr node;
    std::shared_ptr<filterClient> fc;
  };
  [[nodiscard]] std::expected<selected, Error> selectClient(const Context& ctx,
                                                            const std::string& serviceMethod);
  [[nodiscard]] std::expected<std::shared_ptr<filterClient>, Error> getClient(
      const ServiceInfoPtr& node);
  void removeClient(const std::string& key, const std::shared_ptr<filterClient>& fc);
  GoFunc wrapGo(GoFunc f) const;
  CallFunc wrapCall(CallFunc f) const;

  const std::shared_ptr<const Options> option;
  util::singleflight::Group<filterClient> clients;
  const std::vector<std::shared_ptr<ClientFilter>> filters;
  std::atomic<bool> closed{false};
};

}  // namespace shared::vendra
