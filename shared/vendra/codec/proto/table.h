// Table-driven protobuf messages. Each message type has one `MessageInfo`: its names, its field
// table (numbers, kinds, member names) and its package's decoder errors. The table drives the
// size computation, the encoder (which fills its output from the back), the decoder with its
// error texts, the one-line text form and the schema descriptor.
//
// The encoder writes the fields in ascending number, then the retained unknown bytes; values that
// are 0 or empty are left out; int32 values are sign-extended to 64 bits; repeated int32 is
// written packed; map entries always carry key and value (a message value that is absent leaves
// the entry with its key alone). The decoder keeps unknown fields, in order, and drops the
// unknown fields inside map entries; a map entry's key and value must end inside the entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "shared/vendra/codec/proto/wire.h"
#include "shared/vendra/error.h"
#include "shared/vendra/message.h"

namespace shared::vendra::codec::proto {

struct MessageInfo;

// Member kinds and their C++ types.
enum class FieldKind : uint8_t {
  kUint32,                 // uint32_t
  kInt32,                  // int32_t
  kUint64,                 // uint64_t
  kInt64,                  // int64_t
  kString,                 // std::string (raw bytes, no UTF-8 check)
  kBytes,                  // std::string
  kRepeatedString,         // std::vector<std::string>
  kPackedInt32,            // std::vector<int32_t>, written packed, read packed or not
  kMapInt32Int32,          // std::unordered_map<int32_t, int32_t>
  kMapInt32Int64,          // std::unordered_map<int32_t, int64_t>
  kMapStringString,        // std::unordered_map<std::string, std::string>
  kSharedMapStringString,  // std::shared_ptr<std::unordered_map<std::string, std::string>>
  kMapInt32Message,        // std::unordered_map<int32_t, std::shared_ptr<V>>, V a message
};

// The map of int32 to a message type V, seen without knowing V.
struct MessageMapOps {
  const MessageInfo& (*value_info)();
  size_t (*size)(const void* map);
  // Calls fn for each entry; value is nullptr for an absent value.
  void (*for_each)(const void* map, void* ctx,
                   void (*fn)(void* ctx, int32_t key, const void* value));
  std::shared_ptr<void> (*make_value)();
  void (*store)(void* map, int32_t key, std::shared_ptr<void> value);
  void (*clear)(void* map);
};

template <class V>
inline constexpr MessageMapOps kMessageMapOps{
    +[]() -> const MessageInfo& { return V::TypeInfo(); },
    +[](const void* m) {
      return static_cast<const std::unordered_map<int32_t, std::shared_ptr<V>>*>(m)->size();
    },
    +[](const void* m, void* ctx, void (*fn)(void*, int32_t, const void*)) {
      for (const auto& [k, v] :
           *static_cast<const std::unordered_map<int32_t, std::shared_ptr<V>>*>(m)) {
        fn(ctx, k, v.get());
      }
    },
    +[]() -> std::shared_ptr<void> { return std::make_shared<V>(); },
    +[](void* m, int32_t k, std::shared_ptr<void> v) {
      (*static_cast<std::unordered_map<int32_t, std::shared_ptr<V>>*>(m))[k] =
          std::static_pointer_cast<V>(std::move(v));
    },
    +[](void* m) { static_cast<std::unordered_map<int32_t, std::shared_ptr<V>>*>(m)->clear(); },
};

struct FieldInfo {
  uint32_t number;
  FieldKind kind;
  const char* name;        // the record member, as the decoder's texts name it
  const char* proto_name;  // the schema's field name (text form, descriptor)
  void* (*member)(void* msg);
  const MessageMapOps* map_ops = nullptr;  // kMapInt32Message only
  // The map-entry type's name ("DataEntry"), for maps.
  const char* entry_name = nullptr;
};

struct FileInfo;

struct MessageInfo {
  const char* name;                   // "ReplyWhereUser": the decoder's texts
  const char* full_name;              // "protocol.ReplyWhereUser"
  std::span<const FieldInfo> fields;  // in ascending field number
  const DecodeErrors* errors;
  // The message's own decoder: a declared field with another wire type is refused. Off for
  // messages decoded the standard way, which keep such a field as an unknown one.
  bool strict;
  // XXX_unrecognized, to read and to append to (a header shares its bytes with its clones and
  // copies them before the first append).
  const std::string& (*unknown)(const void* msg);
  std::string& (*mutable_unknown)(void* msg);
  const FileInfo* file;
  int index;  // the message's place in its file
};

// A schema file: its name, package and messages in file order.
struct FileInfo {
  const char* name;
  const char* package;
  std::span<const MessageInfo* const> messages;
};

// The address of member `f` of message type `M`, for a field table.
#define KOVO_PROTO_MEMBER(M, f) (+[](void* m) -> void* { return &static_cast<M*>(m)->f; })
// The two unknown-byte accessors of a message type M whose member is XXX_unrecognized.
#define KOVO_PROTO_UNKNOWN(M)                                                                      \
  +[](const void* m) -> const std::string& { return static_cast<const M*>(m)->XXX_unrecognized; }, \
      +[](void* m) -> std::string& { return static_cast<M*>(m)->XXX_unrecognized; }

// The exact length of the encoding.
size_t MessageSize(const MessageInfo& info, const void* msg);
// Encodes msg so that the encoding ends at end; returns its first byte. REQUIRES: room for
// MessageSize bytes before end, and no change to msg since that size was taken.
uint8_t* MarshalBackward(const MessageInfo& info, const void* msg, uint8_t* end);
// Decodes data into msg on top of what it holds (merging).
[[nodiscard]] std::expected<void, Error> UnmarshalMessage(const MessageInfo& info, void* msg,
                                                          std::span<const uint8_t> data);
// Sets every member to its zero value and empties the unknown bytes.
void ResetMessage(const MessageInfo& info, void* msg);
// The compact one-line text form.
std::string MessageText(const MessageInfo& info, const void* msg);

// The protobuf messages of the framework: the header and the message sets.
class Message : public virtual Encodable {
 public:
  virtual void Reset() = 0;
  // The compact one-line text form.
  virtual std::string String() const = 0;
  // The gzip-compressed descriptor of the message's schema file and the message's place in it.
  virtual std::pair<std::span<const uint8_t>, std::vector<int>> Descriptor() const = 0;
  // Marks the type as a protobuf message; does nothing.
  void ProtoMessage() const {}
  virtual const MessageInfo& Info() const = 0;
};

// A message with an encoder and decoder of its own, which the codec calls directly.
class Marshaler {
 public:
  virtual ~Marshaler() = default;
  [[nodiscard]] virtual std::expected<std::vector<uint8_t>, Error> Marshal() const = 0;
  [[nodiscard]] virtual std::expected<void, Error> Unmarshal(std::span<const uint8_t> data) = 0;
};

// The operations of a table-driven message, written once: M derives from TableMessage<M> and
// declares `static const MessageInfo& TypeInfo()`.
template <class M>
class TableMessage : public Message {
 public:
  void Reset() override { ResetMessage(M::TypeInfo(), self()); }
  std::string String() const override { return MessageText(M::TypeInfo(), self()); }
  std::pair<std::span<const uint8_t>, std::vector<int>> Descriptor() const override;
  const MessageInfo& Info() const override { return M::TypeInfo(); }

 protected:
  M* self() { return static_cast<M*>(this); }
  const M* self() const { return static_cast<const M*>(this); }
};

// A table-driven message with its own size, encoder and decoder.
template <class M>
class OwnCodecMessage : public TableMessage<M>, public Marshaler {
 public:
  // The exact length of the encoding.
  int Size() const { return static_cast<int>(MessageSize(M::TypeInfo(), this->self())); }
  // A new array of exactly Size bytes; the error is always empty.
  [[nodiscard]] std::expected<std::vector<uint8_t>, Error> Marshal() const override {
    std::vector<uint8_t> out(MessageSize(M::TypeInfo(), this->self()));
    MarshalBackward(M::TypeInfo(), this->self(), out.data() + out.size());
    return out;
  }
  // Encodes into the first Size bytes of buf, which must have room for them; gives Size.
  [[nodiscard]] std::expected<int, Error> MarshalTo(std::span<uint8_t> buf) const {
    size_t n = MessageSize(M::TypeInfo(), this->self());
    MarshalBackward(M::TypeInfo(), this->self(), buf.data() + n);
    return static_cast<int>(n);
  }
  // Encodes so that the encoding ends at the end of buf, which holds at least Size bytes;
  // gives the number of bytes written. The error is always empty.
  [[nodiscard]] std::expected<int, Error> MarshalToSizedBuffer(std::span<uint8_t> buf) const {
    uint8_t* end = buf.data() + buf.size();
    return static_cast<int>(end - MarshalBackward(M::TypeInfo(), this->self(), end));
  }
  // Decodes data on top of what the message holds.
  [[nodiscard]] std::expected<void, Error> Unmarshal(std::span<const uint8_t> data) override {
    return UnmarshalMessage(M::TypeInfo(), this->self(), data);
  }
};

// The standard encoding of any table-driven message, appended to out (the runtime's generic
// encoder, for messages without one of their own).
void AppendStandard(const Message& m, std::vector<uint8_t>& out);

// The registry of the protobuf runtime: message types by full name and schema files by name
// with their gzip-compressed descriptors. Filled at program start, read afterwards.
// Registers the file's messages (each map-entry type right after its message), then the file.
bool RegisterFile(const FileInfo& file);
// The gzip-compressed descriptor of a registered file (empty when unknown).
std::span<const uint8_t> FileDescriptor(std::string_view file_name);
// The message type registered under full_name; nullptr for an unknown name or a map-entry type.
const MessageInfo* MessageType(std::string_view full_name);
// Whether a type (map-entry types included) is registered under full_name.
bool IsRegisteredType(std::string_view full_name);
// The serialized FileDescriptorProto of file, before compression.
std::string BuildFileDescriptor(const FileInfo& file);

template <class M>
std::pair<std::span<const uint8_t>, std::vector<int>> TableMessage<M>::Descriptor() const {
  const MessageInfo& info = M::TypeInfo();
  return {FileDescriptor(info.file->name), {info.index}};
}

}  // namespace shared::vendra::codec::proto
