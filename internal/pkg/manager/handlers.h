// The handlers of the management routes. Each appends its answer to the response body; none
// sets a status.
#pragma once

#include <string>

#include "internal/pkg/cfg/cfg.h"
#include "internal/pkg/manager/manager.h"

namespace kovo::manager {

void handlerVersion(const httplib::Request& req, httplib::Response& res);
void handlerShowConfig(const httplib::Request& req, httplib::Response& res);
// The pool figures are those of the open ones of `dbs`.
void handlerInfo(const Ends& ends, const cfg::Databases& dbs, const httplib::Request& req,
                 httplib::Response& res);
void handlerInfoJSON(const Ends& ends, const cfg::Databases& dbs, const httplib::Request& req,
                     httplib::Response& res);
// The IP database and the dictionary are those of `downloads`; a refresh keeps it until it ends.
void handlerIPdbMD5(const cfg::Downloads& downloads, const httplib::Request& req,
                    httplib::Response& res);
// The refresh runs as a task of `tasks`; one that cannot start answers "failed to update ipdb:
// cannot start a task" instead of "cmd sent", the data sets left as they were.
void handlerUpdateIPdb(shared::utils::TaskStarter& tasks, std::shared_ptr<cfg::Downloads> downloads,
                       const httplib::Request& req, httplib::Response& res);
void handlerSaveAllCalllogToggle(const httplib::Request& req, httplib::Response& res);
void handlerDebugToggle(const httplib::Request& req, httplib::Response& res);
void handlerPprofCmdline(const httplib::Request& req, httplib::Response& res);
void handlerPprofProfile(const httplib::Request& req, httplib::Response& res);
void handlerPprofUnsupported(const httplib::Request& req, httplib::Response& res);
void handlerPprofIndex(const httplib::Request& req, httplib::Response& res);

// A server named instead of numbered is looked up in `main` (null: none open).
void handlerSystemCMD(const Ends& ends, shared::db::Database* main, const httplib::Request& req,
                      httplib::Response& res);
void handlerSystemLookRoom(const Ends& ends, const httplib::Request& req, httplib::Response& res);
// The account migration on `main`, its names locked on the operation lock of `users` (none
// without it), run as a task of `tasks` with its row workers started by `start_rows`. A migration
// that cannot start answers "cannot start a task" and touches no row.
void handlerAccountsDecrypt(shared::utils::TaskStarter& tasks, shared::utils::StartFunc start_rows,
                            std::shared_ptr<shared::db::Database> main, const user::Lookup* users,
                            const httplib::Request& req, httplib::Response& res);
// The user dumps and data values, through `users` (the stored values from its main database);
// without it only the refusals are answered.
void handlerUser(const user::Lookup* users, const httplib::Request& req, httplib::Response& res);
void handlerProp(const user::Lookup* users, const httplib::Request& req, httplib::Response& res);
void handlerBadwords(const cfg::Downloads& downloads, const httplib::Request& req,
                     httplib::Response& res);
void handlerSaveHallUserToWechatBlackList(const Ends& ends, const httplib::Request& req,
                                          httplib::Response& res);
void handlerGateways(const Ends& ends, const httplib::Request& req, httplib::Response& res);
void handlerRemoveGateway(const Ends& ends, const httplib::Request& req, httplib::Response& res);
void handlerConnGateway(const Ends& ends, const httplib::Request& req, httplib::Response& res);

// The running tasks as "/info" counts them: the process's threads.
int64_t RunningTasks();
// The server type's name in the gateway report; empty for an unknown type.
std::string ServerTypeName(uint32_t type);

}  // namespace kovo::manager
