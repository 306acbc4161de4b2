/*
 * Carries a "service.method" call to a node over a cached connection. Call has selectClient find
 * the node and getClient supply its connection, then runs the call through the filter chain built
 * when that connection was made. Failed connections and Close both go through removeClient, so
 * leaving the cache and closing the socket stay together.
 */
#include "shared/vendra/client.h"

#include <any>

namespace shared::vendra {

// Allocated once and never freed, so the reference stays valid even for threads still running
// while the process exits.
const Error& ErrCreateFilterClient() {
  static const Error& e = *new Error("failed to create filter client");
  return e;
}

std::vector<std::shared_ptr<ClientFilter>>& globalClientFilters() {
  static auto& filters = *new std::vector<std::shared_ptr<ClientFilter>>;
  return filters;
}

// The constructor is private, which rules out std::make_shared for the Client itself.
std::shared_ptr<Client> Client::NewClient(std::span<const OptionPtr> opts) {
  return std::shared_ptr<Client>(new Client(std::make_shared<const Options>(NewOptions(opts))));
}

// The predicate accepts a cached entry only if it is non-null and its connection is still open.
Client::Client(std::shared_ptr<const Options> options)
    : option(std::move(options)),
      clients([](const std::shared_ptr<filterClient>& fc) { return fc && !fc->bc->IsClosed(); }),
      filters(globalClientFilters()) {}

std::expected<void, Error> Client::Call(const Context& ctx, const std::string& serviceMethod,
                                        const Encodable& args, Encodable& reply) {
  if (closed.load()) return std::unexpected(ErrConnIsClosed());
  auto sel = selectClient(ctx, serviceMethod);
  if (!sel) return std::unexpected(sel.error());
  // sel shares ownership of the connection, so it outlives this call even if another thread
  // removes it from the cache meanwhile.
  auto r = sel->fc->callHandle(ctx, serviceMethod, &args, &reply);
  // A user-level error came back in a reply from the remote side, so the connection still works
  // and stays cached.
  if (!r && r.error().kind() == ErrorKind::kSystemLevel) removeClient(sel->node->Key, sel->fc);
  return r;
}

std::expected<Client::selected, Error> Client::selectClient(const Context& ctx,
                                                            const std::string& serviceMethod) {
  // Splitting at the last point lets service names contain points: "a.b.C" is method C of service
  // "a.b".
  const size_t dot = serviceMethod.rfind('.');
  if (dot == std::string::npos) {
    return std::unexpected(Error("service.method request ill-formed: " + serviceMethod));
  }
  const std::string service = serviceMethod.substr(0, dot);
  ServiceInfoPtr node;
  const std::string* pinned = nullptr;
  // The pointer form of any_cast gives null for a value that is not a std::string, so such a value
  // falls through to the balancer instead of throwing.
  if (const std::any* v = ctx.Value(kServiceAddrKey)) pinned = std::any_cast<std::string>(v);
  if (pinned) {
    node = option->GetRegistry()->GetService(service, *pinned);
    if (!node) {
      return std::unexpected(
          Error(lib::gofmt::Sprintf("service node not found: %s@%s", service, *pinned)));
    }
  } else {
    ServiceList nodes = option->GetRegistry()->GetServices(service);
    static const std::vector<ServiceInfoPtr> kNone;
    // A null node list is passed on as an empty one, leaving the choice of error to the balancer.
    auto next = option->GetBalancer()->Next(ctx, nodes ? *nodes : kNone, serviceMethod);
    if (!next) return std::unexpected(next.error());
    node = std::move(*next);
  }
  auto fc = getClient(node);
  if (!fc) return std::unexpected(fc.error());
  return selected{std::move(node), std::move(*fc)};
}

std::expected<std::shared_ptr<filterClient>, Error> Client::getClient(const ServiceInfoPtr& node) {
  return clients.Get(node->Key, [&]() -> std::expected<std::shared_ptr<filterClient>, Error> {
    auto bc = rpcClient::newRPCClient("tcp", node->Addr, option);
    if (!bc) return std::unexpected(Error::Wrap(ErrCreateFilterClient().text(), bc.error()));
    auto fc = std::make_shared<filterClient>();
    fc->bc = std::move(*bc);
    // A raw pointer is enough because bc and both handlers live in the same filterClient. A filter
    // must therefore not keep the function it wraps beyond that object's life.
    rpcClient* c = fc->bc.get();
    fc->goHandle = wrapGo([c](const Context& ctx, const std::string& sm, const Encodable* args,
                              Encodable* reply, std::shared_ptr<CallQueue> done) {
      return c->Go(ctx, sm, args, reply, std::move(done));
    });
    fc->callHandle = wrapCall([c](const Context& ctx, const std::string& sm, const Encodable* args,
                                  Encodable* reply) { return c->Call(ctx, sm, args, reply); });
    return fc;
  });
}

void Client::removeClient(const std::string& key, const std::shared_ptr<filterClient>& fc) {
  // Only while the entry still holds the judged connection: a newer one made meanwhile stays.
  clients.DeleteValue(key, fc);
  // Closes the connection that was judged, whether or not the cache still held it under this key.
  if (fc) (void)fc->bc->Close();
}

// Wraps from the last filter to the first, so the first ends up outermost: with filters A and B
// the result is A(B(f)), and A sees the call first.
GoFunc Client::wrapGo(GoFunc f) const {
  for (auto it = filters.rbegin(); it != filters.rend(); ++it) f = (*it)->FilterGo(std::move(f));
  return f;
}

CallFunc Client::wrapCall(CallFunc f) const {
  for (auto it = filters.rbegin(); it != filters.rend(); ++it) f = (*it)->FilterCall(std::move(f));
  return f;
}

std::expected<void, Error> Client::Close() {
  // The atomic exchange lets exactly one caller do the closing, even when several arrive together.
  if (closed.exchange(true)) return std::unexpected(ErrConnIsClosed());
  for (auto& [key, fc] : clients.Values()) removeClient(key, fc);
  return {};
}

// Searches the existing entries instead of using clients.Get, so a miss does not dial.
std::shared_ptr<rpcClient> Client::Cached(const std::string& key) {
  for (auto& [k, fc] : clients.Values()) {
    if (k == key) return fc->bc;
  }
  return nullptr;
}

}  // namespace shared::vendra
