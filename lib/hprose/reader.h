// Reading Hprose values from bytes. The reader keeps the reference table (every `s`, `b`, `g`,
// `D`, `T`, `a`, `m`, `o` takes the next index, a container when its tag is read) and the class
// table; `Reset` starts both afresh at the protocol's reset points. Bad input never crashes: it
// ends the read with an error naming what was wrong. One reader per thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error/error.h"
#include "lib/hprose/value.h"

namespace lib::hprose {

// Nesting of lists, maps and objects deeper than this is refused.
inline constexpr int kMaxDepth = 512;
// Numbers, lengths and counts written with more characters than this are refused.
inline constexpr size_t kMaxNumberLength = 512;

// What `Reader::Read` throws on bad input; `what()` is the error text.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What decoded values may hold in memory at most, times the bytes they were read from.
inline constexpr size_t kDecodeFactor = 32;
// What the requests being decoded at once may hold together, by default.
inline constexpr size_t kMaxDecoding = size_t{256} << 20;

// The memory that the requests being decoded at once hold together, up to a limit.
class DecodePool {
 public:
  explicit DecodePool(size_t limit = kMaxDecoding) : limit_(limit) {}
  void SetLimit(size_t limit) { limit_.store(limit, std::memory_order_relaxed); }
  // Takes `n` bytes; false, taking nothing, when that would pass the limit.
  bool Take(size_t n);
  void Give(size_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }
  size_t held() const { return held_.load(std::memory_order_relaxed); }

 private:
  std::atomic<size_t> limit_;
  std::atomic<size_t> held_{0};
};

// What one request's decoded values may hold: at most `limit` bytes, and what a pool (when
// given) has left. A reader charges it before it allocates; past either bound the read fails
// with a DecodeError. What it took from the pool goes back when the budget ends.
class DecodeBudget {
 public:
  explicit DecodeBudget(size_t limit, DecodePool* pool = nullptr) : limit_(limit), pool_(pool) {}
  ~DecodeBudget() {
    if (pool_ != nullptr) pool_->Give(taken_);
  }
  DecodeBudget(const DecodeBudget&) = delete;
  DecodeBudget& operator=(const DecodeBudget&) = delete;

  void Charge(size_t n);
  size_t used() const { return used_; }

 private:
  size_t limit_;
  size_t used_ = 0;
  size_t taken_ = 0;  // from the pool, in steps of kPoolStep
  DecodePool* pool_;
};

class Reader {
 public:
  // `data` (and `budget`, when given) must stay alive while the reader is used. Without a budget
  // the reader may hold up to kDecodeFactor times the bytes of `data`.
  explicit Reader(std::string_view data, DecodeBudget* budget = nullptr)
      : data_(data), budget_(budget) {
    if (budget_ == nullptr) {
      own_budget_.emplace(kDecodeFactor * data.size());
      budget_ = &*own_budget_;
    }
  }

  // Reads one value. Throws DecodeError on bad input.
  Value Read();
  // The same without exceptions.
  [[nodiscard]] std::expected<Value, lib::Error> ReadValue();

  // Reads the value whose tag `tag` was already consumed with Next().
  Value ReadAfterTag(char tag) { return ReadTagged(tag, 0); }

  // Reads a text value (`s`, `u`, `e`, `g` or a reference to a text) as a method name is read.
  std::string ReadText();

  // Fresh reference and class tables.
  void Reset() {
    refs_.clear();
    pending_.clear();
    classes_.clear();
  }

  size_t position() const { return pos_; }
  bool AtEnd() const { return pos_ >= data_.size(); }
  // The next byte without consuming it; 0 at the end.
  char Peek() const { return pos_ < data_.size() ? data_[pos_] : '\0'; }
  // Consumes the next byte; throws DecodeError at the end.
  char Next();
  std::string_view rest() const { return data_.substr(pos_ < data_.size() ? pos_ : data_.size()); }

 private:
  Value ReadTagged(char tag, int depth);
  Value ReadString(bool track);
  // Steps over `units` UTF-16 units; `one_char` reads a single character of 1 to 4 bytes (`u`).
  std::string ReadUtf16Units(size_t units, bool one_char = false);
  Value ReadBytes();
  Value ReadGuid();
  Value ReadDateTime(char tag);
  Value ReadList(int depth);
  Value ReadMap(int depth);
  Value ReadClassThenObject(int depth);
  Value ReadObject(int depth);
  Value ReadRef();
  // Characters up to `end` (consumed, not returned), at most kMaxNumberLength of them.
  std::string_view ReadUntil(char end);
  // A non-negative count or length up to `end`; empty means 0. At most `limit`.
  size_t ReadCount(char end, size_t limit);
  size_t Track();
  void Charge(size_t n) { budget_->Charge(n); }
  void Fill(size_t index, const Value& v) {
    refs_[index] = v;
    pending_[index] = false;
  }
  [[noreturn]] void Fail(const std::string& text) const;

  std::string_view data_;
  DecodeBudget* budget_;
  std::optional<DecodeBudget> own_budget_;
  size_t pos_ = 0;
  std::vector<Value> refs_;
  std::vector<bool> pending_;  // true while the container at that index is still being read
  std::vector<std::shared_ptr<const ClassDef>> classes_;
};

}  // namespace lib::hprose
