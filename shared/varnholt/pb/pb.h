// The DDoS-defence pair ("pb.proto", package pb): request and reply of the IPDisable method of
// the service varnholt. Each message has its own size, encoder and decoder (see
// shared/vendra/codec/proto/table.h for the wire rules).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "shared/vendra/codec/proto/table.h"

namespace shared::varnholt::pb {

// The decoders' three errors, made once.
const shared::vendra::Error&
ErrInvalidLengthPb();  // "proto: negative length found during unmarshaling"
const shared::vendra::Error& ErrIntOverflowPb();           // "proto: integer overflow"
const shared::vendra::Error& ErrUnexpectedEndOfGroupPb();  // "proto: unexpected end of group"

class IPDisable;
class ReplyIPDisable;

class IPDisable final : public shared::vendra::codec::proto::OwnCodecMessage<IPDisable> {
 public:
  std::string IP;   // 1
  std::string Ext;  // 2
  std::string XXX_unrecognized;

  static const shared::vendra::codec::proto::MessageInfo& TypeInfo();

  const std::string& GetIP() const { return IP; }
  const std::string& GetExt() const { return Ext; }
};

class ReplyIPDisable final : public shared::vendra::codec::proto::OwnCodecMessage<ReplyIPDisable> {
 public:
  int32_t Status = 0;  // 1
  std::string Msg;     // 2
  std::string XXX_unrecognized;

  static const shared::vendra::codec::proto::MessageInfo& TypeInfo();

  int32_t GetStatus() const { return Status; }
  const std::string& GetMsg() const { return Msg; }
};

}  // namespace shared::varnholt::pb
