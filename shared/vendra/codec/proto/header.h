// The frame header: the protobuf message `Header` of "header.proto" (package proto) and the
// framework's `Header` interface over it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "shared/vendra/codec/proto/table.h"
#include "shared/vendra/message.h"

namespace shared::vendra::codec::proto {

// The header decoder's three errors.
const Error& ErrInvalidLengthHeader();         // "proto: negative length found during unmarshaling"
const Error& ErrIntOverflowHeader();           // "proto: integer overflow"
const Error& ErrUnexpectedEndOfGroupHeader();  // "proto: unexpected end of group"

class Header final : public OwnCodecMessage<Header>, public vendra::Header {
 public:
  Header() = default;

  std::string Service;   // 1
  std::string Method;    // 2
  std::string Error;     // 3
  MetaDataPtr MetaData;  // 4, shared with clones
  uint64_t Seq = 0;      // 5
  uint32_t Type = 0;     // 6
  uint32_t Status = 0;   // 7

  static const MessageInfo& TypeInfo();

  // vendra::Header
  std::shared_ptr<vendra::Header> Clone() const override;
  const std::string& GetError() const override { return Error; }
  const std::string& GetMeta(const std::string& key) const override;
  const MetaDataPtr& GetMetaData() const override { return MetaData; }
  const std::string& GetMethod() const override { return Method; }
  uint64_t GetSeq() const override { return Seq; }
  const std::string& GetService() const override { return Service; }
  uint32_t GetStatus() const override { return Status; }
  uint32_t GetType() const override { return Type; }
  bool MetaIsExist(const std::string& key) const override;
  void Reset() override;
  void SetError(std::string v) override { Error = std::move(v); }
  void SetMeta(const std::string& key, std::string value) override;
  void SetMetaData(MetaDataPtr m) override { MetaData = std::move(m); }
  void SetMethod(std::string v) override { Method = std::move(v); }
  void SetSeq(uint64_t v) override { Seq = v; }
  void SetService(std::string v) override { Service = std::move(v); }
  void SetStatus(uint32_t v) override { Status = v; }
  void SetType(uint32_t v) override { Type = v; }

  // The retained unknown fields (shared with clones until one of them appends).
  const std::string& XXX_unrecognized() const;
  std::string& mutable_XXX_unrecognized();

 private:
  std::shared_ptr<std::string> unknown_;
};

}  // namespace shared::vendra::codec::proto
