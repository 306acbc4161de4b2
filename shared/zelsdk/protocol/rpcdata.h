// The zelsdk message set ("rpcdata.proto", package protocol): the arguments and replies of the
// service's internal RPC methods. Each message is a plain record with its own size, encoder and
// decoder (see shared/vendra/codec/proto/table.h for the wire rules): the decoder refuses a
// declared field that comes with another wire type, keeps undeclared fields in
// XXX_unrecognized and merges into what the record holds. Records carry no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "shared/vendra/codec/proto/table.h"

namespace shared::zelsdk::protocol {

// The decoders' three errors, made once.
const shared::vendra::Error&
ErrInvalidLengthRpcdata();  // "proto: negative length found during unmarshaling"
// Reported when a varint still has not ended after ten bytes, as with ten 80 bytes followed by 01.
// A varint cut off by the end of the input gives unexpected EOF instead.
const shared::vendra::Error& ErrIntOverflowRpcdata();           // "proto: integer overflow"
// Comes from an end-group tag with no open group inside a map entry, such as 1C in 0A 01 1C. At
// the top level of a message the same mistake gets a text that names the message.
const shared::vendra::Error& ErrUnexpectedEndOfGroupRpcdata();  // "proto: unexpected end of group"

// The order here is also the order of the descriptor indexes, from FromHall at 0 to DataValue at
// 16. Moving a message in the schema shifts the indexes of those behind it.
class FromHall;
class ToHall;
class ToHallReply;
class ReplyCommon;
class ArgSmsCaptcha;
class ArgKafka;
class ArgPromotionUpdateData;
class ArgSLS;
class ArgWhereUser;
class ReplyWhereUser;
class ArgCmdMsg;
class ArgAddUserRelation;
class ArgGetProp;
class ReplyGetProp;
class ArgOpData;
class ReplyOpData;
// ReplyOpData needs this name before the class is defined; shared_ptr may hold a type that is
// still incomplete.
class DataValue;

// The number behind a field is its wire identity, so renumbering one breaks peers while reordering
// the C++ members does not. With numbers up to 13 a tag fits in one byte: number times 8 plus wire
// type, so UserID is 08 and FromHallData, 13 * 8 + 2, is 6A.
class FromHall final : public shared::vendra::codec::proto::OwnCodecMessage<FromHall> {
 public:
  // A plain scalar at zero is left out of the encoding, so a reader cannot tell a zero that was
  // set from a field that was not sent.
  uint32_t UserID = 0;                                     // 1
  uint32_t HallID = 0;                                     // 2
  uint32_t Version = 0;                                    // 3
  std::string Session;                                     // 4
  uint32_t AppID = 0;                                      // 5
  uint32_t ChannelID = 0;                                  // 6
  uint32_t Region = 0;                                     // 7
  uint32_t OpType = 0;                                     // 8
  std::string GUID;                                        // 9
  std::string IP;                                          // 10
  // Travels as one length-prefixed entry per pair, with the key as field 1 and the value as field
  // 2: {2: 3} becomes 5A 04 08 02 10 03. If a key arrives twice, the later entry wins.
  std::unordered_map<int32_t, int32_t> HallOperatedProps;  // 11
  std::string FromClientData;                              // 12
  std::string FromHallData;                                // 13
  // Holds raw wire bytes, tags included. They count towards Size and are written behind the
  // declared fields, so a record can pass through this build without losing fields it does not
  // declare.
  std::string XXX_unrecognized;

  // Returns one shared object, not a copy: the type registry hands out the same address for the
  // message's full name, so identity can be tested by pointer.
  static const shared::vendra::codec::proto::MessageInfo& TypeInfo();

  uint32_t GetUserID() const { return UserID; }
  uint32_t GetHallID() const { return HallID; }
  uint32_t GetVersion() const { return Version; }
  // The string and map getters return references into the record. They show later changes and must
  // not outlive it; copy the value to keep it.
  const std::string& GetSession() const { return Session; }
  uint32_t GetAppID() const { return AppID; }
  uint32_t GetChannelID() const { return ChannelID; }
  uint32_t GetRegion() const { return Region; }
  uint32_t GetOpType() const { return OpType; }
  const std::string& GetGUID() const { return GUID; }
  const std::string& GetIP() const { return IP; }
  const std::unordered_map<int32_t, int32_t>& GetHallOperatedProps() const {
    return HallOperatedProps;
  }
  const std::string& GetFromClientData() const { return FromClientData; }
  const std::string& GetFromHallData() const { return FromHallData; }
};

// Shares many names with FromHall but not its numbers, so the two are not interchangeable on the
// wire. FromHall's field 4, Session, would land in GUID here, and its field 8, a varint, would be
// refused because 8 is a map in this message.
class ToHall final : public shared::vendra::codec::proto::OwnCodecMessage<ToHall> {
 public:
  uint32_t UserID = 0;                                     // 1
  uint32_t HallID = 0;                                     // 2
  uint32_t Version = 0;                                    // 3
  std::string GUID;                                        // 4
  uint32_t OpType = 0;                                     // 5
  uint32_t OfflineOperate = 0;                             // 6
  // Signed, so -1 is sign-extended to 64 bits and takes ten bytes after the tag. On input just the
  // low 32 bits are kept: 2^32 + 5 is read as 5.
  int32_t Result = 0;                                      // 7
  std::unordered_map<int32_t, int32_t> HallOperatedProps;  // 8
  // Has the same wire form as field 8, so the field number alone keeps the two maps apart; a
  // mix-up would decode without an error.
  std::unordered_map<int32_t, int32_t> PropsToOperate;     // 9
  std::string ToClientData;                                // 10
  std::string ToHallData;                                  // 11
  std::string XXX_unrecognized;

  static const shared::vendra::codec::proto::MessageInfo& TypeInfo();

  uint32_t GetUserID() const { return UserID; }
  uint32_t GetHallID() const { return HallID; }
  uint32_t GetVersion() const { return Version; }
  const std::string& GetGUID() const { return GUID; }
  uint32_t GetOpType() const { return OpType; }
  uint32_t GetOfflineOperate() const { return OfflineOperate; }
  int32_t GetResult() const { return Result; }
  const std::unordered_map<int32_t, int32_t>& GetHallOperatedProps() const {
    return HallOperatedProps;
  }
  const std::unordered_map<int32_t, int32_t>& GetPropsToOperate() const { return PropsToOperate; }
  const std::string& GetToClientData() const { return ToClientData; }
  const std::string& GetToHallData() const { return ToHallData; }
};

// Has the same layout as ReplyCommon, so their bytes look alike. The wire carries no type name;
// the caller has to know which message it expects.
class ToHallReply final : public shared::vendra::codec::proto::OwnCodecMessage<ToHallReply> {
 public:
  int32_t Status = 0;  // 1
  std::string Msg;     // 2
  std::string XXX_unrecognized;

  static const shared::vendra::codec::proto::MessageInfo& TypeInfo();

  int32_t GetStatus() const { return Status; }
  const std::string& GetMsg() const { return Msg; }
};

class ReplyCommon final : public shared::vendra::codec::proto::OwnCodecMessage<ReplyCommon> {
 public:
  // Status 1 with Msg "ok" encodes as 08 01 12 02 6F 6B. A default record encodes to no bytes at
  // all, and empty input decodes to Status 0 and an empty Msg.
  int32_t Status = 0;  // 1
  std::string Msg;     // 2
  std::string XXX_unrecognized;

  static const shared::vendra::codec::proto::MessageInfo& TypeInfo();

  int32_t GetStatus() const { return Status; }
  const std::string& GetMsg() const { return Msg; }
};

class ArgSmsCaptcha final : public shared::vendra::codec::proto::OwnCodecMessage<ArgSmsCaptcha> {
 public:
  std::string Phone;  // 1
  std::string Code;   // 2
  std::string XXX_unrecognized;

  static const shared::vendra::codec::proto::MessageInfo& TypeInfo();

  const std::string& GetPhone() const { return Phone; }
  const std::string& GetCode() const { return Code; }
};

class ArgKafka final : public shared::vendra::codec::proto::OwnCodecMessage<ArgKafka> {
 public:
  std::string Topic;       // 1
  std::string Value;       // 2
  // Keeps 32 bits; a larger varint is cut without an error rather than refused.
  uint32_t Timestamp = 0;  // 3
  std::string XXX_unrecognized;

  static const shared::vendra::codec::proto::MessageInfo& TypeInfo();

  const std::string& GetTopic() const { return Topic; }
  const std::string& GetValue() const { return Value; }
  uint32_t GetTimestamp() const { return Timestamp; }
};

class ArgPromotionUpdateData final
    : public shared::vendra::codec::proto::OwnCodecMessage<ArgPromotionUpdateData> {
 public:
  uint32_t UserID = 0;                                // 1
  // Decoding into a record that already has entries adds to them and replaces those with equal
  // keys. Call Reset first to start from an empty map.
  std::unordered_map<std::string, std::string> Data;  // 2
  std::string XXX_unrecognized;

  static const shared::vendra::codec::proto::MessageInfo& TypeInfo();

  uint32_t GetUserID() const { return UserID; }
  const std::unordered_map<std::string, std::string>& GetData() const { return Data; }
};

class ArgSLS final : public shared::vendra::codec::proto::OwnCodecMessage<ArgSLS> {
 public:
  // The text form labels this field table in lower case, while decode errors call it Table.
  std::string Table;                                  // 1
  // An empty key or value is still written inside its entry: {"": ""} gives 12 04 0A 00 12 00.
  std::unordered_map<std::string, std::string> Data;  // 2
  std::string XXX_unrecognized;

  static const shared::vendra::codec::proto::MessageInfo& TypeInfo();

  const std::string& GetTable() const { return Table; }
  const std::unordered_map<std::string, std::string>& GetData() const { return Data; }
};

class ArgWhereUser final : public shared::vendra::codec::proto::OwnCodecMessage<ArgWhereUser> {
 public:
  uint32_t UserID = 0;  // 1
  std::string XXX_unrecognized;

  static const shared::vendra::codec::proto::MessageInfo& TypeInfo();

  uint32_t GetUserID() const { return UserID; }
};

class ReplyWhereUser final : public shared::vendra::codec::proto::OwnCodecMessage<ReplyWhereUser> {
 public:
  uint32_t UserID = 0;  // 1
  uint32_t HallID = 0;  // 2
  // Number 3 is skipped in this message. Input that carries field 3 is accepted, and its bytes
  // stay in XXX_unrecognized, so giving 3 a new meaning would change how such input is read.
  std::string Session;  // 4
  std::string XXX_unrecognized;

  static const shared::vendra::codec::proto::MessageInfo& TypeInfo();

  uint32_t GetUserID() const { return UserID; }
  uint32_t GetHallID() const { return HallID; }
  const std::string& GetSession() const { return Session; }
};

class ArgCmdMsg final : public shared::vendra::codec::proto::OwnCodecMessage<ArgCmdMsg> {
 public:
  uint32_t UserID = 0;  // 1
  std::string Cmd;      // 2
  std::string XXX_unrecognized;

  static const shared::vendra::codec::proto::MessageInfo& TypeInfo();

  uint32_t GetUserID() const { return UserID; }
  const std::string& GetCmd() const { return Cmd; }
};

class ArgAddUserRelation final
    : public shared::vendra::codec::proto::OwnCodecMessage<ArgAddUserRelation> {
 public:
  uint32_t UserID = 0;    // 1
  uint32_t FriendID = 0;  // 2
  std::string Event;      // 3
  std::string XXX_unrecognized;

  static const shared::vendra::codec::proto::MessageInfo& TypeInfo();

  uint32_t GetUserID() const { return UserID; }
  uint32_t GetFriendID() const { return FriendID; }
  const std::string& GetEvent() const { return Event; }
};

class ArgGetProp final : public shared::vendra::codec::proto::OwnCodecMessage<ArgGetProp> {
 public:
  uint32_t UserID = 0;                        // 1
  // Written packed, as one length and then the varints: {1, 300} gives 12 03 01 AC 02. The decoder
  // also takes one tag per element and mixtures of both forms, appending in order of arrival.
  std::vector<int32_t> DataIDs;               // 2
  std::unordered_map<int32_t, int64_t> Data;  // 3
  std::string XXX_unrecognized;

  static const shared::vendra::codec::proto::MessageInfo& TypeInfo();

  uint32_t GetUserID() const { return UserID; }
  const std::vector<int32_t>& GetDataIDs() const { return DataIDs; }
  const std::unordered_map<int32_t, int64_t>& GetData() const { return Data; }
};

class ReplyGetProp final : public shared::vendra::codec::proto::OwnCodecMessage<ReplyGetProp> {
 public:
  // Keys are 32 bits wide and values 64. An entry with neither part, 0A 00, still adds the pair 0
  // to 0.
  std::unordered_map<int32_t, int64_t> Data;  // 1
  std::string XXX_unrecognized;

  static const shared::vendra::codec::proto::MessageInfo& TypeInfo();

  const std::unordered_map<int32_t, int64_t>& GetData() const { return Data; }
};

class ArgOpData final : public shared::vendra::codec::proto::OwnCodecMessage<ArgOpData> {
 public:
  uint32_t UserID = 0;                        // 1
  uint32_t Options = 0;                       // 2
  std::string OpType;                         // 3
  // Order and empty strings are kept, since each element has its own tag: {"", "a"} gives 22 00 22
  // 01 61. A second decode appends to the list.
  std::vector<std::string> Ext;               // 4
  std::unordered_map<int32_t, int64_t> Data;  // 5
  std::string XXX_unrecognized;

  static const shared::vendra::codec::proto::MessageInfo& TypeInfo();

  uint32_t GetUserID() const { return UserID; }
  uint32_t GetOptions() const { return Options; }
  const std::string& GetOpType() const { return OpType; }
  const std::vector<std::string>& GetExt() const { return Ext; }
  const std::unordered_map<int32_t, int64_t>& GetData() const { return Data; }
};

class ReplyOpData final : public shared::vendra::codec::proto::OwnCodecMessage<ReplyOpData> {
 public:
  // A null pointer is a legal value and differs from a default DataValue: null writes the key
  // alone, while a default object also writes 12 00. Check for null before use. Copying the map
  // copies pointers, so both copies then refer to the same DataValue objects.
  std::unordered_map<int32_t, std::shared_ptr<DataValue>> Data;  // 1
  std::string XXX_unrecognized;

  static const shared::vendra::codec::proto::MessageInfo& TypeInfo();

  // The const covers the map and its pointers but not what they point to; a caller can still
  // change a DataValue through this reference.
  const std::unordered_map<int32_t, std::shared_ptr<DataValue>>& GetData() const { return Data; }
};

class DataValue final : public shared::vendra::codec::proto::OwnCodecMessage<DataValue> {
 public:
  // Zero is omitted for these three as well, so a DataValue of zeros has an empty body; a negative
  // number takes ten bytes after its tag.
  int64_t Value = 0;   // 1
  int64_t Before = 0;  // 2
  int64_t After = 0;   // 3
  std::string XXX_unrecognized;

  static const shared::vendra::codec::proto::MessageInfo& TypeInfo();

  int64_t GetValue() const { return Value; }
  int64_t GetBefore() const { return Before; }
  int64_t GetAfter() const { return After; }
};

}  // namespace shared::zelsdk::protocol
