// The framework's example pair ("test.proto", package pb). These messages have no encoder or
// decoder of their own: the codec encodes and decodes them the standard way, through the
// runtime's generic path (a declared field with another wire type is kept as an unknown field).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "shared/vendra/codec/proto/table.h"

namespace shared::vendra::protobuf::pb {

class Arg;
class Reply;

class Arg final : public shared::vendra::codec::proto::TableMessage<Arg> {
 public:
  std::string StrA;  // 1
  std::string StrB;  // 2
  std::string XXX_unrecognized;

  static const shared::vendra::codec::proto::MessageInfo& TypeInfo();

  const std::string& GetStrA() const { return StrA; }
  const std::string& GetStrB() const { return StrB; }
};

class Reply final : public shared::vendra::codec::proto::TableMessage<Reply> {
 public:
  std::string Ret;  // 1
  std::string XXX_unrecognized;

  static const shared::vendra::codec::proto::MessageInfo& TypeInfo();

  const std::string& GetRet() const { return Ret; }
};

}  // namespace shared::vendra::protobuf::pb
