// The in-memory frame of the internal RPC framework and the interfaces that the frame protocol,
// the codecs and the message pools implement.
//
// A `Message` is one frame: a `Header` and the body bytes (`Data`). A message, its header and its
// body belong to the one thread that handles the frame. The body of a frame that was read is a
// view into the one array that holds the whole frame; the message keeps that array alive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "shared/vendra/error.h"
#include "shared/vendra/sync_pool.h"

namespace shared::vendra {

// Kinds of frame (`Header::GetType`).
inline constexpr uint32_t MessageTypeUnknown = 0;
inline constexpr uint32_t MessageTypeReserved1 = 1;
inline constexpr uint32_t MessageTypeReserved2 = 2;
inline constexpr uint32_t MessageTypeReserved3 = 3;
inline constexpr uint32_t MessageTypeReserved4 = 4;
inline constexpr uint32_t MessageTypeReserved5 = 5;
inline constexpr uint32_t MessageTypeReserved6 = 6;
inline constexpr uint32_t MessageTypeReserved7 = 7;
inline constexpr uint32_t MessageTypeReserved8 = 8;
inline constexpr uint32_t MessageTypeHeartbeat = 9;
inline constexpr uint32_t MessageTypeReserved10 = 10;
inline constexpr uint32_t MessageTypeRequest = 11;
inline constexpr uint32_t MessageTypeResponse = 12;

// Outcomes of a call (`Header::GetStatus`).
inline constexpr uint32_t StatusOK = 0;
inline constexpr uint32_t StatusSystemError = 1;
inline constexpr uint32_t StatusUserError = 2;

// The framework's own metadata key: a call that wants no reply.
inline constexpr std::string_view kIgnoreReplyKey = "vendra_ignore_reply";

// Anything a codec encodes or decodes; each codec accepts its own kind and refuses the others.
class Encodable {
 public:
  virtual ~Encodable() = default;
};

using MetaData = std::unordered_map<std::string, std::string>;
using MetaDataPtr = std::shared_ptr<MetaData>;

// A frame header, read and written by the framework through this interface (slot order).
// Not safe for use from two threads at once; a clone shares its metadata map with its source.
class Header : public virtual Encodable {
 public:
  // A new header with the same values; the metadata map and the retained unknown-field bytes
  // are shared with this one.
  virtual std::shared_ptr<Header> Clone() const = 0;
  virtual const std::string& GetError() const = 0;
  // The value under key, or the empty text when the key or the map is missing.
  virtual const std::string& GetMeta(const std::string& key) const = 0;
  // The map itself (nullptr when there is none).
  virtual const MetaDataPtr& GetMetaData() const = 0;
  virtual const std::string& GetMethod() const = 0;
  virtual uint64_t GetSeq() const = 0;
  virtual const std::string& GetService() const = 0;
  virtual uint32_t GetStatus() const = 0;
  virtual uint32_t GetType() const = 0;
  // Whether key is present (an empty value counts as present).
  virtual bool MetaIsExist(const std::string& key) const = 0;
  // Clears every field, the map reference and the retained unknown-field bytes.
  virtual void Reset() = 0;
  virtual void SetError(std::string v) = 0;
  // Makes a map of its own when the header has none, then sets the entry (in a map shared with
  // a clone, the entry shows in both).
  virtual void SetMeta(const std::string& key, std::string value) = 0;
  // Installs the given map itself, not a copy.
  virtual void SetMetaData(MetaDataPtr m) = 0;
  virtual void SetMethod(std::string v) = 0;
  virtual void SetSeq(uint64_t v) = 0;
  virtual void SetService(std::string v) = 0;
  virtual void SetStatus(uint32_t v) = 0;
  virtual void SetType(uint32_t v) = 0;
};

// One frame: header and body.
class Message {
 public:
  explicit Message(std::shared_ptr<Header> header) : header_(std::move(header)) {}
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;

  Header& header() const { return *header_; }
  const std::shared_ptr<Header>& header_ptr() const { return header_; }
  void set_header(std::shared_ptr<Header> h) { header_ = std::move(h); }

  // The body bytes.
  std::span<const uint8_t> Data() const { return {data_, size_}; }
  // Makes bytes the body, owned by the message.
  void SetData(std::vector<uint8_t> bytes);
  // Makes size bytes of storage from offset on the body, without copying.
  void SetDataView(std::shared_ptr<const std::vector<uint8_t>> storage, size_t offset, size_t size);
  // Resets the header and empties the body, keeping an owned body's capacity.
  void Reset();

  // The header's operations, offered by the message itself.
  const std::string& GetService() const { return header_->GetService(); }
  const std::string& GetMethod() const { return header_->GetMethod(); }
  const std::string& GetError() const { return header_->GetError(); }
  const MetaDataPtr& GetMetaData() const { return header_->GetMetaData(); }
  const std::string& GetMeta(const std::string& key) const { return header_->GetMeta(key); }
  bool MetaIsExist(const std::string& key) const { return header_->MetaIsExist(key); }
  uint64_t GetSeq() const { return header_->GetSeq(); }
  uint32_t GetType() const { return header_->GetType(); }
  uint32_t GetStatus() const { return header_->GetStatus(); }
  void SetService(std::string v) { header_->SetService(std::move(v)); }
  void SetMethod(std::string v) { header_->SetMethod(std::move(v)); }
  void SetError(std::string v) { header_->SetError(std::move(v)); }
  void SetMeta(const std::string& key, std::string v) { header_->SetMeta(key, std::move(v)); }
  void SetMetaData(MetaDataPtr m) { header_->SetMetaData(std::move(m)); }
  void SetSeq(uint64_t v) { header_->SetSeq(v); }
  void SetType(uint32_t v) { header_->SetType(v); }
  void SetStatus(uint32_t v) { header_->SetStatus(v); }

 private:
  std::shared_ptr<Header> header_;
  std::vector<uint8_t> owned_;                        // the body when set by SetData
  std::shared_ptr<const std::vector<uint8_t>> view_;  // the frame array a read body points into
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// Encodes and decodes headers and bodies (slot order). Implementations are stateless and safe
// from any thread.
class Codec {
 public:
  virtual ~Codec() = default;
  // Resets message, then decodes data into it.
  [[nodiscard]] virtual std::expected<void, Error> Decode(std::span<const uint8_t> data,
                                                          Encodable& message) const = 0;
  // A new array owned by the caller.
  [[nodiscard]] virtual std::expected<std::vector<uint8_t>, Error> Encode(
      const Encodable& message) const = 0;
  // A message with a new empty header of this codec's kind and no body.
  virtual std::unique_ptr<Message> NewMessage() const = 0;
};

// A byte stream (a connection).
class Reader {
 public:
  virtual ~Reader() = default;
  // Reads at least one and at most buf.size() bytes (buf is never empty). The end of the stream
  // is ErrEOF itself.
  [[nodiscard]] virtual std::expected<size_t, Error> Read(std::span<uint8_t> buf) = 0;
};

// Reads exactly buf.size() bytes: ErrEOF when the stream ends before the first byte,
// ErrUnexpectedEOF when it ends after some, any other read error unchanged.
[[nodiscard]] std::expected<void, Error> ReadFull(Reader& r, std::span<uint8_t> buf);

// The frame format (slot order).
class Protocol {
 public:
  virtual ~Protocol() = default;
  // Reads exactly one frame into message, whose header must be of the codec's kind.
  [[nodiscard]] virtual std::expected<void, Error> DecodeMessage(Reader& r, Message& message) = 0;
  // For a reader that gathers a connection's bytes itself: the length of the whole frame that
  // begins `head` (the bytes that arrived so far), 0 while too few have arrived to tell, or the
  // error DecodeMessage would answer for the frame's start.
  [[nodiscard]] virtual std::expected<size_t, Error> FrameLength(std::span<const uint8_t> head) = 0;
  // Appends the frame of message to buffer; on failure nothing is appended.
  [[nodiscard]] virtual std::expected<void, Error> EncodeMessage(const Message& message,
                                                                 std::vector<uint8_t>& buffer) = 0;
  // The codec of the headers; set before the first frame.
  virtual void SetCodec(const Codec* codec) = 0;
};

// Messages for reuse (slot order).
class MessagePool {
 public:
  virtual ~MessagePool() = default;
  // A message whose header is the clone of src's header, with an empty body.
  virtual std::unique_ptr<Message> Clone(const Message& src) = 0;
  virtual std::unique_ptr<Message> Get() = 0;
  virtual void Put(std::unique_ptr<Message> m) = 0;
};

// Keeps messages for reuse: Put resets a message (header reset, body emptied) and holds it.
class DefaultMessagePool : public MessagePool {
 public:
  explicit DefaultMessagePool(const Codec* codec) : codec_(codec) {}
  std::unique_ptr<Message> Clone(const Message& src) override;
  std::unique_ptr<Message> Get() override;
  void Put(std::unique_ptr<Message> m) override;

 private:
  const Codec* codec_;  // its NewMessage makes a message when none is spare
  SyncPool<Message> p_;
};

// Pools nothing: Get makes a new message, Put drops it.
class fakedMessagePool : public MessagePool {
 public:
  explicit fakedMessagePool(const Codec* codec) : c_(codec) {}
  std::unique_ptr<Message> Clone(const Message& src) override;
  std::unique_ptr<Message> Get() override;
  void Put(std::unique_ptr<Message> m) override;

 private:
  const Codec* c_;
};

}  // namespace shared::vendra
