// The platform's framed binary message format: the message record, the 8-byte frame header, the
// 24-byte route header, the 28-byte trailer of multi-part frames, the packing of bodies (zlib,
// byte substitution, rolling XOR mask) and its undoing, splitting and reassembly.
//
// Every integer on the wire is unsigned little-endian; records are packed. `Encode` and
// `PackBody` change what they are given and run on one task per message; any number of tasks may
// encode different messages at once. `Decode` runs on the reading task of one link, which owns
// its `DecodeState`.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "lib/error/error.h"
#include "shared/gprotocol/bytes.h"
#include "shared/gprotocol/uuid.h"

namespace shared::gprotocol {

inline constexpr size_t HLMsg = 8;         // header length
inline constexpr size_t HLMsgRoute = 24;   // route header length
inline constexpr size_t HLMsgSubend = 28;  // trailer length of a part
// A message whose unpacked body plus body offset exceeds this travels in parts.
inline constexpr size_t MaxPacketSize = 8192;
// Largest slice of packed body in one part.
inline constexpr size_t SubPacketSize = 6000;
inline constexpr uint16_t MsgIDKeepAlive = 0xFFFF;

inline constexpr uint8_t MSG_HEADER_FLAG_NONE = 0x00;
inline constexpr uint8_t MSG_HEADER_FLAG_PACKET = 0x01;     // one part; ends with a trailer
inline constexpr uint8_t MSG_HEADER_FLAG_MASK = 0x02;       // rolling XOR mask
inline constexpr uint8_t MSG_HEADER_FLAG_ENCODE = 0x04;     // byte substitution
inline constexpr uint8_t MSG_HEADER_FLAG_COMPRESS = 0x08;   // zlib
inline constexpr uint8_t MSG_HEADER_FLAG_ROUTE = 0x10;      // set by senders of a route; not read
inline constexpr uint8_t MSG_HEADER_FLAG_DELAYSEND = 0x20;  // neither set nor read
inline constexpr uint8_t MSG_HEADER_FLAG_FILLED = 0x40;     // packed; bits 0x02-0x08 say how
inline constexpr uint8_t MSG_HEADER_FLAG_OFFSET = 0x80;     // a route header follows the header

// The largest reassembled or inflated body a link accepts; past it the link is closed.
inline constexpr size_t kMaxBodySize = size_t{16} << 20;

// Buffers this large or larger go back to the system as soon as they are freed: the first
// encoding or decoding of the process pins the allocator's mapping threshold here (glibc's
// M_MMAP_THRESHOLD), for the whole process.
inline constexpr size_t kLargeRoom = size_t{1} << 20;

// Receive modes of a link.
inline constexpr uint8_t WBDT_NONE = 0;
inline constexpr uint8_t WBDT_ZLIB = 1;
inline constexpr uint8_t WBDT_BASE64 = 2;

// The module's declared error values. Encoding and decoding report failures by dropping frames.
inline const lib::Error ErrEncodingParm{"parm err"};
inline const lib::Error errHeaderLen{"message header length error"};
inline const lib::Error errHeader{"message header data error"};
inline const lib::Error errBodyLen{"message body length error"};
inline const lib::Error errWriteLen{"message write length error"};
inline const lib::Error errSubPacketEndInfo{"subpacket end info error"};
inline const lib::Error errSubPacketGUID{"subpacket GUID error"};

// The 8-byte frame header. Defaults are those of a new message.
struct MsgHeader {
  uint16_t Len = HLMsg;  // the whole frame: header, route, body and the trailer of a part
  uint16_t MessageID = 0;
  uint8_t Mask = 0;  // last value of the rolling mask; 0 when the body is not masked
  uint8_t Flag = MSG_HEADER_FLAG_COMPRESS | MSG_HEADER_FLAG_ENCODE | MSG_HEADER_FLAG_MASK;
  uint8_t RouteCount = 0;  // sent as 0; not read
  uint8_t Offset = HLMsg;  // where the body starts: 8, or 32 behind a route header

  void WriteTo(uint8_t* p) const;
  static MsgHeader ReadFrom(const uint8_t* p);
  friend bool operator==(const MsgHeader&, const MsgHeader&) = default;
};

// The 24-byte route header.
struct MsgBaseRoute {
  UUID GUID;  // names the request; a reply carries the GUID of its request
  uint16_t FromServer = 0;
  uint16_t ToServer = 0;
  uint16_t ServerType = 0;  // server type of the destination
  uint16_t Reserved = 0;

  // Exchanges FromServer and ToServer.
  void Swap();
  void WriteTo(uint8_t* p) const;
  static MsgBaseRoute ReadFrom(const uint8_t* p);
  friend bool operator==(const MsgBaseRoute&, const MsgBaseRoute&) = default;
};

// The 28-byte trailer that ends every part of a multi-part message.
struct MessageSubEndHeader {
  UUID GUID;                 // one per split message, the same in all its parts
  uint32_t MessageSize = 0;  // packed body length plus body offset
  uint32_t RealSize = 0;     // body length before packing plus body offset
  uint32_t Index = 0;        // number of the part, from 0

  void WriteTo(uint8_t* p) const;
  static MessageSubEndHeader ReadFrom(const uint8_t* p);
};

// Compression level of the sending side. 0 (as the platform's peers send) never shortens a body,
// so bodies go out uncompressed with MSG_HEADER_FLAG_COMPRESS cleared.
inline constexpr int kCompressLevel = 0;

// One message in memory. After `Encode` the body holds the packed body.
struct Message {
  MsgHeader header;
  std::optional<MsgBaseRoute> route;  // most messages have none
  Bytes body;

  uint16_t GetMessageID() const { return header.MessageID; }
  void SetMessageID(uint16_t id) { header.MessageID = id; }
  MsgHeader& GetHeader() { return header; }
  const MsgHeader& GetHeader() const { return header; }
  const std::optional<MsgBaseRoute>& GetRoute() const { return route; }
  void SetRoute(std::optional<MsgBaseRoute> r) { route = std::move(r); }
  const Bytes& GetBody() const { return body; }
  void SetBody(Bytes b) { body = std::move(b); }

  // The frame bytes: one frame, or the parts of a message whose unpacked body plus body offset
  // exceeds MaxPacketSize. Sets Len (from the bytes actually written), Offset, Flag and Mask, and
  // packs the body in place, compressing at `compress_level` (see PackBody). A message is encoded
  // once; the same bytes may go to many links.
  Bytes Encode(int compress_level = kCompressLevel);
};

// A message with the default header (Len 8, Flag 0x0E, Offset 8), no route and an empty body.
Message NewMessage(uint16_t id = 0);

// Packs `body` in place as `header.Flag` asks and updates Len, Flag and Mask; see the rules in
// protocol.cpp. A body whose header already has MSG_HEADER_FLAG_FILLED is left as it is. A body
// asked to be compressed is deflated at `compress_level` (-1 to 9, clamped), and kept compressed
// only when that made it shorter.
void PackBody(Bytes& body, MsgHeader& header, int compress_level = kCompressLevel);

// How an unpacking ended.
enum class UnpackResult { kOk, kFailed, kTooLarge };
// Undoes packing in place as `header` says (nothing when MSG_HEADER_FLAG_FILLED is not set).
// kFailed for bad zlib data; kTooLarge for a stream inflating past kMaxBodySize.
UnpackResult UnpackBody(Bytes& body, const MsgHeader& header);

// The substitution tables. Packing maps b to PackMixTable()[b]; unpacking maps b to
// ~UnpackMixTable()[b]. Process-wide; set once at start before any link runs.
const std::array<uint8_t, 256>& PackMixTable();
const std::array<uint8_t, 256>& UnpackMixTable();
// The table used when the deployment sets none.
const std::array<uint8_t, 256>& DefaultPackMixTable();
// Installs a packing table given as 512 hex digits (a permutation of 0..255) and derives the
// unpacking table from it. An empty text installs the default table and logs a warning.
[[nodiscard]] std::expected<void, lib::Error> ConfigureMixTable(std::string_view hex);

// A route-expected set: the ids whose frames carry a route header even when their header does not
// announce one. Filled before the links that decode with it read; an id may be added while they
// read.
class RouteIDs {
 public:
  void Add(uint16_t id) { ids_[id].store(true, std::memory_order_relaxed); }
  bool Contains(uint16_t id) const { return ids_[id].load(std::memory_order_relaxed); }

 private:
  std::array<std::atomic<bool>, 65536> ids_{};
};

// Reassembly state of one link, owned by its reading task.
struct DecodeState {
  // The link's route-expected set; none: only frames that announce a route have one.
  const RouteIDs* routes = nullptr;
  uint8_t dataType = WBDT_NONE;
  Bytes msgBuf;     // bytes gathered so far; empty, holding no room, between split messages
  size_t room = 0;  // packed body length the first part's trailer announced
  UUID lastGuid;    // trailer GUID of the message being gathered
  bool gathering = false;
  uint32_t nextIndex = 0;  // the part expected next
};

struct DecodeResult {
  size_t consumed = 0;             // bytes to drop off the front of the buffer
  std::optional<Message> message;  // at most one message
  // When bytes were dropped without a message: why, and the header they carried.
  const char* dropped = nullptr;
  MsgHeader dropped_header;
  // The link must be closed: a gathering or an inflated body over kMaxBodySize. `dropped` says
  // why.
  bool close = false;
};

// Takes at most one message off the front of `buf`. Nothing consumed and no message means: wait
// for more bytes. Bad frames are dropped (see `dropped`); decoding goes on with the next bytes.
// In the text mode (state.dataType WBDT_BASE64) the whole buffer is one base64 text holding one
// frame: a complete or unreadable text is consumed whole.
DecodeResult Decode(DecodeState& state, std::span<const uint8_t> buf);

}  // namespace shared::gprotocol
