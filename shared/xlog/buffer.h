// `Buffer`: a multi-line log record that collects the steps of a longer operation and is written
// once, as one entry at one level, when the operation ends. Its text lives in a buffer taken from
// `defaultPool` and given back when the record is output.
//
// A Buffer belongs to one thread at a time (the one that made it, or the one it is handed to);
// the pool is safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "lib/gofmt/gofmt.h"
#include "lib/sync/mutex.h"
#include "shared/xlog/xlog.h"

namespace shared::xlog {

// Levels of a record (`Buffer::Flag`) and the logger level each is written at.
inline constexpr int8_t BufferLevelUnspecified = 0;  // not written
inline constexpr int8_t BufferLevelDebug = 1;
inline constexpr int8_t BufferLevelInfo = 2;
inline constexpr int8_t BufferLevelWarn = 3;
inline constexpr int8_t BufferLevelError = 4;
inline constexpr int8_t BufferLevelPanic = 5;  // written, then PanicError is thrown
inline constexpr int8_t BufferLevelFatal = 6;  // written, then the process ends with status 1

// A pool of growable text buffers. A buffer taken from it is empty.
class ByteBufferPool {
 public:
  constexpr ByteBufferPool() = default;
  std::unique_ptr<std::string> Get();
  // Empties `b` and keeps it for a later Get; a null `b` is ignored.
  void Put(std::unique_ptr<std::string> b);
  // How many buffers are waiting to be reused.
  size_t IdleCount();

 private:
  static constexpr size_t kMaxIdle = 256;  // buffers beyond this many idle ones are freed
  lib::sync::Mutex mu_;
  std::vector<std::unique_ptr<std::string>> idle_ GUARDED_BY(mu_);
};

extern ByteBufferPool& defaultPool;

std::unique_ptr<std::string> GetByteBuffer();
void PutByteBuffer(std::unique_ptr<std::string> b);

class Buffer {
 public:
  Buffer();  // an empty record at BufferLevelUnspecified
  Buffer(Buffer&&) noexcept = default;
  Buffer& operator=(Buffer&&) noexcept = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // Append the formatted text unless the record was already written. A format without
  // arguments is appended unchanged; an empty format appends the arguments joined as by Sprint.
  template <class... Ts>
  void Appendf(std::string_view format, const Ts&... args) {
    if (!done_) write(format, args...);
  }
  template <class... Ts>
  void Append(const Ts&... args) {
    if (!done_) write(std::string_view(), args...);
  }
  // Unless already written: a line end, the local time ("2006-01-02 15:04:05"), a blank, then
  // the formatted text.
  template <class... Ts>
  void AppendfWithTime(std::string_view format, const Ts&... args) {
    if (done_) return;
    AppendTimePrefix();
    write(format, args...);
  }

  void Flag(int8_t level) { flag_ = level; }
  void Info() { flag_ = BufferLevelInfo; }
  void Error() { flag_ = BufferLevelError; }

  // Unless already written: writes the collected text as one entry at the level of the flag
  // (nothing for BufferLevelUnspecified or a value outside 1 to 6), gives the text buffer back to
  // `defaultPool` and marks the record written. At panic level PanicError is thrown after the
  // entry and at fatal level the process ends with status 1; the text buffer is not given back.
  void Output(std::source_location where = std::source_location::current());

  int8_t flag() const { return flag_; }
  bool done() const { return done_; }
  // The text collected so far; empty once written.
  std::string_view text() const { return buf_ ? std::string_view(*buf_) : std::string_view(); }

 private:
  template <class... Ts>
  void write(std::string_view format, const Ts&... args) {
    if constexpr (sizeof...(Ts) == 0) {
      buf_->append(format);
    } else if (format.empty()) {
      buf_->append(lib::gofmt::Sprint(args...));
    } else {
      buf_->append(lib::gofmt::Sprintf(format, args...));
    }
  }
  void AppendTimePrefix();

  std::unique_ptr<std::string> buf_;  // null once written
  int8_t flag_ = BufferLevelUnspecified;
  bool done_ = false;
};

// A new record at BufferLevelUnspecified holding the formatted first text.
template <class... Ts>
Buffer NewBufferf(std::string_view format, const Ts&... args) {
  Buffer b;
  b.Appendf(format, args...);
  return b;
}

}  // namespace shared::xlog
