/*
 * Manages a message's body storage, fills buffers from streams and supplies messages through two
 * pools. The body is reached through one pointer and size, aimed either at the message's own
 * vector or into a shared frame array.
 */
#include "shared/vendra/message.h"

#include <utility>

namespace shared::vendra {

void Message::SetData(std::vector<uint8_t> bytes) {
  view_.reset();
  owned_ = std::move(bytes);
  // Taken after the move, since the assignment may replace the vector's array.
  data_ = owned_.data();
  size_ = owned_.size();
}

void Message::SetDataView(std::shared_ptr<const std::vector<uint8_t>> storage, size_t offset,
                          size_t size) {
  view_ = std::move(storage);
  // Reads through view_ because storage is empty after the move. The caller must keep offset +
  // size within the array; nothing checks it here.
  data_ = view_->data() + offset;
  size_ = size;
}

void Message::Reset() {
  header_->Reset();
  view_.reset();
  owned_.clear();
  data_ = owned_.data();
  size_ = 0;
}

std::expected<void, Error> ReadFull(Reader& r, std::span<uint8_t> buf) {
  // An empty buffer succeeds without touching the reader.
  size_t got = 0;
  while (got < buf.size()) {
    auto n = r.Read(buf.subspan(got));
    // A read that gives nothing counts as the end of the stream.
    if (n && *n == 0) n = std::unexpected(ErrEOF());
    if (!n) {
      if (got > 0 && n.error() == ErrEOF()) {
        return std::unexpected(ErrUnexpectedEOF());
      }
      return std::unexpected(n.error());
    }
    got += *n;
  }
  return {};
}

std::unique_ptr<Message> DefaultMessagePool::Clone(const Message& src) {
  std::unique_ptr<Message> m = Get();
  // Replaces the pooled message's header with the clone; the body is already empty.
  m->set_header(src.header().Clone());
  return m;
}

std::unique_ptr<Message> DefaultMessagePool::Get() {
  if (std::unique_ptr<Message> m = p_.Take()) return m;
  return codec_->NewMessage();
}

void DefaultMessagePool::Put(std::unique_ptr<Message> m) {
  if (!m) return;
  m->Reset();
  p_.Keep(std::move(m));
}

std::unique_ptr<Message> fakedMessagePool::Clone(const Message& src) {
  std::unique_ptr<Message> m = c_->NewMessage();
  m->set_header(src.header().Clone());
  return m;
}

std::unique_ptr<Message> fakedMessagePool::Get() { return c_->NewMessage(); }

void fakedMessagePool::Put(std::unique_ptr<Message>) {}

}  // namespace shared::vendra
