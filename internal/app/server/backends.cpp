/*
 * Builds the platform link from a configuration snapshot and takes the back ends down in a fixed
 * order. OpenPlatform installs the substitution table, maps the settings and initialises the link;
 * it hands the link to its caller, or returns an error at the first step that fails. The
 * destructor detaches the link from configuration reloads, then releases the objects built on a
 * back end before that back end.
 */
#include "internal/app/server/backends.h"

#include "internal/app/server/server.h"
#include "shared/gprotocol/protocol.h"

namespace kovo::server {
namespace {

// The platform link's settings from the snapshot: the platform section and the ignored gateways.
platformsdk::define::Config PlatformSettings(const cfg::Config& config) {
  // The section must be present: OpenPlatform tests it before calling, and this dereference has no
  // check of its own.
  const cfg::platformSDKConfig& sdk = *config.Server.PlatformSDK;
  platformsdk::define::Config c;
  c.IP = sdk.IP;
  c.Port = sdk.Port;
  c.Name = sdk.Name;
  c.NamePrefix = sdk.NamePrefix;
  c.Version = sdk.Version;
  c.EnableAutoExpand = sdk.EnableAutoExpand;
  c.Timeout = sdk.Timeout;
  c.Password = sdk.Password;
  c.TCPReadBufSize = sdk.TCPReadBufSize;
  c.TCPWriteBufSize = sdk.TCPWriteBufSize;
  c.ReqTimeout = sdk.ReqTimeout;
  c.SlowLogSendTimeout = sdk.SlowLogSendTimeout;
  c.SlowLogRecvTimeout = sdk.SlowLogRecvTimeout;
  c.Redis = {sdk.Redis.Addr, sdk.Redis.Password, sdk.Redis.Database};
  c.GatewayPasswordKey = sdk.GatewayPasswordKey;
  c.IgnoreGatewayIDs = config.Server.IgnoreGatewayIDs;
  return c;
}

}  // namespace

Backends::~Backends() {
  {
    // Whoever holds this mutex keeps a live link, because platform.reset() runs only after the
    // lock has been taken and released here.
    lib::sync::MutexLock lock(reload_target->mu);
    reload_target->platform = nullptr;
  }
  vendra_client.reset();
  vendra_server.reset();
  vendra_registry.reset();
  data.reset();
  // Drops this reference only; the project lives on while another holder remains.
  log_project.reset();
  phone_risk.reset();
  moves.reset();
  accounts.reset();
  users.reset();
  platform.reset();
  products.reset();
  databases.reset();
  cache.reset();
  risk.reset();
  wechat.reset();
  kafka.reset();
  lock.reset();
  config_center.reset();
}

std::expected<std::unique_ptr<platformsdk::Platform>, lib::Error> OpenPlatform(
    const cfg::Config& config, shared::db::Database* main_db,
    std::function<void()> on_center_lost) {
  if (!config.Server.PlatformSDK) {
    return std::unexpected(
        lib::Error("failed to init platform sdk: the platform_sdk section is not configured"));
  }
  if (auto ok = shared::gprotocol::ConfigureMixTable(config.Server.PlatformSDK->MixTable); !ok) {
    return std::unexpected(lib::Error("failed to init platform sdk: " + ok.error().text()));
  }
  platformsdk::define::Config section = PlatformSettings(config);
  std::vector<platformsdk::define::ServerName> names;
  if (section.EnableAutoExpand) names = getAutoExpandServerNames(main_db, section.NamePrefix);
  // The closure owns the callback, because it moves into the platform with the section and can run
  // after this function has returned.
  section.CenterOnClose = [on_center_lost = std::move(on_center_lost)] {
    on_center_lost();
    return lib::Error();
  };
  auto platform = std::make_unique<platformsdk::Platform>();
  if (auto ok = platform->Init(std::move(section), {std::move(names)}); !ok) {
    return std::unexpected(lib::Error("failed to init platform sdk: " + ok.error().text()));
  }
  return platform;
}

}  // namespace kovo::server
