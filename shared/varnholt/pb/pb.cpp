/*
 * Describes the two messages of pb.proto as constant tables and hands them to the protobuf runtime
 * during static initialisation. Each message table joins wire fields to class members, names the
 * errors for decoding, and points to the file table, which in turn lists the messages. TypeInfo()
 * leads from a message class to its table.
 */
#include "shared/varnholt/pb/pb.h"

namespace shared::varnholt::pb {

using shared::vendra::codec::proto::DecodeErrors;
using shared::vendra::codec::proto::FieldInfo;
using shared::vendra::codec::proto::FieldKind;
using shared::vendra::codec::proto::FileInfo;
using shared::vendra::codec::proto::MessageInfo;

// Built on the first call and shared from then on; C++ makes that first call thread-safe.
const shared::vendra::Error& ErrInvalidLengthPb() {
  static const shared::vendra::Error e("proto: negative length found during unmarshaling");
  return e;
}

const shared::vendra::Error& ErrIntOverflowPb() {
  static const shared::vendra::Error e("proto: integer overflow");
  return e;
}

const shared::vendra::Error& ErrUnexpectedEndOfGroupPb() {
  static const shared::vendra::Error e("proto: unexpected end of group");
  return e;
}

namespace {

// Takes the functions, not their errors, so it can be constexpr although each Error is built at
// run time.
constexpr DecodeErrors kErrors{ErrInvalidLengthPb, ErrIntOverflowPb, ErrUnexpectedEndOfGroupPb};

// Declared ahead because the message tables take its address, while its own initialiser needs
// those tables.
extern const FileInfo kFile;

// The numbers are part of the wire format: string field 1 has the tag (1 << 3) | 2 = 0x0A, and
// field 2 has 0x12.
constexpr FieldInfo kIPDisableFields[] = {
    {1, FieldKind::kString, "IP", "IP", KOVO_PROTO_MEMBER(IPDisable, IP)},
    {2, FieldKind::kString, "Ext", "Ext", KOVO_PROTO_MEMBER(IPDisable, Ext)},
};

constexpr MessageInfo kIPDisableInfo{"IPDisable",
                                     "pb.IPDisable",
                                     kIPDisableFields,
                                     &kErrors,
                                     true,
                                     KOVO_PROTO_UNKNOWN(IPDisable),
                                     &kFile,
                                     0};

constexpr FieldInfo kReplyIPDisableFields[] = {
    {1, FieldKind::kInt32, "Status", "Status", KOVO_PROTO_MEMBER(ReplyIPDisable, Status)},
    {2, FieldKind::kString, "Msg", "Msg", KOVO_PROTO_MEMBER(ReplyIPDisable, Msg)},
};

constexpr MessageInfo kReplyIPDisableInfo{"ReplyIPDisable",
                                          "pb.ReplyIPDisable",
                                          kReplyIPDisableFields,
                                          &kErrors,
                                          true,
                                          KOVO_PROTO_UNKNOWN(ReplyIPDisable),
                                          &kFile,
                                          1};

// The order must match the last value of each message table: 0 for IPDisable, 1 for
// ReplyIPDisable.
constexpr const MessageInfo* kMessages[] = {&kIPDisableInfo, &kReplyIPDisableInfo};
constexpr FileInfo kFile{"pb.proto", "pb", kMessages};

// Registered with the protobuf runtime at program start.
const bool kRegistered = shared::vendra::codec::proto::RegisterFile(kFile);

}  // namespace

const MessageInfo& IPDisable::TypeInfo() { return kIPDisableInfo; }
const MessageInfo& ReplyIPDisable::TypeInfo() { return kReplyIPDisableInfo; }

}  // namespace shared::varnholt::pb
