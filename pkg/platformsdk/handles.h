// The handlers of the center's notices and server commands. Each takes the link the message
// arrived on and the message, reports problems only in the log and answers nothing malformed.
#pragma once

#include "shared/gprotocol/socket.h"

namespace kovo::platformsdk {

using shared::gprotocol::Message;
using shared::gprotocol::SocketPtr;

void serverHandshakeNotify(const SocketPtr& socket, const Message& msg);  // 0x7009
void serverSetting(const SocketPtr& socket, const Message& msg);          // 0x700A
void serverJoinPlatform(const SocketPtr& socket, const Message& msg);     // 0x7006
void serverLeavePlatform(const SocketPtr& socket, const Message& msg);    // 0x7007
void serverCommond(const SocketPtr& socket, const Message& msg);          // 0x5002
void serverManaged(const SocketPtr& socket, const Message& msg);          // 0x700B
void serverUnmanaged(const SocketPtr& socket, const Message& msg);        // 0x700C
void registerServerReply(const SocketPtr& socket, const Message& msg);    // 0x7001

}  // namespace kovo::platformsdk
