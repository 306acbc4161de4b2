/*
 * Two operations on one Redis client: one looks up a user's open id in the web database and
 * deletes the key of that name, the other flattens a map of values to text and writes it as a
 * hash. They share the hash's key name, which the deletion compares with the open id so that a
 * binding can't wipe the whole list. The factory answers null without an error when no address is
 * configured, so its callers must test the pointer as well as the result.
 */
#include "internal/pkg/user/wechat.h"

#include <chrono>
#include <utility>
#include <vector>

#include "internal/pkg/user/lock.h"
#include "lib/gofmt/gofmt.h"
#include "shared/db/sql_builder.h"
#include "shared/xlog/xlog.h"

namespace kovo::user {
namespace {

using Kind = lib::gojson::Value::Kind;

constexpr char kBlackList[] = "wechat_blacklist";

// A hash value as the Redis protocol carries it.
std::expected<std::string, lib::Error> FieldText(const lib::gojson::Value& v) {
  switch (v.kind()) {
    case Kind::kNull:
      return std::string();
    case Kind::kBool:
      return std::string(v.bool_value() ? "1" : "0");
    case Kind::kInt:
      return std::to_string(v.int_value());
    case Kind::kUint:
      return std::to_string(v.uint_value());
    // The JSON writer can refuse a value, and its error then becomes this function's own.
    case Kind::kFloat: {
      auto text = lib::gojson::Marshal(v);
      if (!text) return std::unexpected(text.error());
      return *text;
    }
    case Kind::kString:
    case Kind::kBytes:
      return v.text();
    case Kind::kArray:
      return std::unexpected(
          lib::Error("redis: can't marshal []interface {} (implement encoding.BinaryMarshaler)"));
    // Both kinds leave the switch for the error below it, so an object and a map are refused with
    // the same text.
    case Kind::kObject:
    case Kind::kMap:
      break;
  }
  return std::unexpected(lib::Error(
      "redis: can't marshal map[string]interface {} (implement encoding.BinaryMarshaler)"));
}

}  // namespace

WechatLoginCache::WechatLoginCache(std::shared_ptr<lib::redis::Client> redis, WebDB web_db)
    : redis_(std::move(redis)), web_db_(std::move(web_db)) {}

std::expected<void, lib::Error> WechatLoginCache::DeleteLoginWechatOpenIDCache(uint64_t id) const {
  // Calling an empty std::function throws, so it is tested first. The local shared_ptr keeps the
  // database alive while the query works with the raw pointer from db.get().
  std::shared_ptr<shared::db::Database> db = web_db_ ? web_db_() : nullptr;
  if (!db) {
    shared::xlog::Warnf("wechat login cache: no web database (userid: %d)", id);
    return {};
  }
  auto row = shared::db::Select("userid, openid")
                 ->DB(db.get())
                 ->From("ext.wechat_relation")
                 ->Where("userid=?")
                 ->QueryOne({id});
  if (!row) return std::unexpected(row.error());
  const std::string& openid = row->Get("openid");
  // An empty open id names no cached login, and the black list is no login: neither is deleted.
  if (openid.empty() || openid == kBlackList) return {};
  auto del = redis_->Del({openid});
  // Only an error counts here. The number of deleted keys isn't read, so a login that had already
  // expired is a success too.
  if (!del) return std::unexpected(del.error());
  return {};
}

std::expected<void, lib::Error> WechatLoginCache::AddBlackListUsers(
    const std::map<std::string, lib::gojson::Value>& fields, int64_t lifetime) const {
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(fields.size());
  // Every value is converted before the first command goes out, so one unsupported value leaves
  // the stored hash as it was.
  for (const auto& [k, v] : fields) {
    auto text = FieldText(v);
    if (!text) return std::unexpected(text.error());
    pairs.emplace_back(k, std::move(*text));
  }
  if (pairs.empty()) {
    // Sent as it is: Redis's own refusal is the answer.
    if (auto r = redis_->Do({"HMSET", std::string(kBlackList)}); !r) {
      return std::unexpected(r.error());
    }
  } else if (auto ok = redis_->HMSet(kBlackList, pairs); !ok) {
    return std::unexpected(ok.error());
  }
  // HMSET leaves a key's running lifetime alone, so with 0 or less an earlier lifetime goes on
  // counting down. A failed EXPIRE has the same effect: the new fields stay, under whatever
  // lifetime the hash had.
  if (lifetime > 0) (void)redis_->Expire(kBlackList, std::chrono::seconds(lifetime));
  return {};
}

std::expected<std::unique_ptr<WechatLoginCache>, lib::Error> OpenWechatLoginCache(
    const cfg::Config& config, WechatLoginCache::WebDB web_db) {
  const cfg::redisConfig& section = config.Server.LoginWechatOpenIDCacheRedis;
  if (section.Addr.empty()) return nullptr;
  lib::redis::Options options;
  options.addr = section.Addr;
  options.password = section.Password;
  options.database = section.Database;
  options.pool_size = static_cast<int>(section.PoolSize);
  auto client = ConnectRedis(std::move(options));
  if (!client) return std::unexpected(client.error());
  return std::make_unique<WechatLoginCache>(std::move(*client), std::move(web_db));
}

}  // namespace kovo::user
