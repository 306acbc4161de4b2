/*
 * Describes the messages of rpcdata.proto as constant tables that the shared protobuf codec works
 * from. Each message has a table of field rows and a MessageInfo that ties the rows to the
 * message's names, the common decode errors and the file descriptor. The file descriptor in turn
 * lists all the MessageInfo objects and is registered during static initialisation. The TypeInfo
 * functions at the end hand each message class its own description. A change to a message
 * therefore touches its class, its row table and, for a new message, the list and a TypeInfo
 * function too.
 */
#include "shared/zelsdk/protocol/rpcdata.h"

namespace shared::zelsdk::protocol {

using shared::vendra::codec::proto::DecodeErrors;
using shared::vendra::codec::proto::FieldInfo;
using shared::vendra::codec::proto::FieldKind;
using shared::vendra::codec::proto::FileInfo;
using shared::vendra::codec::proto::MessageInfo;

// The error is built on the first call and lives until the program ends, so the returned reference
// stays valid. Building it on demand also makes it usable from static initialisers in other source
// files, whose order is not fixed.
const shared::vendra::Error& ErrInvalidLengthRpcdata() {
  static const shared::vendra::Error e("proto: negative length found during unmarshaling");
  return e;
}

const shared::vendra::Error& ErrIntOverflowRpcdata() {
  static const shared::vendra::Error e("proto: integer overflow");
  return e;
}

const shared::vendra::Error& ErrUnexpectedEndOfGroupRpcdata() {
  static const shared::vendra::Error e("proto: unexpected end of group");
  return e;
}

namespace {

// Holds the functions rather than their results, which lets this be a compile-time constant. The
// entries go by position (length, overflow, group) and have the same type, so swapping two would
// still compile but report the wrong error.
constexpr DecodeErrors kErrors{ErrInvalidLengthRpcdata, ErrIntOverflowRpcdata,
                               ErrUnexpectedEndOfGroupRpcdata};

// Declared ahead because the descriptions refer to each other in a circle: every MessageInfo
// stores the address of kFile, and kFile reaches every MessageInfo through kMessages. An address
// is enough for a constant, so the value can follow at the end.
extern const FileInfo kFile;

// A row gives the field number, its kind, two names and the struct member, then for some kinds an
// operations pointer and a map entry name. The number identifies the field on the wire, so it must
// not change once peers use it: UserID, number 1 as a varint, has the tag byte (1 << 3) | 0 = 8,
// and FromHallData, number 13 as bytes, has (13 << 3) | 2 = 106. Map rows pass nullptr only to
// reach the entry name behind it, which is the field name plus "Entry".
constexpr FieldInfo kFromHallFields[] = {
    {1, FieldKind::kUint32, "UserID", "UserID", KOVO_PROTO_MEMBER(FromHall, UserID)},
    {2, FieldKind::kUint32, "HallID", "HallID", KOVO_PROTO_MEMBER(FromHall, HallID)},
    {3, FieldKind::kUint32, "Version", "Version", KOVO_PROTO_MEMBER(FromHall, Version)},
    {4, FieldKind::kString, "Session", "Session", KOVO_PROTO_MEMBER(FromHall, Session)},
    {5, FieldKind::kUint32, "AppID", "AppID", KOVO_PROTO_MEMBER(FromHall, AppID)},
    {6, FieldKind::kUint32, "ChannelID", "ChannelID", KOVO_PROTO_MEMBER(FromHall, ChannelID)},
    {7, FieldKind::kUint32, "Region", "Region", KOVO_PROTO_MEMBER(FromHall, Region)},
    {8, FieldKind::kUint32, "OpType", "OpType", KOVO_PROTO_MEMBER(FromHall, OpType)},
    {9, FieldKind::kBytes, "GUID", "GUID", KOVO_PROTO_MEMBER(FromHall, GUID)},
    {10, FieldKind::kBytes, "IP", "IP", KOVO_PROTO_MEMBER(FromHall, IP)},
    {11, FieldKind::kMapInt32Int32, "HallOperatedProps", "HallOperatedProps",
     KOVO_PROTO_MEMBER(FromHall, HallOperatedProps), nullptr, "HallOperatedPropsEntry"},
    {12, FieldKind::kBytes, "FromClientData", "FromClientData",
     KOVO_PROTO_MEMBER(FromHall, FromClientData)},
    {13, FieldKind::kBytes, "FromHallData", "FromHallData",
     KOVO_PROTO_MEMBER(FromHall, FromHallData)},
};

// The full name is the short one prefixed with the package given in kFile. The closing 0 is this
// message's position in kMessages; the two have to agree.
constexpr MessageInfo kFromHallInfo{
    "FromHall", "protocol.FromHall",          kFromHallFields, &kErrors,
    true,       KOVO_PROTO_UNKNOWN(FromHall), &kFile,          0};

// Shares many names with FromHall but not the numbers: GUID is 4 here and 9 there, OpType 5 and 8,
// HallOperatedProps 8 and 11. The bytes of one message therefore cannot be decoded as the other.
// Result is signed, unlike the other plain numbers here, so it can carry negative values, which
// protobuf writes as ten-byte varints.
constexpr FieldInfo kToHallFields[] = {
    {1, FieldKind::kUint32, "UserID", "UserID", KOVO_PROTO_MEMBER(ToHall, UserID)},
    {2, FieldKind::kUint32, "HallID", "HallID", KOVO_PROTO_MEMBER(ToHall, HallID)},
    {3, FieldKind::kUint32, "Version", "Version", KOVO_PROTO_MEMBER(ToHall, Version)},
    {4, FieldKind::kBytes, "GUID", "GUID", KOVO_PROTO_MEMBER(ToHall, GUID)},
    {5, FieldKind::kUint32, "OpType", "OpType", KOVO_PROTO_MEMBER(ToHall, OpType)},
    {6, FieldKind::kUint32, "OfflineOperate", "OfflineOperate",
     KOVO_PROTO_MEMBER(ToHall, OfflineOperate)},
    {7, FieldKind::kInt32, "Result", "Result", KOVO_PROTO_MEMBER(ToHall, Result)},
    {8, FieldKind::kMapInt32Int32, "HallOperatedProps", "HallOperatedProps",
     KOVO_PROTO_MEMBER(ToHall, HallOperatedProps), nullptr, "HallOperatedPropsEntry"},
    {9, FieldKind::kMapInt32Int32, "PropsToOperate", "PropsToOperate",
     KOVO_PROTO_MEMBER(ToHall, PropsToOperate), nullptr, "PropsToOperateEntry"},
    {10, FieldKind::kBytes, "ToClientData", "ToClientData",
     KOVO_PROTO_MEMBER(ToHall, ToClientData)},
    {11, FieldKind::kBytes, "ToHallData", "ToHallData", KOVO_PROTO_MEMBER(ToHall, ToHallData)},
};

// Position 1 in kMessages.
constexpr MessageInfo kToHallInfo{"ToHall", "protocol.ToHall",          kToHallFields, &kErrors,
                                  true,     KOVO_PROTO_UNKNOWN(ToHall), &kFile,        1};

// Status is a signed int32, so negative codes can be sent.
constexpr FieldInfo kToHallReplyFields[] = {
    {1, FieldKind::kInt32, "Status", "Status", KOVO_PROTO_MEMBER(ToHallReply, Status)},
    {2, FieldKind::kString, "Msg", "Msg", KOVO_PROTO_MEMBER(ToHallReply, Msg)},
};

// Names the members of ToHallReply through the macros; pairing it with the rows of another message
// would describe the wrong struct.
constexpr MessageInfo kToHallReplyInfo{"ToHallReply",
                                       "protocol.ToHallReply",
                                       kToHallReplyFields,
                                       &kErrors,
                                       true,
                                       KOVO_PROTO_UNKNOWN(ToHallReply),
                                       &kFile,
                                       2};

// Same numbers and kinds as ToHallReply, so both have the same form on the wire. The rows are
// still needed separately, because each row is bound to a member of its own struct.
constexpr FieldInfo kReplyCommonFields[] = {
    {1, FieldKind::kInt32, "Status", "Status", KOVO_PROTO_MEMBER(ReplyCommon, Status)},
    {2, FieldKind::kString, "Msg", "Msg", KOVO_PROTO_MEMBER(ReplyCommon, Msg)},
};

constexpr MessageInfo kReplyCommonInfo{"ReplyCommon",
                                       "protocol.ReplyCommon",
                                       kReplyCommonFields,
                                       &kErrors,
                                       true,
                                       KOVO_PROTO_UNKNOWN(ReplyCommon),
                                       &kFile,
                                       3};

// Both fields are texts, so leading zeros and signs survive: a code "0042" stays four characters,
// where a number would become 42.
constexpr FieldInfo kArgSmsCaptchaFields[] = {
    {1, FieldKind::kString, "Phone", "Phone", KOVO_PROTO_MEMBER(ArgSmsCaptcha, Phone)},
    {2, FieldKind::kString, "Code", "Code", KOVO_PROTO_MEMBER(ArgSmsCaptcha, Code)},
};

// Position 4 in kMessages.
constexpr MessageInfo kArgSmsCaptchaInfo{"ArgSmsCaptcha",
                                         "protocol.ArgSmsCaptcha",
                                         kArgSmsCaptchaFields,
                                         &kErrors,
                                         true,
                                         KOVO_PROTO_UNKNOWN(ArgSmsCaptcha),
                                         &kFile,
                                         4};

// Timestamp is unsigned with 32 bits, so its largest value is 4294967295; a larger value does not
// fit without a change of kind here and of the member's type.
constexpr FieldInfo kArgKafkaFields[] = {
    {1, FieldKind::kString, "Topic", "Topic", KOVO_PROTO_MEMBER(ArgKafka, Topic)},
    {2, FieldKind::kString, "Value", "Value", KOVO_PROTO_MEMBER(ArgKafka, Value)},
    {3, FieldKind::kUint32, "Timestamp", "Timestamp", KOVO_PROTO_MEMBER(ArgKafka, Timestamp)},
};

constexpr MessageInfo kArgKafkaInfo{
    "ArgKafka", "protocol.ArgKafka",          kArgKafkaFields, &kErrors,
    true,       KOVO_PROTO_UNKNOWN(ArgKafka), &kFile,          5};

// On the wire a protobuf map is a repeated entry message with the key as field 1 and the value as
// field 2. The entry type is nested in its message, so "DataEntry" can be used again by other
// messages below without a clash of names.
constexpr FieldInfo kArgPromotionUpdateDataFields[] = {
    {1, FieldKind::kUint32, "UserID", "UserID", KOVO_PROTO_MEMBER(ArgPromotionUpdateData, UserID)},
    {2, FieldKind::kMapStringString, "Data", "Data",
     KOVO_PROTO_MEMBER(ArgPromotionUpdateData, Data), nullptr, "DataEntry"},
};

// Position 6 in kMessages.
constexpr MessageInfo kArgPromotionUpdateDataInfo{"ArgPromotionUpdateData",
                                                  "protocol.ArgPromotionUpdateData",
                                                  kArgPromotionUpdateDataFields,
                                                  &kErrors,
                                                  true,
                                                  KOVO_PROTO_UNKNOWN(ArgPromotionUpdateData),
                                                  &kFile,
                                                  6};

// The one row in these tables whose two names differ: "Table" matches the C++ member, while the
// second name is written in lower case. Making them equal would change the described name.
constexpr FieldInfo kArgSLSFields[] = {
    {1, FieldKind::kString, "Table", "table", KOVO_PROTO_MEMBER(ArgSLS, Table)},
    {2, FieldKind::kMapStringString, "Data", "Data", KOVO_PROTO_MEMBER(ArgSLS, Data), nullptr,
     "DataEntry"},
};

// Position 7 in kMessages.
constexpr MessageInfo kArgSLSInfo{"ArgSLS", "protocol.ArgSLS",          kArgSLSFields, &kErrors,
                                  true,     KOVO_PROTO_UNKNOWN(ArgSLS), &kFile,        7};

// A message with one field still needs a table, since MessageInfo takes its fields as an array.
constexpr FieldInfo kArgWhereUserFields[] = {
    {1, FieldKind::kUint32, "UserID", "UserID", KOVO_PROTO_MEMBER(ArgWhereUser, UserID)},
};

constexpr MessageInfo kArgWhereUserInfo{"ArgWhereUser",
                                        "protocol.ArgWhereUser",
                                        kArgWhereUserFields,
                                        &kErrors,
                                        true,
                                        KOVO_PROTO_UNKNOWN(ArgWhereUser),
                                        &kFile,
                                        8};

// The numbers go from 2 to 4; there is no field 3. Session has to stay at 4, because moving it up
// to close the gap would change its tag from 34 to 26, and peers using the old number would no
// longer match it.
constexpr FieldInfo kReplyWhereUserFields[] = {
    {1, FieldKind::kUint32, "UserID", "UserID", KOVO_PROTO_MEMBER(ReplyWhereUser, UserID)},
    {2, FieldKind::kUint32, "HallID", "HallID", KOVO_PROTO_MEMBER(ReplyWhereUser, HallID)},
    {4, FieldKind::kString, "Session", "Session", KOVO_PROTO_MEMBER(ReplyWhereUser, Session)},
};

// Position 9 in kMessages; the gap in the field numbers has no bearing on it.
constexpr MessageInfo kReplyWhereUserInfo{"ReplyWhereUser",
                                          "protocol.ReplyWhereUser",
                                          kReplyWhereUserFields,
                                          &kErrors,
                                          true,
                                          KOVO_PROTO_UNKNOWN(ReplyWhereUser),
                                          &kFile,
                                          9};

// Adding a field means a new row with an unused number; the existing rows keep theirs.
constexpr FieldInfo kArgCmdMsgFields[] = {
    {1, FieldKind::kUint32, "UserID", "UserID", KOVO_PROTO_MEMBER(ArgCmdMsg, UserID)},
    {2, FieldKind::kString, "Cmd", "Cmd", KOVO_PROTO_MEMBER(ArgCmdMsg, Cmd)},
};

// Position 10 in kMessages.
constexpr MessageInfo kArgCmdMsgInfo{
    "ArgCmdMsg", "protocol.ArgCmdMsg",          kArgCmdMsgFields, &kErrors,
    true,        KOVO_PROTO_UNKNOWN(ArgCmdMsg), &kFile,           10};

// UserID and FriendID have the same kind, so on the wire only their numbers, 1 and 2, tell them
// apart.
constexpr FieldInfo kArgAddUserRelationFields[] = {
    {1, FieldKind::kUint32, "UserID", "UserID", KOVO_PROTO_MEMBER(ArgAddUserRelation, UserID)},
    {2, FieldKind::kUint32, "FriendID", "FriendID",
     KOVO_PROTO_MEMBER(ArgAddUserRelation, FriendID)},
    {3, FieldKind::kString, "Event", "Event", KOVO_PROTO_MEMBER(ArgAddUserRelation, Event)},
};

// Position 11 in kMessages.
constexpr MessageInfo kArgAddUserRelationInfo{"ArgAddUserRelation",
                                              "protocol.ArgAddUserRelation",
                                              kArgAddUserRelationFields,
                                              &kErrors,
                                              true,
                                              KOVO_PROTO_UNKNOWN(ArgAddUserRelation),
                                              &kFile,
                                              11};

// DataIDs is packed: all its numbers share one tag and one length. The list 1, 2, 3 becomes the
// bytes 12 03 01 02 03 in hexadecimal, where 12 is (2 << 3) | 2. Data has 32-bit keys but 64-bit
// values, so its kind differs from that of the property maps in FromHall and ToHall.
constexpr FieldInfo kArgGetPropFields[] = {
    {1, FieldKind::kUint32, "UserID", "UserID", KOVO_PROTO_MEMBER(ArgGetProp, UserID)},
    {2, FieldKind::kPackedInt32, "DataIDs", "DataIDs", KOVO_PROTO_MEMBER(ArgGetProp, DataIDs)},
    {3, FieldKind::kMapInt32Int64, "Data", "Data", KOVO_PROTO_MEMBER(ArgGetProp, Data), nullptr,
     "DataEntry"},
};

// Position 12 in kMessages.
constexpr MessageInfo kArgGetPropInfo{"ArgGetProp",
                                      "protocol.ArgGetProp",
                                      kArgGetPropFields,
                                      &kErrors,
                                      true,
                                      KOVO_PROTO_UNKNOWN(ArgGetProp),
                                      &kFile,
                                      12};

// Data has the same name and kind as in ArgGetProp, but number 1 instead of 3, so the two messages
// are not interchangeable on the wire.
constexpr FieldInfo kReplyGetPropFields[] = {
    {1, FieldKind::kMapInt32Int64, "Data", "Data", KOVO_PROTO_MEMBER(ReplyGetProp, Data), nullptr,
     "DataEntry"},
};

constexpr MessageInfo kReplyGetPropInfo{"ReplyGetProp",
                                        "protocol.ReplyGetProp",
                                        kReplyGetPropFields,
                                        &kErrors,
                                        true,
                                        KOVO_PROTO_UNKNOWN(ReplyGetProp),
                                        &kFile,
                                        13};

// OpType is a text here, while FromHall and ToHall have a number under the same name. Ext is a
// repeated string, which protobuf cannot pack: each element is written with its own tag and
// length, in order, and an empty element still takes up a place.
constexpr FieldInfo kArgOpDataFields[] = {
    {1, FieldKind::kUint32, "UserID", "UserID", KOVO_PROTO_MEMBER(ArgOpData, UserID)},
    {2, FieldKind::kUint32, "Options", "Options", KOVO_PROTO_MEMBER(ArgOpData, Options)},
    {3, FieldKind::kString, "OpType", "OpType", KOVO_PROTO_MEMBER(ArgOpData, OpType)},
    {4, FieldKind::kRepeatedString, "Ext", "Ext", KOVO_PROTO_MEMBER(ArgOpData, Ext)},
    {5, FieldKind::kMapInt32Int64, "Data", "Data", KOVO_PROTO_MEMBER(ArgOpData, Data), nullptr,
     "DataEntry"},
};

// Position 14 in kMessages.
constexpr MessageInfo kArgOpDataInfo{
    "ArgOpData", "protocol.ArgOpData",          kArgOpDataFields, &kErrors,
    true,        KOVO_PROTO_UNKNOWN(ArgOpData), &kFile,           14};

// The kind says only that the map's values are messages, not which ones. The operations pointer
// supplies that for DataValue, so this is the one row where it is not null. Another value type
// would need its own instance of kMessageMapOps.
constexpr FieldInfo kReplyOpDataFields[] = {
    {1, FieldKind::kMapInt32Message, "Data", "Data", KOVO_PROTO_MEMBER(ReplyOpData, Data),
     &shared::vendra::codec::proto::kMessageMapOps<DataValue>, "DataEntry"},
};

// Position 15 in kMessages.
constexpr MessageInfo kReplyOpDataInfo{"ReplyOpData",
                                       "protocol.ReplyOpData",
                                       kReplyOpDataFields,
                                       &kErrors,
                                       true,
                                       KOVO_PROTO_UNKNOWN(ReplyOpData),
                                       &kFile,
                                       15};

// The value type of the map in ReplyOpData. All three are signed 64-bit numbers of the plain
// varint kind, so small positive values stay short, while a negative one takes ten bytes.
constexpr FieldInfo kDataValueFields[] = {
    {1, FieldKind::kInt64, "Value", "Value", KOVO_PROTO_MEMBER(DataValue, Value)},
    {2, FieldKind::kInt64, "Before", "Before", KOVO_PROTO_MEMBER(DataValue, Before)},
    {3, FieldKind::kInt64, "After", "After", KOVO_PROTO_MEMBER(DataValue, After)},
};

constexpr MessageInfo kDataValueInfo{
    "DataValue", "protocol.DataValue",          kDataValueFields, &kErrors,
    true,        KOVO_PROTO_UNKNOWN(DataValue), &kFile,           16};

// The order is part of the data: each entry stands at the index that its MessageInfo gives as last
// value, from 0 for FromHall to 16 for DataValue. Appending a new message at the end leaves the
// others as they are; inserting one in the middle means renumbering all that follow.
constexpr const MessageInfo* kMessages[] = {&kFromHallInfo,
                                            &kToHallInfo,
                                            &kToHallReplyInfo,
                                            &kReplyCommonInfo,
                                            &kArgSmsCaptchaInfo,
                                            &kArgKafkaInfo,
                                            &kArgPromotionUpdateDataInfo,
                                            &kArgSLSInfo,
                                            &kArgWhereUserInfo,
                                            &kReplyWhereUserInfo,
                                            &kArgCmdMsgInfo,
                                            &kArgAddUserRelationInfo,
                                            &kArgGetPropInfo,
                                            &kReplyGetPropInfo,
                                            &kArgOpDataInfo,
                                            &kReplyOpDataInfo,
                                            &kDataValueInfo};
// Completes the declaration made at the top. Being a compile-time constant, it is ready before any
// initialiser that runs at start-up, so the registration below and early callers in other source
// files see finished tables.
constexpr FileInfo kFile{"rpcdata.proto", "protocol", kMessages};

// Registered with the protobuf runtime at program start.
const bool kRegistered = shared::vendra::codec::proto::RegisterFile(kFile);

}  // namespace

// The tables have internal linkage, so these functions are how code outside gets at them. The
// references point to constants that last as long as the program. All descriptions have the same
// type, so the compiler would not notice a class paired with the wrong one.
const MessageInfo& FromHall::TypeInfo() { return kFromHallInfo; }
const MessageInfo& ToHall::TypeInfo() { return kToHallInfo; }
const MessageInfo& ToHallReply::TypeInfo() { return kToHallReplyInfo; }
const MessageInfo& ReplyCommon::TypeInfo() { return kReplyCommonInfo; }
const MessageInfo& ArgSmsCaptcha::TypeInfo() { return kArgSmsCaptchaInfo; }
const MessageInfo& ArgKafka::TypeInfo() { return kArgKafkaInfo; }
const MessageInfo& ArgPromotionUpdateData::TypeInfo() { return kArgPromotionUpdateDataInfo; }
const MessageInfo& ArgSLS::TypeInfo() { return kArgSLSInfo; }
const MessageInfo& ArgWhereUser::TypeInfo() { return kArgWhereUserInfo; }
const MessageInfo& ReplyWhereUser::TypeInfo() { return kReplyWhereUserInfo; }
const MessageInfo& ArgCmdMsg::TypeInfo() { return kArgCmdMsgInfo; }
const MessageInfo& ArgAddUserRelation::TypeInfo() { return kArgAddUserRelationInfo; }
const MessageInfo& ArgGetProp::TypeInfo() { return kArgGetPropInfo; }
const MessageInfo& ReplyGetProp::TypeInfo() { return kReplyGetPropInfo; }
const MessageInfo& ArgOpData::TypeInfo() { return kArgOpDataInfo; }
const MessageInfo& ReplyOpData::TypeInfo() { return kReplyOpDataInfo; }
// DataValue needs its own description too, although within these messages it appears only as a map
// value.
const MessageInfo& DataValue::TypeInfo() { return kDataValueInfo; }

}  // namespace shared::zelsdk::protocol
