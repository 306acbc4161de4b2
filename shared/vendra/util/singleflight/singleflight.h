// A create-once cache: `Group` maps a key to a value that only the first caller creates, while
// callers that come during the creation wait for it. A failed creation leaves no entry. A value
// that the checker no longer accepts is replaced on the next lookup.
//
// Values are shared pointers; a missing value is nullptr. Every operation is safe from any
// thread. A creator runs on the thread of the caller that stored the waiting entry and must not
// look up its own key; callers waiting for a creation wait without a time limit.
//
// Entries are removed only while they still hold what the caller judged (DeleteValue, and the
// lookup that found a refused value), so a value stored by another caller in between is never
// lost from the cache while it stays in use.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/sync/mutex.h"
#include "shared/vendra/error.h"

namespace shared::vendra::util::singleflight {

// "value exception": the creation this caller waited for failed.
const Error& ErrValueException();

template <class V>
class Group {
 public:
  using ValuePtr = std::shared_ptr<V>;
  using NewFunc = std::function<std::expected<ValuePtr, Error>()>;
  // Whether a cached value is still good.
  using CheckerFunc = std::function<bool(const ValuePtr&)>;

  // Without a checker every present value is accepted.
  explicit Group(CheckerFunc checker = nullptr) : checker(std::move(checker)) {}
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  // The key's value: a present value the checker accepts, else one made by fn. A caller that
  // finds another caller's creation under way waits for it and gets its value, or
  // ErrValueException when it failed; fn's own error comes back unchanged.
  [[nodiscard]] std::expected<ValuePtr, Error> Get(const std::string& key, const NewFunc& fn) {
    if (std::shared_ptr<entry> e = find(key)) {
      ValuePtr v = e->wait();
      if (v && (!checker || checker(v))) return v;
      eraseEntry(key, e);
    }
    auto mine = std::make_shared<entry>();
    std::shared_ptr<entry> other;
    {
      lib::sync::WriterMutexLock lock(mu);
      auto [it, inserted] = m.try_emplace(key, mine);
      if (!inserted) other = it->second;
    }
    if (other) {
      if (ValuePtr v = other->wait()) return v;
      return std::unexpected(ErrValueException());
    }
    std::expected<ValuePtr, Error> made = fn();
    if (!made || !*made) {
      eraseEntry(key, mine);
      mine->finish(nullptr);
      if (!made) return std::unexpected(made.error());
      return std::unexpected(ErrValueException());
    }
    mine->finish(*made);
    return *made;
  }

  // Removes the key's entry, whatever it holds.
  void Delete(const std::string& key) {
    lib::sync::WriterMutexLock lock(mu);
    m.erase(key);
  }

  // Removes the key's entry only while it holds v; true when it did.
  bool DeleteValue(const std::string& key, const ValuePtr& v) {
    lib::sync::WriterMutexLock lock(mu);
    auto it = m.find(key);
    if (it == m.end() || !it->second->holds(v)) return false;
    m.erase(it);
    return true;
  }

  // The present values (entries still being created are left out), in no fixed order.
  std::vector<std::pair<std::string, ValuePtr>> Values() {
    std::vector<std::pair<std::string, ValuePtr>> out;
    lib::sync::ReaderMutexLock lock(mu);
    for (const auto& [k, e] : m) {
      if (ValuePtr v = e->peek()) out.emplace_back(k, std::move(v));
    }
    return out;
  }

 private:
  // One key's value: being created until finish, then present (or failed: nullptr).
  class entry {
   public:
    ValuePtr wait() {
      lib::sync::MutexLock lock(emu);
      cv.Wait(emu, [this]() REQUIRES(emu) { return done; });
      return value;
    }
    ValuePtr peek() {
      lib::sync::MutexLock lock(emu);
      return done ? value : nullptr;
    }
    bool holds(const ValuePtr& v) {
      lib::sync::MutexLock lock(emu);
      return done && value == v;
    }
    void finish(ValuePtr v) {
      {
        lib::sync::MutexLock lock(emu);
        value = std::move(v);
        done = true;
      }
      cv.NotifyAll();
    }

   private:
    lib::sync::Mutex emu;
    lib::sync::CondVar cv;
    bool done GUARDED_BY(emu) = false;
    ValuePtr value GUARDED_BY(emu);
  };

  std::shared_ptr<entry> find(const std::string& key) {
    lib::sync::ReaderMutexLock lock(mu);
    auto it = m.find(key);
    return it == m.end() ? nullptr : it->second;
  }

  // Removes the key's entry only while it is e.
  void eraseEntry(const std::string& key, const std::shared_ptr<entry>& e) {
    lib::sync::WriterMutexLock lock(mu);
    auto it = m.find(key);
    if (it != m.end() && it->second == e) m.erase(it);
  }

  lib::sync::SharedMutex mu;
  std::unordered_map<std::string, std::shared_ptr<entry>> m GUARDED_BY(mu);
  const CheckerFunc checker;
};

}  // namespace shared::vendra::util::singleflight
