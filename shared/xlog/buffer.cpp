/*
 * Recycles strings through a locked pool and turns a finished record into one log entry. A record
 * takes its string when constructed, and Output moves it out again, which ends the record.
 */
#include "shared/xlog/buffer.h"

#include <time.h>

#include <cstdio>

namespace shared::xlog {

// Never destroyed: records may still be written by threads that outlive main.
ByteBufferPool& defaultPool = *new ByteBufferPool;

std::unique_ptr<std::string> ByteBufferPool::Get() {
  {
    lib::sync::MutexLock lock(mu_);
    if (!idle_.empty()) {
      std::unique_ptr<std::string> b = std::move(idle_.back());
      idle_.pop_back();
      return b;
    }
  }
  return std::make_unique<std::string>();
}

void ByteBufferPool::Put(std::unique_ptr<std::string> b) {
  if (!b) return;
  b->clear();
  lib::sync::MutexLock lock(mu_);
  // With 256 strings idle, b is not moved from and is freed on return, after the lock is released.
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(b));
}

size_t ByteBufferPool::IdleCount() {
  lib::sync::MutexLock lock(mu_);
  return idle_.size();
}

std::unique_ptr<std::string> GetByteBuffer() { return defaultPool.Get(); }

void PutByteBuffer(std::unique_ptr<std::string> b) { defaultPool.Put(std::move(b)); }

Buffer::Buffer() : buf_(GetByteBuffer()) {}

void Buffer::AppendTimePrefix() {
  const time_t now = time(nullptr);
  tm t;
  localtime_r(&now, &t);
  char stamp[32];
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 print as 2024-03.
  const int n =
      std::snprintf(stamp, sizeof stamp, "\n%04d-%02d-%02d %02d:%02d:%02d ", t.tm_year + 1900,
                    t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  buf_->append(stamp, static_cast<size_t>(n));
}

void Buffer::Output(std::source_location where) {
  if (done_) return;
  // Set before writing, so the record stays finished even when Write throws, and a second Output
  // does nothing.
  done_ = true;
  Level level;
  switch (flag_) {
    case BufferLevelDebug:
      level = Level::kDebug;
      break;
    case BufferLevelInfo:
      level = Level::kInfo;
      break;
    case BufferLevelWarn:
      level = Level::kWarn;
      break;
    case BufferLevelError:
      level = Level::kError;
      break;
    case BufferLevelPanic:
      level = Level::kPanic;
      break;
    case BufferLevelFatal:
      level = Level::kFatal;
      break;
    default:
      PutByteBuffer(std::move(buf_));
      return;
  }
  if (level == Level::kPanic || level == Level::kFatal) {
    // The process unwinds or ends here; the text goes with the record.
    const std::unique_ptr<std::string> text = std::move(buf_);
    // At panic level Write throws; the local owner then frees the text during unwinding, while
    // buf_ is already null and text() gives an empty view.
    Write(level, *text, where);
    return;
  }
  Write(level, *buf_, where);
  PutByteBuffer(std::move(buf_));
}

}  // namespace shared::xlog
