/*
 * Stores and reads user records and account registrations through two Redis clients. A record is
 * encoded by Codec under its decimal user id; a registration is a decimal id under a key built
 * from name and userfrom. Failed reads are logged and end as a miss, so a caller can fall back to
 * its main source. The clients are opened and pinged once in NewRedisUserCache, and the object
 * owns them from then on.
 */
#include "internal/pkg/user/cache.h"

#include <charconv>
#include <chrono>

#include "internal/pkg/cfg/cfg.h"
#include "internal/pkg/env/env.h"
#include "internal/pkg/mask/mask.h"
#include "internal/pkg/user/codec.h"
#include "shared/db/utils.h"
#include "shared/xlog/xlog.h"

namespace kovo::user {

namespace {

// Read again on each write, so a changed setting applies to entries stored afterwards while
// existing ones keep their lifetime. Negative settings become 0, which stands for no expiry.
std::chrono::seconds KeyTimeout() {
  const int64_t t = cfg::Data()->Server.UserCache.KeyTimeout;
  return std::chrono::seconds(t > 0 ? t : 0);
}

// Writing, reading and deleting must all build the key here or they miss each other's entries.
// "anna" with 3 gives "anna_3"; the number contains no underscore, so the last one always
// separates the parts, even for a name such as "a_1".
std::string RegisterKey(const std::string& username, int64_t userfrom) {
  return username + "_" + std::to_string(userfrom);
}

// RegisterKey as the log writes it: a name that is a phone number shortened.
std::string LoggedKey(const std::string& username, int64_t userfrom) {
  return RegisterKey(mask::ShortAccountName(username), userfrom);
}

// A decimal integer text in full, as the registration entries hold them.
std::expected<int64_t, lib::Error> ParseID(const std::string& s) {
  int64_t v = 0;
  // One optional sign, as Go's ParseInt reads it.
  const bool plus = s.size() > 1 && s[0] == '+' && s[1] != '-';
  const char* first = s.data() + (plus ? 1 : 0);
  const char* last = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(first, last, v);
  // On overflow from_chars still moves ptr past all the digits. Only when that reaches the end is
  // the text a number that is too large; overlong digits followed by a letter fall through to the
  // syntax error.
  if (!s.empty() && ptr == last && ec == std::errc::result_out_of_range) {
    return std::unexpected(
        lib::Error("strconv.ParseInt: parsing \"" + s + "\": value out of range"));
  }
  // The ptr check rejects trailing characters: "12ab" parses 12 without an error but stops at 'a'.
  if (s.empty() || ec != std::errc() || ptr != last) {
    return std::unexpected(lib::Error("strconv.ParseInt: parsing \"" + s + "\": invalid syntax"));
  }
  return v;
}

}  // namespace

redisUserCache::redisUserCache(std::unique_ptr<lib::redis::Client> info,
                               std::unique_ptr<lib::redis::Client> registration)
    : redisClientInfo(std::move(info)), redisClientRegister(std::move(registration)) {}

bool redisUserCache::CancelRegister(const std::string& username, int64_t userfrom) {
  auto r = redisClientRegister->Del({RegisterKey(username, userfrom)});
  if (!r) {
    shared::xlog::Errorf("failed to del user register cache: %s", r.error().text());
    return false;
  }
  return true;
}

std::optional<User> redisUserCache::GetInfo(uint64_t userid) {
  // Only the read happens here; the checks live in InfoFromRead so that a caller who fetched the
  // key together with another one gets the same answer.
  return InfoFromRead(userid, redisClientInfo->Get(InfoKey(userid)));
}

std::optional<User> redisUserCache::InfoFromRead(uint64_t userid, lib::redis::GetResult value) {
  if (!value) {
    shared::xlog::Errorf("failed to get user info cache: %s (userid: %d)", value.error().text(),
                         userid);
    return std::nullopt;
  }
  // An absent key is an ordinary miss and is not logged.
  if (!*value) return std::nullopt;
  User u;
  if (auto decoded = Codec.Decode(**value, u); !decoded) {
    shared::xlog::Errorf("failed to decode user info cache: %s (userid: %d)",
                         decoded.error().text(), userid);
    return std::nullopt;
  }
  // Never answer another user's record, whoever wrote it under this key.
  if (u.ID != userid) {
    shared::xlog::Errorf("failed to decode user info cache: %s (userid: %d)",
                         "the entry holds user " + std::to_string(u.ID), userid);
    return std::nullopt;
  }
  // Counted only after decoding and the id check have passed, so rejected entries do not raise the
  // hit figure.
  env::UserCacheInfoHit.Add(1);
  return u;
}

int64_t redisUserCache::IsRegistered(const std::string& username, int64_t userfrom) {
  const std::string key = RegisterKey(username, userfrom);
  auto value = redisClientRegister->Get(key);
  // Stays 0 through a failed read, an absent key and an unparsable entry, which the caller
  // therefore cannot tell apart.
  int64_t id = 0;
  if (!value) {
    shared::xlog::Errorf("failed to check user register state via redis: %s, key: %s",
                         value.error().text(), LoggedKey(username, userfrom));
  } else if (*value) {
    auto parsed = ParseID(**value);
    if (!parsed) {
      shared::xlog::Errorf("failed to check user register state via redis: %s, key: %s",
                           parsed.error().text(), LoggedKey(username, userfrom));
    } else {
      id = *parsed;
    }
  }
  if (id > 0) env::UserCacheRegisterHit.Add(1);
  return id;
}

bool redisUserCache::Register(const std::string& username, int64_t userfrom, uint64_t userid) {
  // Overwrites an existing entry for the account and starts its lifetime anew.
  auto r = redisClientRegister->Set(RegisterKey(username, userfrom), std::to_string(userid),
                                    KeyTimeout());
  if (!r) {
    shared::xlog::Errorf("failed to set user register cache: %s", r.error().text());
    return false;
  }
  return true;
}

bool redisUserCache::SetInfo(User& u) {
  // Clearing comes before encoding so that these values do not enter the record. It changes the
  // caller's object even when encoding or storing then fails, so a caller that still needs them
  // must pass a copy.
  u.Money = 0;
  u.BankMoney = 0;
  u.Ingot = 0;
  u.XZMoney = 0;
  u.TireTime = 0;
  u.LastLoginIP.clear();
  u.LastLoginOutTime.clear();
  u.LoginData.reset();
  auto bytes = Codec.Encode(u);
  if (!bytes) {
    shared::xlog::Errorf("failed to encode user info cache: %s (userid: %d)", bytes.error().text(),
                         u.ID);
    return false;
  }
  // The key must stay the same text as InfoKey produces, or GetInfo would not find the record.
  auto r = redisClientInfo->Set(std::to_string(u.ID), *bytes, KeyTimeout());
  if (!r) {
    shared::xlog::Errorf("failed to set user info cache: %s", r.error().text());
    return false;
  }
  return true;
}

std::expected<std::unique_ptr<redisUserCache>, lib::Error> NewRedisUserCache(
    const cfg::userCacheConfig& section) {
  auto open =
      [&](int64_t database) -> std::expected<std::unique_ptr<lib::redis::Client>, lib::Error> {
    lib::redis::Options o;
    o.addr = section.Addr;
    o.password = section.Password;
    o.database = database;
    o.pool_size = static_cast<int>(section.PoolSize);
    auto client = lib::redis::Client::New(o);
    if (!client) return std::unexpected(client.error());
    // The ping turns an unreachable server into an error here instead of at the first lookup. On
    // this return the new client is destroyed with its unique_ptr.
    if (auto ping = (*client)->Ping(); !ping) return std::unexpected(ping.error());
    return std::move(*client);
  };
  auto info = open(0);
  if (!info) return std::unexpected(info.error());
  auto registration = open(1);
  if (!registration) return std::unexpected(registration.error());
  // Both arguments have the same type, so the compiler would not notice a swap: records come
  // first, registrations second.
  return std::make_unique<redisUserCache>(std::move(*info), std::move(*registration));
}

std::expected<std::unique_ptr<redisUserCache>, lib::Error> OpenUserCache(
    const cfg::Config& config) {
  // This is a successful result holding a null pointer, so callers must test the pointer as well
  // as the error.
  if (!config.Server.EnableUserCache) return nullptr;
  return NewRedisUserCache(config.Server.UserCache);
}

void CheckUserCacheRedis(const cfg::Config& config) {
  const auto& s = config.Server;
  if (!s.EnableUserCache) return;
  if (!s.Redis) return;
  // Only database 0 matters because records there use the bare user id as key. The addresses are
  // compared as text, and a match is only logged; start-up goes on.
  if (s.Redis->Addr == s.UserCache.Addr && s.Redis->Database == 0) {
    shared::xlog::Errorf(
        "redis and usercache share database 0 of %s: operation locks and cached records use the "
        "same keys",
        s.Redis->Addr);
  }
}

}  // namespace kovo::user
