// The method table: every method callers can reach, in binding order. Binding a name makes it
// known to the call gate, which creates its call and time counters and tells bound names from
// others.
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "internal/app/server/backends.h"
#include "internal/app/server/server.h"
#include "internal/app/server/vendra.h"
#include "internal/pkg/crypto/crypto.h"
#include "internal/pkg/funcs/activate.h"
#include "internal/pkg/funcs/auth.h"
#include "internal/pkg/funcs/base.h"
#include "internal/pkg/funcs/control.h"
#include "internal/pkg/funcs/dataops.h"
#include "internal/pkg/funcs/kafka_method.h"
#include "internal/pkg/funcs/maintain.h"
#include "internal/pkg/funcs/ping.h"
#include "internal/pkg/funcs/promotion.h"
#include "internal/pkg/funcs/realauth.h"
#include "internal/pkg/funcs/register.h"
#include "internal/pkg/funcs/service.h"
#include "internal/pkg/funcs/sms.h"
#include "internal/pkg/funcs/system.h"
#include "internal/pkg/funcs/userinfo.h"
#include "internal/pkg/funcs/userinfo_set.h"
#include "internal/pkg/procs/procs.h"
#include "internal/pkg/user/accounts.h"
#include "internal/pkg/user/lookup.h"
#include "internal/pkg/user/moves.h"
#include "internal/pkg/user/register.h"
#include "internal/pkg/user/saf.h"

namespace kovo::server {
namespace {

// The parameter list `T` (a std::tuple) without its first N types.
template <size_t N, class T>
struct DropFront {
  using type = T;
};
template <size_t N, class P0, class... P>
requires(N > 0) struct DropFront<N, std::tuple<P0, P...>> : DropFront<N - 1, std::tuple<P...>> {
};

// The result and the parameters of a function, the object first for a member function.
template <class F>
struct Signature;
template <class R, class... P>
struct Signature<R (*)(P...)> {
  using Result = R;
  using Params = std::tuple<P...>;
};
template <class R, class C, class... P>
struct Signature<R (C::*)(P...) const> {
  using Result = R;
  using Params = std::tuple<const C&, P...>;
};
template <class R, class C, class... P>
struct Signature<R (C::*)(P...)> {
  using Result = R;
  using Params = std::tuple<C&, P...>;
};

template <class T>
struct IsOwner : std::false_type {};
template <class T, class D>
struct IsOwner<std::unique_ptr<T, D>> : std::true_type {};
template <class T>
struct IsOwner<std::shared_ptr<T>> : std::true_type {};

// What one back-end argument gives the function at each call: a member of the back ends (the
// object a member that owns one points to), the value a function of the back ends answers, or
// the object a fixed shared_ptr points to.
template <class E>
decltype(auto) End(const Backends& b, const E& e) {
  if constexpr (std::is_member_object_pointer_v<E>) {
    const auto& member = b.*e;
    if constexpr (IsOwner<std::remove_cvref_t<decltype(member)>>::value) {
      return *member;
    } else {
      return member;
    }
  } else if constexpr (IsOwner<E>::value) {
    return *e;
  } else {
    return e(b);
  }
}

// Binding one name on the server also binds it on the gate. A function's leading parameters may
// take back ends (End above), read at each call, so that a member set after binding is seen; the
// parameters after them are the method's.
class MethodTable {
 public:
  MethodTable(lib::hprose::Server& server, funcs::Gate& gate, const Backends& backends)
      : server_(server), gate_(gate), backends_(backends) {}

  template <class F, class... Ends>
  void bind(const std::string& name, F fn, Ends... ends) {
    using Sig = Signature<F>;
    using Tail = typename DropFront<sizeof...(Ends), typename Sig::Params>::type;
    Bind<typename Sig::Result>(name, fn, std::make_tuple(std::move(ends)...),
                               static_cast<Tail*>(nullptr));
  }

 private:
  template <class R, class F, class EndsTuple, class... Tail>
  void Bind(const std::string& name, F fn, EndsTuple ends, std::tuple<Tail...>*) {
    gate_.Bind(name);
    const Backends& b = backends_;
    server_.Bind(name, [fn, ends = std::move(ends), &b](Tail... tail) -> R {
      return std::apply(
          [&](const auto&... e) -> R {
            return std::invoke(fn, End(b, e)..., std::forward<Tail>(tail)...);
          },
          ends);
    });
  }

  lib::hprose::Server& server_;
  funcs::Gate& gate_;
  const Backends& backends_;
};

// The back ends that are pointers, or null, at the call.
shared::db::Database* MainDB(const Backends& b) { return b.main_db(); }
shared::db::Database* WebDB(const Backends& b) {
  return b.databases ? b.databases->web.get() : nullptr;
}
// The platform link's request engine; null without a link (back ends a test left without one).
platformsdk::handler::Engine* EngineOf(const Backends& b) {
  return b.platform ? b.platform->Engine().get() : nullptr;
}
shared::alisls::Project* Logs(const Backends& b) { return b.log_project.get(); }
const user::WechatLoginCache* Wechat(const Backends& b) { return b.wechat.get(); }
shared::vendra::Client* VendraClient(const Backends& b) { return b.vendra_client.get(); }
// A benchmark of the registrations may leave the lock and the lookups empty.
const user::OperationLock* NameLocks(const Backends& b) { return b.lock.get(); }
user::userCacheAgent* ActiveCache(const Backends& b) {
  return b.users ? b.users->ActiveCache() : nullptr;
}
const cfg::Databases& Databases(const Backends& b) {
  static const cfg::Databases kNone;
  return b.databases ? *b.databases : kNone;
}
const user::Lookup* Users(const Backends& b) { return b.users.get(); }
procs::Stores ProcStores(const Backends& b) {
  return {b.accounts.get(), b.kafka.get(), b.phone_risk.get()};
}

// The registrations' back ends, taken once when binding; null when the back ends lack what a
// registration needs (a benchmark that makes none).
std::shared_ptr<const funcs::RegisterEnds> RegisterEndsOf(Backends& b) {
  if (!b.products || !b.kafka || !b.phone_risk) return nullptr;
  return std::make_shared<const funcs::RegisterEnds>(funcs::RegisterEnds{
      *b.products, b.registrations, *b.kafka, *b.phone_risk, b.log_project.get(), b.main_db()});
}

}  // namespace

void bindAPI(lib::hprose::Server& server, funcs::Gate& gate, Backends& backends) {
  using B = Backends;
  MethodTable t(server, gate, backends);
  const auto registrations = RegisterEndsOf(backends);
  t.bind("Test", funcs::Test);
  t.bind("UserInfo", funcs::UserInfo, &B::users);
  t.bind("UserInfoNoLoginData", funcs::UserInfoNoLoginData, &B::users);
  t.bind("UserInfoWithoutCache", funcs::UserInfoWithoutCache, &B::users);
  t.bind("UserToken", funcs::UserToken, &B::users);
  t.bind("SetUserInfo", funcs::SetUserInfo, &B::users, &B::kafka);
  t.bind("SetUserApp", funcs::SetUserApp, &B::users);
  t.bind("SetDevicecode", funcs::SetDevicecode, &B::users);
  t.bind("SetUserTireTime", funcs::SetUserTireTime, &B::users);
  t.bind("RealAuth", funcs::RealAuth, MainDB);
  t.bind("IsRegistered", user::IsRegisteredMethod, &B::users);
  t.bind("Activate", funcs::Activate, &B::users, &B::phone_risk);
  t.bind("Register", funcs::Register, registrations, NameLocks, ActiveCache);
  t.bind("RegisterGuest", funcs::RegisterGuest, registrations, NameLocks, ActiveCache);
  t.bind("Password", user::PasswordMethod, &B::users, &B::accounts);
  t.bind("PasswordByOld", user::PasswordByOldMethod, &B::users, &B::accounts);
  t.bind("GetAccounts", &user::Accounts::GetAccounts, &B::accounts);
  t.bind("AddAccount", &user::Accounts::AddAccount, &B::accounts);
  t.bind("UnlinkWechatUnique", &user::Accounts::UnlinkWechatUnique, &B::accounts);
  t.bind("DelAccount", &user::Accounts::DelAccount, &B::accounts);
  t.bind("BanAllAccounts", user::BanAllAccountsMethod, &B::accounts);
  t.bind("BanAccount", &user::Accounts::BanAccount, &B::accounts);
  t.bind("UnbanAllAccounts", user::UnbanAllAccountsMethod, &B::accounts);
  t.bind("UnbanAccount", &user::Accounts::UnbanAccount, &B::accounts);
  t.bind("Username", user::UsernameMethod, &B::users, &B::accounts);
  t.bind("AddUserRelation", user::AddUserRelationMethod, MainDB);
  t.bind("GuestLogin", funcs::GuestLogin, MainDB);
  t.bind("EditUserID", &user::UserMoves::EditUserID, &B::moves);
  t.bind("EditUserType", &user::UserMoves::EditUserType, &B::moves);
  t.bind("LinkWechatUnique", &user::Accounts::LinkWechatUnique, &B::accounts);
  t.bind("GetUserIDByUsername", &user::Accounts::GetUserIDByUsername, &B::accounts);
  t.bind("CloseUserID", &user::UserMoves::CloseUserID, &B::moves);
  t.bind("GetProp", funcs::GetProp, &B::data);
  t.bind("OpDataX", funcs::OpDataX, &B::data);
  t.bind("GetEffortEx", funcs::GetEffortEx, &B::data);
  t.bind("Kick", funcs::KickMethod, EngineOf);
  t.bind("Dissolve", funcs::Dissolve, &B::users);
  t.bind("LockUser", funcs::LockUserMethod, EngineOf);
  t.bind("UnlockUser", funcs::UnlockUser, EngineOf);
  t.bind("CmdMsg", funcs::CmdMsg, &B::users);
  t.bind("SysMsg", funcs::SysMsg, EngineOf);
  t.bind("LuaCMD", funcs::LuaCMD, EngineOf);
  t.bind("MLuaCMD", &funcs::CommandBatches::MLuaCMD, &B::batches, EngineOf);
  t.bind("RoomShell", funcs::RoomShellMethod, EngineOf);
  t.bind("SAFPhone", user::SAFPhoneMethod, &B::phone_risk);
  t.bind("RemoveSAFPhone", &user::PhoneRisk::RemoveSAFPhone, &B::phone_risk);
  t.bind("RiskLevelPhone", user::RiskLevelPhoneMethod, &B::phone_risk);
  t.bind("ProcessRiskPhoneUser", &user::PhoneRisk::ProcessRiskPhoneUser, &B::phone_risk);
  t.bind("QueryDangerPhone", user::QueryDangerPhoneMethod, &B::phone_risk);
  t.bind("ProcessDangerPhone", &user::PhoneRisk::ProcessDangerPhone, &B::phone_risk);
  t.bind("Procedure", procs::ProcedureMethod, Databases, Users, ProcStores);
  t.bind("InsertPromotionData", funcs::InsertPromotionData, &B::products, &B::kafka);
  t.bind("UpdatePromotionData", funcs::UpdatePromotionDataRPC, &B::kafka);
  t.bind("SmsCaptcha", funcs::SmsCaptcha);
  t.bind("HasBadWord", funcs::HasBadWord);
  t.bind("RemoveBadWord", funcs::RemoveBadWord);
  t.bind("WriteKafka", funcs::WriteKafkaMethod, &B::kafka);
  t.bind("InsertSLS", funcs::InsertSLS, Logs);
  t.bind("IPInfoJSON", funcs::IPInfoJSON);
  t.bind("IPDisable", IPDisable, VendraClient);
  t.bind("AesEncrypt", crypto::AesEncryptMethod);
  t.bind("AesDecrypt", crypto::AesDecryptMethod);
  t.bind("AesEncryptStr", crypto::AesEncryptStrMethod);
  t.bind("AesDecryptStr", crypto::AesDecryptStrMethod);
  t.bind("Maintain", funcs::Maintain);
  t.bind("GetPkgGameNames", funcs::GetPkgGameNamesIn, WebDB);
  t.bind("SystemUserCount", funcs::SystemUserCount, EngineOf);
  t.bind("SaveHallUserToWechatBlackList", funcs::SaveHallUserToWechatBlackListIn, Logs, Wechat);
  t.bind("PingIP", funcs::PingIPMethod);
}

}  // namespace kovo::server
