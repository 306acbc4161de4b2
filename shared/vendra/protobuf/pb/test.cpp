/*
 * Describes the two messages as constant tables that the generic codec walks, in place of encoding
 * code for each type. A field table lists number, kind and member; a message table joins it to the
 * error set and the file; the file table lists the messages and is registered before main.
 * TypeInfo gives the codec the way from an object to its table.
 */
#include "shared/vendra/protobuf/pb/test.h"

namespace shared::vendra::protobuf::pb {

using shared::vendra::codec::proto::DecodeErrors;
using shared::vendra::codec::proto::FieldInfo;
using shared::vendra::codec::proto::FieldKind;
using shared::vendra::codec::proto::FileInfo;
using shared::vendra::codec::proto::MessageInfo;

namespace {

// Failures of the generic decoding carry the runtime's texts.
const shared::vendra::Error& ErrInvalidLength() {
  static const shared::vendra::Error e("proto: negative length found during unmarshaling");
  return e;
}
const shared::vendra::Error& ErrIntOverflow() {
  static const shared::vendra::Error e("proto: integer overflow");
  return e;
}
const shared::vendra::Error& ErrUnexpectedEndOfGroup() {
  static const shared::vendra::Error e("proto: unexpected end of group");
  return e;
}
// Holds functions, not Error objects, so the table can be constexpr while each error is built on
// first use.
constexpr DecodeErrors kErrors{ErrInvalidLength, ErrIntOverflow, ErrUnexpectedEndOfGroup};

// Declared ahead because the tables form a ring: each message points to the file, and the file
// points back to the messages.
extern const FileInfo kFile;

constexpr FieldInfo kArgFields[] = {
    {1, FieldKind::kString, "StrA", "StrA", KOVO_PROTO_MEMBER(Arg, StrA)},
    {2, FieldKind::kString, "StrB", "StrB", KOVO_PROTO_MEMBER(Arg, StrB)},
};

constexpr MessageInfo kArgInfo{
    "Arg", "pb.Arg", kArgFields, &kErrors, false, KOVO_PROTO_UNKNOWN(Arg), &kFile, 0};

constexpr FieldInfo kReplyFields[] = {
    {1, FieldKind::kString, "Ret", "Ret", KOVO_PROTO_MEMBER(Reply, Ret)},
};

constexpr MessageInfo kReplyInfo{
    "Reply", "pb.Reply", kReplyFields, &kErrors, false, KOVO_PROTO_UNKNOWN(Reply), &kFile, 1};

// The order must match the last number of each message table: Arg is 0, Reply is 1.
constexpr const MessageInfo* kMessages[] = {&kArgInfo, &kReplyInfo};
constexpr FileInfo kFile{"test.proto", "pb", kMessages};

// Registered with the protobuf runtime at program start.
const bool kRegistered = shared::vendra::codec::proto::RegisterFile(kFile);

}  // namespace

const MessageInfo& Arg::TypeInfo() { return kArgInfo; }
const MessageInfo& Reply::TypeInfo() { return kReplyInfo; }

}  // namespace shared::vendra::protobuf::pb
