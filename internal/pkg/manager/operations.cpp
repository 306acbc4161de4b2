// The operator routes that act on the platform and on the user store.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <map>
#include <vector>

#include "internal/pkg/cfg/cfg.h"
#include "internal/pkg/funcs/maintain.h"
#include "internal/pkg/funcs/service.h"
#include "internal/pkg/funcs/system.h"
#include "internal/pkg/manager/handlers.h"
#include "internal/pkg/manager/query.h"
#include "internal/pkg/manager/tabwriter.h"
#include "internal/pkg/user/dataop.h"
#include "internal/pkg/user/lock.h"
#include "internal/pkg/user/lookup.h"
#include "internal/pkg/user/migrate.h"
#include "internal/pkg/user/user.h"
#include "internal/pkg/user/wechat.h"
#include "lib/gofmt/gofmt.h"
#include "lib/gojson/gojson.h"
#include "lib/hprose/value.h"
#include "pkg/platformsdk/platformsdk.h"
#include "shared/alisls/alisls.h"
#include "shared/db/sql_builder.h"
#include "shared/utils/go.h"
#include "shared/utils/utils.h"
#include "shared/xlog/xlog.h"

namespace kovo::manager {
namespace {

using lib::gofmt::Sprintf;

// The link's remote address as host and port.
std::string PeerAddress(const platformsdk::gateway::SocketPtr& socket) {
  // sockaddr_storage is large enough for either family; ss_family tells afterwards which of the
  // two layouts getpeername filled in.
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  // A null link, or a socket that has no peer any more, gives an empty address instead of an
  // error, so the gateway table still gets its row.
  if (!socket || getpeername(socket->GetConn(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return "";
  }
  char host[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof(host));
    return Sprintf("%s:%d", host, ntohs(a->sin_port));
  }
  if (addr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof(host));
    // The brackets keep the port apart from the colons of the address, as in "[::1]:8080".
    return Sprintf("[%s]:%d", host, ntohs(a->sin6_port));
  }
  return "";
}

}  // namespace

std::string ServerTypeName(uint32_t type) {
  static constexpr std::array<const char*, 13> kNames = {
      "Database", "Center", "User",  "Login",   "Hall", "Game", "Prp",
      "Social",   "Web",    "Video", "Gateway", "Log",  "Count"};
  // Types count from 1 and the array from 0: 1 is "Database", 5 is "Hall", 11 is "Gateway" and 13
  // is "Count". 0 and anything from 14 up give an empty string, so the order of the names must not
  // change.
  return type >= 1 && type <= kNames.size() ? kNames[type - 1] : "";
}

void handlerSystemCMD(const Ends& ends, shared::db::Database* db, const httplib::Request& req,
                      httplib::Response& res) {
  int64_t id = QueryNumber(req, "id");
  const int64_t server_type = QueryNumber(req, "servertype", 0);
  const std::string name = QueryText(req, "name");
  const std::string cmd = QueryText(req, "cmd");
  // A positive id wins and the name is then ignored; the table is asked only when the id is
  // unusable and a name was given. With neither, the command goes on with the id as it was read.
  if (id <= 0 && !name.empty()) {
    std::string table = cfg::Data()->Server.ServerTableName;
    if (table.empty()) table = "tservertable";
    // A null database is turned into the same error type that a failed query gives, so one branch
    // below reports both. The name is bound to the placeholder and does not become part of the SQL
    // text.
    auto row = db ? shared::db::Select("ID")
                        ->DB(db)
                        ->From(table)
                        ->Where("ServerName = ?")
                        ->QueryRow({name})
                        .Scan()
                  : std::expected<std::vector<std::string>, lib::Error>(
                        std::unexpected(lib::Error("sql: database is closed")));
    if (!row) {
      res.body += Sprintf("sql error: %s", row.error().text());
    } else if (!row->empty()) {
      // The fallback 0 makes an ID column that is not a number end in the refusal below, just like
      // a name without a row.
      id = shared::utils::Atoi64((*row)[0], 0);
    }
    // Still not positive after a query error, no row or an unusable ID. After a query error the
    // answer holds both texts, the SQL error first.
    if (id <= 0) {
      res.body += "servername not exist";
      return;
    }
  }
  // Written before the command runs, so the log names the caller and the command whatever the
  // engine then does.
  shared::xlog::Warnf("[system/cmd] %s: id %d servertype %d cmd %q", req.remote_addr, id,
                      server_type, cmd);
  auto [status, text] = funcs::LuaCMD(
      ends.engine,
      {{"id", std::to_string(id)}, {"servertype", std::to_string(server_type)}, {"cmd", cmd}});
  (void)status;
  res.body += text;
}

void handlerSystemLookRoom(const Ends& ends, const httplib::Request& req, httplib::Response& res) {
  const int64_t room = QueryNumber(req, "room");
  const int64_t server = QueryNumber(req, "serverid");
  const int64_t join = QueryNumber(req, "join");
  const int64_t startgame = QueryNumber(req, "startgame");
  const std::array<int64_t, 1> servers = {server};
  auto [status, text] = funcs::ControlMatchRoomStatus(ends.engine, room, join, startgame, servers);
  // Status 0 passes the engine's text through unchanged; any other status is wrapped in a JSON
  // object.
  if (status == 0) {
    res.body += text;
    return;
  }
  std::string msg;
  // AppendQuoted supplies the quotes and the escaping, which is why the format has a bare %s.
  // Status 3 with the text no "room" gives {"result":3,"msg":"no \"room\""}.
  lib::gojson::AppendQuoted(msg, text);
  res.body += Sprintf("{\"result\":%d,\"msg\":%s}", status, msg);
}

void handlerAccountsDecrypt(shared::utils::TaskStarter& tasks, shared::utils::StartFunc start_rows,
                            std::shared_ptr<shared::db::Database> main, const user::Lookup* users,
                            const httplib::Request&, httplib::Response& res) {
  // Points into `users`, so the lookup must outlive the migration task and not just this request.
  const user::OperationLock* names = users ? &users->lock() : nullptr;
  // The task owns its share of the database and can go on after the answer is sent. An empty body
  // therefore means only that the task was started; how the migration ends is not reported here.
  if (!tasks.Start([main = std::move(main), names, start_rows = std::move(start_rows)] {
        user::AccountsDecrypt(main, names, start_rows);
      })) {
    res.body += "cannot start a task";
  }
}

void handlerUser(const user::Lookup* users, const httplib::Request& req, httplib::Response& res) {
  if (!users) return;
  const int64_t id = QueryNumber(req, "id");
  const std::string token = QueryText(req, "token");
  const lib::hprose::Context no_context;
  // Appends one titled section. An empty `u` still goes through ToJSON, so a lookup that finds
  // nobody shows up in the answer; the LoginData block appears only when the user carries it.
  auto part = [&res](const char* title, const std::optional<user::User>& u) {
    res.body += title;
    res.body += user::ToJSON(u);
    if (u && u->LoginData) {
      res.body += "\n\nLoginData:\n";
      res.body += shared::utils::JsonEncode(user::GoJSON(*u->LoginData));
    }
    res.body += "\n\n\n";
  };
  // The two lookups are independent: a request with both id and token gets both sections, which
  // lets them be compared. The check also keeps a negative id away from the unsigned cast.
  if (id > 0) {
    part("===== Via UserID =====\n", users->ByID(no_context, static_cast<uint64_t>(id), false));
  }
  if (!token.empty()) {
    part("===== Via Token =====\n", users->ByToken(no_context, token, false));
  }
}

void handlerProp(const user::Lookup* users, const httplib::Request& req, httplib::Response& res) {
  const int64_t id = QueryNumber(req, "id");
  const std::string ids = QueryText(req, "dataid");
  // Checked before `users`, so a bad id gets its message even when there is no user store.
  if (id < 1) {
    res.body += "userid error";
    return;
  }
  if (!users) return;
  auto u = users->Get(lib::hprose::Context(), lib::hprose::Value::Int(id));
  // An unknown user and one whose lock exists both get an empty body; nothing is read for a user
  // under lock.
  if (!u || users->lock().LockExists(u->ID)) return;
  user::DataController controller(*u, "", std::chrono::system_clock::now());
  // The controller's ends have to be set before GetDataValues is called on it.
  controller.Ends.platform = &users->platform();
  controller.Ends.main = users->main();
  controller.RetryCount = 1;
  controller.Options = 0;
  auto values = controller.GetDataValues(lib::hprose::Value::String(ids));
  if (values.err) {
    shared::xlog::Errorf("%s", values.err->text());
    return;
  }
  lib::gojson::Value out = lib::gojson::Value::Map();
  for (const auto& [data_id, value] : values.values) {
    // JSON object keys are strings, so the ids are converted: data id 12 with value 5 comes out as
    // {"12":5}.
    out.Add(std::to_string(data_id), lib::gojson::Value::Int(value));
  }
  res.body += shared::utils::JsonEncode(out);
}

void handlerBadwords(const cfg::Downloads& downloads, const httplib::Request& req,
                     httplib::Response& res) {
  const std::string str = QueryText(req, "str");
  const std::string remove = QueryText(req, "remove");
  if (str.empty()) {
    res.body += "str不能为空";
    return;
  }
  // The local keeps the filter alive while the helpers work on its raw pointer.
  const auto filter = downloads.Filter();
  // Only the exact value "1" selects removal; "true" or a missing parameter just checks the text.
  const std::string result = remove == "1" ? funcs::RemoveBadWordIn(filter.get(), str)
                                           : funcs::HasBadWordIn(filter.get(), str);
  res.body += "Result: ";
  res.body.append(result.data(), result.size());
}

void handlerSaveHallUserToWechatBlackList(const Ends& ends, const httplib::Request& req,
                                          httplib::Response& res) {
  const int64_t hall = QueryNumber(req, "hallid");
  const int64_t expire = QueryNumber(req, "expire");
  auto added = funcs::SaveHallUserToWechatBlackListIn(
      ends.log_project, ends.wechat, hall, QueryText(req, "start"), QueryText(req, "end"), expire);
  if (!added) {
    res.body += added.error().text();
    return;
  }
  res.body += Sprintf("added %d user to blacklist", *added);
}

void handlerGateways(const Ends& ends, const httplib::Request& req, httplib::Response& res) {
  int64_t type = QueryNumber(req, "type");
  // -1 selects type 5, the hall servers; type 0 lists servers of every type.
  if (type == -1) type = 5;
  platformsdk::Platform* platform = ends.platform;

  TabWriter gates(15, 1);
  gates.Write("No.\tGatewayID\tIsConnected\tAddress\n");
  if (platform != nullptr) {
    int n = 0;
    platform->Manager().Range([&](uint32_t id, const platformsdk::gateway::SocketPtr& link) {
      // A link that exists but has no gateway id yet counts as not connected, the same as a null
      // link.
      const bool connected = link && platformsdk::define::LinkGatewayID(*link) != 0;
      gates.Write(Sprintf("%d\t%d\t%v\t%s\n", ++n, id, connected, PeerAddress(link)));
    });
  }
  res.body += gates.Flush();

  struct Row {
    uint32_t type, gateway;
  };
  // Keyed by server id, so the rows come out in ascending order however Range visits them, and the
  // numbering follows that order.
  std::map<uint32_t, Row> servers;
  if (platform != nullptr) {
    platform->GategayServerMap().Range([&](uint32_t id, uint32_t server_type, uint32_t gateway) {
      // The comparison is made in 64 bits: narrowed to 32, a type of -2 would turn into 4294967294
      // and could match a real value.
      if (type == 0 || static_cast<int64_t>(server_type) == type)
        servers[id] = {server_type, gateway};
    });
  }
  TabWriter table(15, 1);
  table.Write("\nNo.\tServerID\tGatewayID\tServerType\n");
  int n = 0;
  for (const auto& [id, row] : servers) {
    // The first row for server 42 on gateway 7 with type 5 reads 1, 42, 7 and [5]Hall, split by
    // tabs. A type without a name shows its number alone.
    table.Write(
        Sprintf("%d\t%s\n", ++n,
                Sprintf("%d\t%d\t[%d]%s", id, row.gateway, row.type, ServerTypeName(row.type))));
  }
  table.Write(Sprintf("\nCurrentServerID: %d\n", platform ? platform->CurrentServerID() : 0));
  res.body += table.Flush();
}

void handlerRemoveGateway(const Ends& ends, const httplib::Request& req, httplib::Response& res) {
  // The default 0 sends a missing id into the same refusal as an explicit 0.
  const int64_t id = QueryNumber(req, "id", 0);
  if (id == 0) {
    res.body += "id 不能为空";
    return;
  }
  platformsdk::Platform* platform = ends.platform;
  if (platform != nullptr && !platform->Manager().Remove(static_cast<uint32_t>(id))) {
    res.body += "网关移除失败";
    return;
  }
  res.body += "done";
}

void handlerConnGateway(const Ends& ends, const httplib::Request& req, httplib::Response& res) {
  const int64_t id = QueryNumber(req, "id", 0);
  const auto port = static_cast<uint16_t>(QueryNumber(req, "port", 0));
  const uint32_t ip = shared::utils::Ip2long(QueryText(req, "ip"));
  if (id == 0 || ip == 0 || port == 0) {
    res.body += "参数错误";
    return;
  }
  platformsdk::Platform* platform = ends.platform;
  if (platform == nullptr) {
    res.body += "platform not connected";
    return;
  }
  platformsdk::define::CommonServer server;
  server.ServerID = static_cast<uint32_t>(id);
  // 11 is "Gateway" in ServerTypeName.
  server.ServerType = 11;
  server.ServerIP = ip;
  server.ServerPort = port;
  // A failure is answered with the manager's own error text; "done" is written only when New
  // succeeded.
  if (auto made = platform->Manager().New(server); !made) {
    res.body += made.error().text();
    return;
  }
  res.body += "done";
}

}  // namespace kovo::manager
