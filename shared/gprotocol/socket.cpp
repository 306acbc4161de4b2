/*
 * Drives a link from one blocking read loop: received bytes pile up in a buffer, pass the filter,
 * are decoded, and each message with a known id is handed to the task starter. Writers meet at the
 * send lock, where a caller that finds no write under way writes its own bytes and then whatever
 * others queued meanwhile. Closing has two stages: Close shuts the connection down, which wakes
 * blocked reads and writes, and fires the stop signal, while the descriptor number is released
 * later, by the end of Run or by the destructor. Hooks, watchers and handlers are called with none
 * of this file's locks held, so they may call back into the link.
 */
#include "shared/gprotocol/socket.h"

#include <arpa/inet.h>
#include <execinfo.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "shared/gprotocol/log.h"

namespace shared::gprotocol {
namespace {

std::string Stack() {
  void* frames[64];
  int n = backtrace(frames, 64);
  std::string out;
  // backtrace_symbols returns one allocated block holding both the array and its strings, so the
  // single free below releases everything. On null the trace is simply empty.
  char** names = backtrace_symbols(frames, n);
  if (names == nullptr) return out;
  for (int i = 0; i < n; ++i) {
    out += names[i];
    out += '\n';
  }
  free(names);
  return out;
}

lib::Error ErrnoError(const char* op, int err) {
  return lib::Error(std::string(op) + ": " + std::strerror(err));
}

}  // namespace

// MessageTable

void MessageTable::Handle(uint16_t id, HandlerFunc fn) {
  lib::sync::WriterMutexLock lock(mu_);
  // Stored behind a shared pointer so that replacing an entry leaves the old function alive for
  // tasks that already hold it.
  fns_[id] = std::make_shared<const HandlerFunc>(std::move(fn));
}

// Returns shared ownership, so the caller runs the handler after the lock is gone and a handler
// may itself call Handle.
std::shared_ptr<const HandlerFunc> MessageTable::Find(uint16_t id) const {
  lib::sync::ReaderMutexLock lock(mu_);
  auto it = fns_.find(id);
  return it == fns_.end() ? nullptr : it->second;
}

// StopSignal

bool StopSignal::Close() {
  std::map<int, std::function<void()>> watchers;
  {
    lib::sync::MutexLock lock(mu_);
    if (closed_) return false;
    closed_ = true;
    // Taken out under the lock but run after it is released, so a watcher may call this signal
    // again without blocking on its mutex.
    watchers.swap(watchers_);
  }
  cv_.NotifyAll();
  for (auto& [id, fn] : watchers) fn();
  return true;
}

bool StopSignal::IsClosed() const {
  lib::sync::MutexLock lock(mu_);
  return closed_;
}

bool StopSignal::WaitFor(std::chrono::milliseconds timeout) const {
  lib::sync::MutexLock lock(mu_);
  return cv_.WaitFor(mu_, timeout, [this]() REQUIRES(mu_) { return closed_; });
}

// The closed check and the insertion share one lock hold, so a Close running alongside either
// finds the watcher in the map or has already set the flag, in which case `fn` runs here. Ids
// start at 1; 0 means nothing was registered.
int StopSignal::AddWatcher(std::function<void()> fn) {
  {
    lib::sync::MutexLock lock(mu_);
    if (!closed_) {
      int id = ++next_id_;
      watchers_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void StopSignal::RemoveWatcher(int id) {
  lib::sync::MutexLock lock(mu_);
  // Erasing an id that is not in the map does nothing, so passing the 0 of an already closed
  // signal is harmless.
  watchers_.erase(id);
}

// ReplySlot

ReplySlot::TakeResult ReplySlot::Take(std::chrono::milliseconds timeout, StopSignal& stop) {
  // Registered before the wait begins, so a stop that is already closed closes the slot right here
  // instead of going unnoticed until the time-out.
  const int watcher = stop.AddWatcher([this] { slot_.Close(); });
  auto got = slot_.Take(timeout);
  stop.RemoveWatcher(watcher);
  switch (got.status) {
    case lib::sync::OneSlot<Message>::Status::kValue:
      return {TakeStatus::kMessage, std::move(got.value)};
    case lib::sync::OneSlot<Message>::Status::kClosed:
      return {TakeStatus::kStopped, std::nullopt};
    case lib::sync::OneSlot<Message>::Status::kTimeout:
      break;
  }
  return {TakeStatus::kTimeout, std::nullopt};
}

// Socket

Socket::Socket(int fd, std::shared_ptr<const MessageTable> messages)
    : fd_(fd), messages_(std::move(messages)) {
  // This points into the table, which stays alive because messages_ shares ownership of it.
  if (messages_) decode_.routes = &messages_->routes();
  // An empty start function picks the default, so tasks_ is set even when the owner never chooses
  // a starter.
  SetTaskStarter({});
}

SocketPtr Socket::NewSocket(int fd, std::shared_ptr<const MessageTable> messages) {
  // The constructor is private, which rules out make_shared. The object must be owned by a
  // shared_ptr because Run and Dispatch call shared_from_this.
  return SocketPtr(new Socket(fd, std::move(messages)));
}

Socket::~Socket() {
  lib::sync::MutexLock lock(fd_mu_);
  // Covers a socket whose Run never finished. After Run the flag is set, and closing again could
  // hit a descriptor that has since been given the same number.
  if (!fd_closed_) ::close(fd_);
}

void Socket::Run() {
  const auto interval = heartbeat_interval_;
  if (interval.count() > 0) {
    // The heartbeat task holds its own reference, so the socket outlives the loop even if the
    // owner lets go. If the task is refused, the link still runs, without heartbeats.
    SocketPtr self = shared_from_this();
    if (!tasks_->Start([self, interval] { self->HeartbeatLoop(interval); })) {
      LogError("cannot start the heartbeat task of a platform link");
    }
  }
  try {
    ReadLoop();
  } catch (...) {
    // A failure raised while decoding or by a hook ends the reading like a read error.
  }
  StopHeartbeat();
  std::shared_ptr<Notify> notify;
  {
    lib::sync::MutexLock lock(mu_);
    // Copied out so that the hook runs without mu_ and can call methods that take it, such as
    // GetLastError.
    notify = notify_;
  }
  if (notify) {
    try {
      notify->OnClose(*this);
    } catch (...) {
    }
  }
  Close();
  // The descriptor is released only here, once no read can use it, and only while no write
  // does, so that a reused descriptor number is never written to.
  lib::sync::MutexLock send_lock(send_mu_);
  // Set before waiting: new posts now fail, so the queue stops growing and the caller writing at
  // the moment can drain it and finish.
  send_closed_ = true;
  // Post notifies at its end only when this count is above 0, so an uncounted wait here could
  // sleep on after the last write.
  ++send_waiters_;
  send_cv_.Wait(send_mu_, [this]() REQUIRES(send_mu_) { return !writing_; });
  --send_waiters_;
  lib::sync::MutexLock lock(fd_mu_);
  if (!fd_closed_) {
    ::close(fd_);
    fd_closed_ = true;
  }
}

void Socket::ReadLoop() {
  Bytes buf;
  buf.reserve(ReadBufSize);
  uint8_t area[ReadBufSize];
  bool dropping = false;  // inside a run of dropped frames, which is logged once
  for (;;) {
    const int64_t deadline_ms = read_timeout_ms_.load();
    if (deadline_ms > 0) {
      pollfd p{fd_, POLLIN, 0};
      // poll takes an int, so a longer deadline is capped: 3000000000 ms becomes 2147483647 ms.
      // The setting is reloaded each round, so a change applies from the next wait.
      int rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(deadline_ms, INT32_MAX)));
      if (rc == 0) {
        std::shared_ptr<Notify> notify;
        {
          lib::sync::MutexLock lock(mu_);
          notify = notify_;
        }
        if (notify) notify->OnReadTimeOut(*this);
        // A passed deadline does not end the link by itself; a hook that wants that has to call
        // Close.
        continue;
      }
    }
    ssize_t n = ::recv(fd_, area, sizeof(area), 0);
    // Zero means the stream ended, either because the peer finished sending or because a local
    // Close shut the connection down. Both are recorded as "EOF".
    if (n == 0) {
      lib::sync::MutexLock lock(mu_);
      last_error_ = lib::Error("EOF");
      return;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      lib::sync::MutexLock lock(mu_);
      last_error_ = ErrnoError("read", errno);
      return;
    }
    buf.insert(buf.end(), area, area + n);

    // Fetched once per read, so a filter set while this batch is being decoded first applies to
    // the next read.
    std::shared_ptr<Filter> filter;
    {
      lib::sync::MutexLock lock(mu_);
      filter = filter_;
    }
    // The filter sees everything still undecoded, including the start of a frame left from earlier
    // reads, and consuming discards all of it.
    if (filter && filter->OnRecv(*this, buf)) {
      buf.clear();
      continue;
    }
    decode_.dataType = data_type_.load();
    size_t pos = 0;
    for (;;) {
      DecodeResult r = Decode(decode_, std::span<const uint8_t>(buf).subspan(pos));
      // Nothing consumed and no message means the rest is an incomplete frame, which has to wait
      // for more bytes.
      if (r.consumed == 0 && !r.message) break;
      pos += r.consumed;
      if (r.close) {
        LogWarn(std::string("platform link closed: ") + r.dropped +
                ", msgid: " + std::to_string(r.dropped_header.MessageID) +
                ", len: " + std::to_string(r.dropped_header.Len));
        lib::sync::MutexLock lock(mu_);
        last_error_ = lib::Error(r.dropped);
        return;
      }
      if (r.dropped) {
        if (!dropping) {
          LogWarn(std::string("platform frame dropped: ") + r.dropped +
                  ", msgid: " + std::to_string(r.dropped_header.MessageID) +
                  ", len: " + std::to_string(r.dropped_header.Len));
        }
        // Only a completed message ends the run; parts still being gathered leave the flag alone.
        dropping = true;
        continue;
      }
      if (!r.message) continue;  // a part of a message being gathered
      dropping = false;
      if (filter && filter->OnMessage(*this, *r.message)) continue;
      Dispatch(std::move(*r.message));
    }
    // Done once per read instead of once per frame, so the tail is moved only once. With 50 bytes
    // buffered and two frames of 20 decoded, pos is 40 and the last 10 bytes move to the front for
    // the next read.
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(pos));
  }
}

// Each message gets its own task, so handlers of one link can overlap and finish in a different
// order than their messages arrived. An unknown id, or a link without a table, is logged and the
// message discarded.
void Socket::Dispatch(Message msg) {
  const uint16_t id = msg.header.MessageID;
  std::shared_ptr<const HandlerFunc> fn = messages_ ? messages_->Find(id) : nullptr;
  if (!fn) {
    LogLine(std::string("routerHandler : message[id:") + std::to_string(id) + "] not found");
    return;
  }
  SocketPtr self = shared_from_this();
  (void)tasks_->Start([self, fn, msg = std::move(msg)]() mutable {
    // The message ends with its handler, not with the task's closure: its room is freed as soon
    // as it has been handled.
    const Message handled = std::move(msg);
    // Exceptions stop here, so a failing handler costs a log entry but neither its task's thread
    // nor the link.
    try {
      (*fn)(self, handled);
    } catch (const std::exception& e) {
      LogLine(std::string("panic: ") + e.what() + "\r\n" + Stack());
    } catch (...) {
      LogLine("panic: unknown failure\r\n" + Stack());
    }
  });
}

void Socket::SetTaskStarter(shared::utils::StartFunc start) {
  // Replaces the starter without a lock, while Dispatch and Run use it unguarded; hence the rule
  // to call this before Run.
  tasks_ = std::make_unique<shared::utils::TaskStarter>(
      "platform link", std::move(start), [](const std::string& line) { LogError(line); });
}

// Goes straight to Dispatch, so the filter's OnMessage is not asked. The copy is needed because
// Dispatch takes the message over.
void Socket::CallNotify(const Message& msg) { Dispatch(Message(msg)); }

void Socket::HeartbeatLoop(std::chrono::milliseconds interval) {
  auto next = std::chrono::steady_clock::now() + interval;
  for (;;) {
    {
      lib::sync::MutexLock lock(hb_mu_);
      if (hb_cv_.WaitUntil(hb_mu_, next, [this]() REQUIRES(hb_mu_) { return hb_stop_; })) return;
    }
    // Counted from the previous due time, not from now, so slow sends do not shift the schedule:
    // with a 10 s interval and a 2 s send, beats still fall at 10, 20 and 30 s. After a longer
    // stall, overdue beats follow at once until the schedule is caught up.
    next += interval;
    Message m = NewMessage(MsgIDKeepAlive);
    m.body = NewMsgHeart(1).ToBytes();
    auto sent = Send(std::move(m));
    // A failed beat is only logged; the loop ends solely through StopHeartbeat.
    if (!sent) LogLine("heartbeat error: " + sent.error().text());
  }
}

void Socket::StopHeartbeat() {
  {
    lib::sync::MutexLock lock(hb_mu_);
    // Set under the lock, so the loop cannot check the flag and then miss the notification.
    // Nothing here waits for the loop to exit; a beat being sent may still finish.
    hb_stop_ = true;
  }
  hb_cv_.NotifyAll();
}

void Socket::Close() {
  // The descriptor is shut before the stop is signalled, so whoever the stop wakes finds writes
  // on this link failing rather than going out on a link that is being closed.
  {
    lib::sync::MutexLock lock(fd_mu_);
    // Shutdown wakes a blocked recv or poll yet keeps the number reserved while they may still use
    // it. The flag keeps a late Close from shutting down an unrelated descriptor that reuses the
    // number.
    if (!fd_closed_) ::shutdown(fd_, SHUT_RDWR);
  }
  stop_.Close();
}

std::expected<void, lib::Error> Socket::Send(Message msg) {
  if (is_websocket_) msg.header.Flag = 0;
  Bytes bytes = msg.Encode();
  return PostByte(bytes);
}

std::expected<void, lib::Error> Socket::SendQueued(Message msg, SendFailed failed) {
  if (is_websocket_) msg.header.Flag = 0;
  Bytes bytes = msg.Encode();
  return Post(bytes, &failed);
}

std::expected<void, lib::Error> Socket::PostByte(std::span<const uint8_t> bytes) {
  return Post(bytes, nullptr);
}

// A null `failed` means the caller waits for the outcome; otherwise a queued frame returns at
// once. Whoever finds writing_ false becomes the writer, for itself and for those who queue behind
// it.
std::expected<void, lib::Error> Socket::Post(std::span<const uint8_t> bytes, SendFailed* failed) {
  lib::sync::MutexLock lock(send_mu_);
  if (send_closed_) return std::unexpected(lib::Error("use of closed network connection"));
  if (writing_) {
    send_queue_.insert(send_queue_.end(), bytes.begin(), bytes.end());
    if (failed != nullptr) {
      // `end` is the queue size after the append, so frames of 100 and 50 bytes get the ends 100
      // and 150. The hook is moved from only on this path.
      queued_.push_back(Queued{send_queue_.size(), std::move(*failed), nullptr});
      return {};
    }
    // Lives on this caller's stack; the queue entry may point to it because the caller does not
    // leave before `done` is set.
    SendWait wait;
    queued_.push_back(Queued{send_queue_.size(), nullptr, &wait});
    ++send_waiters_;
    send_cv_.Wait(send_mu_, [&wait] { return wait.done; });
    --send_waiters_;
    if (wait.err) return std::unexpected(std::move(*wait.err));
    return {};
  }
  writing_ = true;
  lock.Unlock();
  WriteResult own = WriteAll(bytes);
  lock.Lock();
  // Runs while writing_ is still true, so a newcomer cannot overtake frames already queued.
  // Failures in here go to those frames' owners and leave `own` untouched.
  FlushQueued();
  writing_ = false;
  if (send_waiters_ > 0) send_cv_.NotifyAll();
  if (own.err) return std::unexpected(std::move(*own.err));
  return {};
}

// Entered and left with send_mu_ held, but released during writes and hooks. More frames may queue
// in those gaps, hence the loop.
void Socket::FlushQueued() {
  Bytes batch;
  std::vector<Queued> entries;
  while (!send_queue_.empty()) {
    // Swapping hands the emptied batch buffer back to the queue, so two buffers alternate without
    // fresh allocations for each batch.
    batch.swap(send_queue_);
    entries.swap(queued_);
    send_mu_.Unlock();
    WriteResult r = WriteAll(batch);
    std::vector<SendFailed> hooks;
    send_mu_.Lock();
    bool woke = false;
    for (Queued& q : entries) {
      // A failed batch may still have delivered its first frames. With ends 100 and 150 and 120
      // bytes written, the first frame succeeded and the second gets the error.
      const bool ok = !r.err || q.end <= r.written;
      if (q.wait != nullptr) {
        q.wait->done = true;
        if (!ok) q.wait->err = *r.err;
        woke = true;
      } else if (!ok && q.failed) {
        hooks.push_back(std::move(q.failed));
      }
    }
    if (woke) send_cv_.NotifyAll();
    batch.clear();
    entries.clear();
    if (!hooks.empty()) {
      send_mu_.Unlock();
      // writing_ is still true here, so a hook may use SendQueued, and the loop picks that frame
      // up. On a link still taking posts, Send or PostByte from a hook would wait for this very
      // thread and never return.
      for (SendFailed& hook : hooks) hook(*r.err);
      send_mu_.Lock();
    }
  }
  // A link keeps no room for the largest burst it ever queued.
  constexpr size_t kKeptRoom = 64 * 1024;
  // Swapping with an empty buffer releases the memory, which clear would not do. The queue is
  // empty at this point, so nothing is lost.
  if (send_queue_.capacity() > kKeptRoom) Bytes().swap(send_queue_);
}

Socket::WriteResult Socket::WriteAll(std::span<const uint8_t> bytes) {
  const int64_t limit_ms = send_timeout_ms_.load();
  // One deadline covers the whole call, not each wait: with a limit of 5000 ms and 3000 ms used,
  // the next poll waits at most 2000 ms.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  WriteResult r;
  // Each write is tried first; only a full send buffer waits, with what is left of the time-out.
  while (r.written < bytes.size()) {
    // MSG_NOSIGNAL turns a broken connection into an error instead of a SIGPIPE, and MSG_DONTWAIT
    // keeps this call from blocking past the deadline on a blocking descriptor.
    ssize_t n = ::send(fd_, bytes.data() + r.written, bytes.size() - r.written,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      r.written += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      r.err = ErrnoError("write", errno);
      return r;
    }
    int wait_ms = -1;
    if (limit_ms > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      // Clamped because poll reads a negative time-out as no limit; an expired deadline must give
      // 0.
      wait_ms = static_cast<int>(std::max<int64_t>(left, 0));
    }
    pollfd p{fd_, POLLOUT, 0};
    int rc = ::poll(&p, 1, wait_ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      r.err = ErrnoError("write", errno);
      return r;
    }
    if (rc == 0) {
      // Any written byte counts, even if the cut falls exactly between two frames of a batch. With
      // nothing written the stream is still in step, so the link stays open.
      if (r.written > 0) Close();
      r.err = lib::Error("write: i/o timeout");
      return r;
    }
  }
  return r;
}

std::shared_ptr<ReplySlot> Socket::MakeReplySlot(uint16_t id) {
  lib::sync::MutexLock lock(mu_);
  // The lookup inserts an empty pointer for a new id, which is then filled. Later calls get the
  // same slot, so the offering and the taking side meet.
  auto& slot = reply_slots_[id];
  if (!slot) slot = std::make_shared<ReplySlot>();
  return slot;
}

std::shared_ptr<ReplySlot> Socket::FindReplySlot(uint16_t id) {
  lib::sync::MutexLock lock(mu_);
  // Uses find so that asking for an absent id adds no entry.
  auto it = reply_slots_.find(id);
  return it == reply_slots_.end() ? nullptr : it->second;
}

void Socket::SetNotify(std::shared_ptr<Notify> n) {
  lib::sync::MutexLock lock(mu_);
  notify_ = std::move(n);
}

void Socket::SetFilter(std::shared_ptr<Filter> f) {
  lib::sync::MutexLock lock(mu_);
  filter_ = std::move(f);
}

void Socket::SetContext(std::any v) {
  lib::sync::MutexLock lock(mu_);
  context_ = std::move(v);
}

std::any Socket::GetContext() const {
  lib::sync::MutexLock lock(mu_);
  return context_;
}

void Socket::SetGuid(std::shared_ptr<UUID> g) {
  lib::sync::MutexLock lock(mu_);
  guid_ = std::move(g);
}

std::shared_ptr<UUID> Socket::GetGuid() const {
  lib::sync::MutexLock lock(mu_);
  return guid_;
}

lib::Error Socket::GetLastError() const {
  lib::sync::MutexLock lock(mu_);
  return last_error_;
}

std::string Socket::PeerAddressText() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  // A failed lookup, such as on a connection already gone, gives an empty text, as does any family
  // other than the two below.
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char text[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof(text));
    return std::string(text) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      // In a mapped address the last four of the 16 bytes, starting at index 12, are the IPv4
      // address, so such peers read the same as plain IPv4 ones.
      inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], text, sizeof(text));
      return std::string(text) + ":" + std::to_string(ntohs(a->sin6_port));
    }
    inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof(text));
    // The brackets keep the address's own colons apart from the one before the port.
    return std::string("[").append(text).append("]:").append(std::to_string(ntohs(a->sin6_port)));
  }
  return "";
}

uint32_t Socket::GetRemoteIP() const {
  if (is_websocket_) return remote_ip_;
  std::string text = PeerAddressText();
  // Cuts at the last colon because IPv6 text contains several. For an empty text rfind gives npos
  // and substr returns it unchanged.
  return Ip2long(text.substr(0, text.rfind(':')));
}

std::string Socket::GetRemoteIPStr() const {
  if (is_websocket_) return Long2ip(remote_ip_);
  std::string text = PeerAddressText();
  size_t colon = text.rfind(':');
  // An IPv6 address keeps its brackets here, since only the port is cut off.
  return colon == std::string::npos ? text : text.substr(0, colon);
}

}  // namespace shared::gprotocol
