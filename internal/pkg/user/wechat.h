// The client of the platform's WeChat login cache: after a rename it deletes the user's cached
// WeChat login (the key named by the bare open id, which this service never writes), and it
// writes the WeChat black list, the hash "wechat_blacklist". The open ids come from
// `ext.wechat_relation` of the web database. Safe for concurrent use.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "internal/pkg/cfg/config.h"
#include "lib/error/error.h"
#include "lib/gojson/gojson.h"
#include "lib/redis/redis.h"
#include "shared/db/db.h"

namespace kovo::user {

class WechatLoginCache {
 public:
  using WebDB = std::function<std::shared_ptr<shared::db::Database>()>;

  // `web_db` gives the web database at each deletion (nullptr when none is configured).
  WechatLoginCache(std::shared_ptr<lib::redis::Client> redis, WebDB web_db);
  WechatLoginCache(const WechatLoginCache&) = delete;
  WechatLoginCache& operator=(const WechatLoginCache&) = delete;

  // Reads "userid, openid" of `ext.wechat_relation` where "userid=?" (first row) and deletes the
  // key named by that open id, as one argument. A failed select and the DEL's error are
  // returned. No row, an empty open id or the open id "wechat_blacklist": no command, no error.
  // Without a web database logs "wechat login cache: no web database (userid: %d)" at warn
  // level and answers no error.
  [[nodiscard]] std::expected<void, lib::Error> DeleteLoginWechatOpenIDCache(uint64_t id) const;
  // Writes `fields` into "wechat_blacklist" with one HMSET (its error is returned; without fields
  // the command is sent as it is and Redis's refusal is that error), then with
  // `lifetime` above 0 gives the hash that lifetime in seconds (the outcome is ignored).
  // Texts are written as they are, integers in decimal, floating values as JSON writes them,
  // truth values as "1" and "0", null as ""; a list or a map fails with
  // "redis: can't marshal %s (implement encoding.BinaryMarshaler)" and sends nothing.
  [[nodiscard]] std::expected<void, lib::Error> AddBlackListUsers(
      const std::map<std::string, lib::gojson::Value>& fields, int64_t lifetime) const;

  const std::shared_ptr<lib::redis::Client>& redis() const { return redis_; }

 private:
  const std::shared_ptr<lib::redis::Client> redis_;
  const WebDB web_db_;
};

// The cache of `config`: with the section `login_wechat_openid_cache_reids` and a non-empty
// `addr`, over a client with its address, `password`, `database` and `pool_size`, pinged (the
// client's error when the PING fails); otherwise null. `web_db` gives the web database at each
// deletion.
[[nodiscard]] std::expected<std::unique_ptr<WechatLoginCache>, lib::Error> OpenWechatLoginCache(
    const cfg::Config& config, WechatLoginCache::WebDB web_db);

}  // namespace kovo::user
