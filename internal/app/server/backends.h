// The back ends of the service process: one object of each, built by start-up in a fixed order and
// owned by Start for the life of the service. The methods reach what they use through it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/pkg/cfg/cfg.h"
#include "internal/pkg/funcs/maintain.h"
#include "internal/pkg/funcs/product.h"
#include "internal/pkg/funcs/register.h"
#include "internal/pkg/user/accounts.h"
#include "internal/pkg/user/cache.h"
#include "internal/pkg/user/dataop.h"
#include "internal/pkg/user/kafka.h"
#include "internal/pkg/user/lock.h"
#include "internal/pkg/user/lookup.h"
#include "internal/pkg/user/moves.h"
#include "internal/pkg/user/saf.h"
#include "internal/pkg/user/wechat.h"
#include "lib/sync/mutex.h"
#include "pkg/platformsdk/platformsdk.h"
#include "shared/alisls/alisls.h"
#include "shared/cfgcenter/cfgcenter.h"
#include "shared/vendra/client.h"
#include "shared/vendra/registry.h"
#include "shared/vendra/server.h"

namespace kovo::server {

// The members are declared in start-up order, so they end in the reverse order: each may use the
// ones above it for as long as it lives. A member is null until its step has run (a test or a
// benchmark may leave the ones it does not reach empty).
struct Backends {
  Backends() = default;
  ~Backends();
  Backends(const Backends&) = delete;
  Backends& operator=(const Backends&) = delete;

  // The configuration-center client, whose change notices reload the snapshot.
  std::shared_ptr<shared::cfgcenter::Client> config_center;
  // The operation lock (section `redis`): user lookups and data operations serialise on it.
  std::unique_ptr<user::OperationLock> lock;
  // The user cache; null when `enable_user_cache` was off at start-up.
  std::unique_ptr<user::redisUserCache> cache;
  // The Kafka writer (without a producer when no `kafka` section is configured); the stop
  // sequence flushes and closes it.
  std::unique_ptr<user::KafkaWriter> kafka;
  // The WeChat login cache; null without its section.
  std::unique_ptr<user::WechatLoginCache> wechat;
  // The client of the risk service; null unless `saf` names a region, an id and a secret.
  std::unique_ptr<lib::saf::Client> risk;
  // The main, game, web and rank databases, opened after the user store's Redis back ends.
  std::unique_ptr<cfg::Databases> databases;
  // The product lookup of the registrations and the promotion messages, over the web database.
  std::unique_ptr<funcs::ProductLookup> products;
  // The registrations in progress, one at a time per name and origin.
  funcs::NameTurns registrations;
  // The platform link: after the main database, which holds the names of automatic expansion.
  // Its links close and its tasks are joined when it ends.
  std::unique_ptr<platformsdk::Platform> platform;
  // The user lookups, over the lock, the cache, the main database and the platform's engine.
  std::unique_ptr<user::Lookup> users;
  // The login accounts and the user-id moves, over the databases, the cache, the Kafka writer,
  // the WeChat login cache, the operation lock and the platform's engine.
  std::unique_ptr<user::Accounts> accounts;
  std::unique_ptr<user::UserMoves> moves;
  // The phone-risk operations, over the risk client, the main database and the platform's engine.
  std::unique_ptr<user::PhoneRisk> phone_risk;
  // The log-service project; the gate's call log holds it too.
  std::shared_ptr<shared::alisls::Project> log_project;
  // The data operations, over the lookups, the Kafka writer and the log-service project.
  std::unique_ptr<user::DataOps> data;
  // The batch command's runner, its entries on the process pool; there from the start.
  std::unique_ptr<funcs::CommandBatches> batches = std::make_unique<funcs::CommandBatches>();
  // The internal RPC registry, server and client; null without a `zelsdk` section. The server's
  // methods reach the members above; the stop sequence closes it.
  std::shared_ptr<shared::vendra::Registry> vendra_registry;
  std::shared_ptr<shared::vendra::Server> vendra_server;
  std::shared_ptr<shared::vendra::Client> vendra_client;

  // The main database; null when it is not open.
  shared::db::Database* main_db() const { return databases ? databases->main.get() : nullptr; }

  // The platform link that configuration reloads hand the ignored gateways to; cleared before
  // the link ends, so that a late reload finds none.
  struct ReloadTarget {
    lib::sync::Mutex mu;
    platformsdk::Platform* platform GUARDED_BY(mu) = nullptr;
  };
  std::shared_ptr<ReloadTarget> reload_target = std::make_shared<ReloadTarget>();
};

// The platform link of the snapshot's platform section (and, for automatic expansion, the
// candidate names of `main_db`, which may be null), with the configured substitution table
// installed; not yet dialled. Losing the center link once connected calls `on_center_lost`. The
// error is the text that ends the process.
[[nodiscard]] std::expected<std::unique_ptr<platformsdk::Platform>, lib::Error> OpenPlatform(
    const cfg::Config& config, shared::db::Database* main_db, std::function<void()> on_center_lost);

}  // namespace kovo::server
