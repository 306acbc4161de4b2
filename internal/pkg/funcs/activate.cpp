/*
 * Activates an account from a map of optional parameters. It looks the user up, checks the
 * parameter types, activates through the user package, refreshes the cached record, tells the
 * platform if the user is online, and runs the phone risk check last. A parameter of the wrong
 * type is returned as an error; other failures are answered as plain text in place of "ok".
 */
#include "internal/pkg/funcs/activate.h"

#include <cstdint>
#include <utility>

#include "internal/pkg/user/cache.h"
#include "internal/pkg/user/lookup.h"
#include "internal/pkg/user/register.h"
#include "internal/pkg/user/saf.h"
#include "shared/xlog/xlog.h"

namespace kovo::funcs {

std::expected<std::string, lib::Error> Activate(const user::Lookup& users,
                                                const user::PhoneRisk& risk,
                                                lib::hprose::Value user, ParamMap params,
                                                lib::hprose::Context& ctx) {
  shared::db::Database* main = users.main();
  auto u = users.Get(ctx, user);
  if (!u) return "user not exist";
  // An absent idcard or phone keeps the value on record, while an absent username or password
  // stays empty.
  std::string username, password, idcard = u->IDCard, phone = u->MobilePhone;
  for (auto [key, out] : {std::pair{"username", &username}, std::pair{"password", &password},
                          std::pair{"idcard", &idcard}, std::pair{"phone", &phone}}) {
    auto it = params.find(key);
    if (it == params.end()) continue;
    if (!it->second.IsText()) return std::unexpected(NotString(key));
    *out = it->second.text();
  }
  int64_t userfrom = 0;
  if (auto it = params.find("userfrom"); it != params.end()) {
    auto i = IntOf(it->second);
    if (!i) return std::unexpected(NotInt("userfrom"));
    userfrom = *i;
  }

  if (auto done = user::Activate(main, &users.lock(), users.ActiveCache(), u->ID, username,
                                 password, idcard, phone, userfrom);
      !done) {
    // Stops before the cache, the platform and the risk check are touched.
    return done.error().text();
  }
  // Online is what the lookup found; storing the record in the cache clears its login data.
  const bool online = u->LoginData && u->LoginData->ID != 0;
  if (user::userCacheAgent* cache = users.ActiveCache()) {
    u->IDCard = idcard;
    u->MobilePhone = phone;
    u->FirstMobilePhone = phone;
    (void)cache->SetInfo(*u);
  }
  // Starts out as success, so a user who is not online skips the platform and still gets "ok".
  std::expected<void, lib::Error> changed;
  if (online) {
    user::APIReqParams change;
    change.Set("id", std::to_string(u->ID));
    change.Set("username", username);
    change.Set("userfrom", std::to_string(userfrom));
    change.Set("psw", password);
    changed = u->UpdateType(&users.platform(), std::move(change));
  }
  // The risk check runs even when the platform refused the change, so that a risky number
  // never escapes it.
  if (auto checked = risk.ProcessRiskPhoneUser(u->ID, username); !checked) {
    // A failed risk check is only logged; it does not change the answer.
    shared::xlog::Errorf("%s", checked.error().text());
  }
  if (!changed) return changed.error().text();
  return "ok";
}

}  // namespace kovo::funcs
