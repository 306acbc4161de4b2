// The handlers of the management routes. Each appends its answer to the response body; none
// sets a status.
#pragma once

#include <string>

#include "internal/pkg/manager/manager.h"

namespace kovo::manager {

void handlerVersion(const httplib::Request& req, httplib::Response& res);
void handlerShowConfig(const httplib::Request& req, httplib::Response& res);
void handlerInfo(const httplib::Request& req, httplib::Response& res);
void handlerInfoJSON(const httplib::Request& req, httplib::Response& res);
void handlerIPdbMD5(const httplib::Request& req, httplib::Response& res);
void handlerUpdateIPdb(const httplib::Request& req, httplib::Response& res);
void handlerSaveAllCalllogToggle(const httplib::Request& req, httplib::Response& res);
void handlerDebugToggle(const httplib::Request& req, httplib::Response& res);
void handlerPprofCmdline(const httplib::Request& req, httplib::Response& res);
void handlerPprofProfile(const httplib::Request& req, httplib::Response& res);
void handlerPprofUnsupported(const httplib::Request& req, httplib::Response& res);
void handlerPprofIndex(const httplib::Request& req, httplib::Response& res);

void handlerSystemCMD(const httplib::Request& req, httplib::Response& res);
void handlerSystemLookRoom(const httplib::Request& req, httplib::Response& res);
// The account migration, its names locked on the operation lock of `users` (none without it).
void handlerAccountsDecrypt(const user::Lookup* users, const httplib::Request& req,
                            httplib::Response& res);
// The user dumps and data values, through `users`; without it only the refusals are answered.
void handlerUser(const user::Lookup* users, const httplib::Request& req, httplib::Response& res);
void handlerProp(const user::Lookup* users, const httplib::Request& req, httplib::Response& res);
void handlerBadwords(const httplib::Request& req, httplib::Response& res);
void handlerSaveHallUserToWechatBlackList(const user::WechatLoginCache* wechat,
                                          const httplib::Request& req, httplib::Response& res);
void handlerGateways(const httplib::Request& req, httplib::Response& res);
void handlerRemoveGateway(const httplib::Request& req, httplib::Response& res);
void handlerConnGateway(const httplib::Request& req, httplib::Response& res);

// The running tasks as "/info" counts them: the process's threads.
int64_t RunningTasks();
// The server type's name in the gateway report; empty for an unknown type.
std::string ServerTypeName(uint32_t type);

}  // namespace kovo::manager
