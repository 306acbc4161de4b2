// One framed platform link (`Socket`): a TCP connection with a reading task that cuts frames off
// the byte stream and hands each message to the handler its message table names (one task per
// message), a heartbeat task, whole-frame writes with a send time-out (frames posted during a
// write queue behind it and leave together in the next one), hooks through which the owner learns
// of closing and filters what arrives, reply slots and a stop signal on which waits end.
//
// A Socket is shared (`SocketPtr`) by its reader, its handler tasks and its owner; every method
// is safe to call from any thread.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/error/error.h"
#include "lib/sync/mutex.h"
#include "lib/sync/one_slot.h"
#include "shared/gprotocol/protocol.h"
#include "shared/utils/go.h"

namespace shared::gprotocol {

class Socket;
using SocketPtr = std::shared_ptr<Socket>;
using HandlerFunc = std::function<void(const SocketPtr&, const Message&)>;

// Largest read of the link in one call.
inline constexpr size_t ReadBufSize = 1024;

// Hook that may consume received bytes or messages. Called on the reading task.
class Filter {
 public:
  virtual ~Filter() = default;
  // True when it consumed the message; it is then not dispatched.
  virtual bool OnMessage(Socket& socket, const Message& msg) = 0;
  // True when it consumed the bytes received so far; they are then not decoded.
  virtual bool OnRecv(Socket& socket, std::span<const uint8_t> received) = 0;
};

// Closing and read-deadline hook. Called on the reading task.
class Notify {
 public:
  virtual ~Notify() = default;
  // Once, when the reading of the link ends.
  virtual void OnClose(Socket& socket) = 0;
  // When a read runs into its deadline (only with a read time-out above 0).
  virtual void OnReadTimeOut(Socket& socket) = 0;
};

// The message table of a set of links: the handling function of each message id, and the ids
// whose frames carry a route header even when their header does not announce one. Filled before
// the links that use it start reading; safe to fill further while they read.
class MessageTable {
 public:
  // Enters or replaces the handling function of a message id.
  void Handle(uint16_t id, HandlerFunc fn);
  // The handling function of `id`, or nullptr.
  std::shared_ptr<const HandlerFunc> Find(uint16_t id) const;
  RouteIDs& routes() { return routes_; }
  const RouteIDs& routes() const { return routes_; }

 private:
  mutable lib::sync::SharedMutex mu_;
  std::unordered_map<uint16_t, std::shared_ptr<const HandlerFunc>> fns_ GUARDED_BY(mu_);
  RouteIDs routes_;
};

// A signal that is only ever closed; closing ends every wait on it.
class StopSignal {
 public:
  // True for the call that closed it.
  bool Close();
  bool IsClosed() const;
  // Waits until closed or `timeout` has passed; true when closed.
  bool WaitFor(std::chrono::milliseconds timeout) const;
  // Calls `fn` once at closing (at once when already closed). The id removes it.
  int AddWatcher(std::function<void()> fn);
  void RemoveWatcher(int id);

 private:
  mutable lib::sync::Mutex mu_;
  mutable lib::sync::CondVar cv_;
  bool closed_ GUARDED_BY(mu_) = false;
  int next_id_ GUARDED_BY(mu_) = 0;
  std::map<int, std::function<void()>> watchers_ GUARDED_BY(mu_);
};

// The reply place of one message id on a link: a `lib::sync::OneSlot` used without room (an offer
// succeeds only while someone waits to take), whose takes also end when the link's stop signal
// closes.
class ReplySlot {
 public:
  // Hands `msg` to a taker, waiting up to `wait` for one. False when nobody took it.
  bool Offer(Message msg, std::chrono::milliseconds wait) {
    return slot_.Hand(std::move(msg), wait);
  }

  enum class TakeStatus { kMessage, kTimeout, kStopped };
  struct TakeResult {
    TakeStatus status;
    std::optional<Message> message;
  };
  // Waits up to `timeout` for a message; ends at once when `stop` closes. Once `stop` has
  // closed, the slot stays closed.
  TakeResult Take(std::chrono::milliseconds timeout, StopSignal& stop);

 private:
  lib::sync::OneSlot<Message> slot_;
};

class Socket : public std::enable_shared_from_this<Socket> {
 public:
  // A socket on an open, connected TCP descriptor, which it owns from now on, dispatching by
  // `messages` (kept; none: every message is unknown): largest frame 8192, a heartbeat every 10
  // seconds, send time-out 5 seconds, no hooks, no read deadline, binary mode.
  static SocketPtr NewSocket(int fd, std::shared_ptr<const MessageTable> messages);
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Starts the heartbeat task, then reads the link on the calling thread until the link ends.
  // At the end: the heartbeat stops, `OnClose` runs once, the link is closed. Call once.
  void Run();
  void Start() { Run(); }
  // Closes the stop signal (first call) and the connection (every call), which ends the pending
  // read. Safe from any thread, any number of times.
  void Close();

  // Encodes `msg` and writes its bytes with PostByte. In websocket mode the header's flag is set
  // to 0 first, so the body goes unpacked.
  [[nodiscard]] std::expected<void, lib::Error> Send(Message msg);
  // Writes the bytes whole, so the frames of two calls never interleave, and returns once they
  // are written. Fails after the send time-out; a time-out that left part of the bytes written
  // closes the link, since the peer would read the rest of the stream out of step.
  //
  // One caller writes at a time. Bytes posted while another caller writes are queued behind its
  // write, in the order they came, and that caller writes them all in its next write (one
  // system call for every frame that queued up), so busy callers do not wait for each other's
  // writes one by one.
  [[nodiscard]] std::expected<void, lib::Error> PostByte(std::span<const uint8_t> bytes);

  // Runs on the writing thread when a queued frame could not be written, with the write error.
  using SendFailed = std::function<void(const lib::Error&)>;
  // Like Send, but never waits for another caller's write: while one is under way the frame is
  // queued behind it and the call returns at once; should its write fail later, `failed` runs
  // with the error. A failure of a write the call made itself is returned instead (and `failed`
  // does not run).
  [[nodiscard]] std::expected<void, lib::Error> SendQueued(Message msg, SendFailed failed);

  // Dispatches `msg` as if it had been received on this socket.
  void CallNotify(const Message& msg);

  // The reply slot of a message id, made unless one is there.
  std::shared_ptr<ReplySlot> MakeReplySlot(uint16_t id);
  // The reply slot of a message id, or nullptr.
  std::shared_ptr<ReplySlot> FindReplySlot(uint16_t id);

  // Matters only before Run. 0 or less: no heartbeat.
  void SetHeartbeatInterval(std::chrono::milliseconds interval) { heartbeat_interval_ = interval; }
  // How the link starts its message and heartbeat tasks (shared/utils Go when unset); a refused
  // task is logged once per run of refusals. Set before Run.
  void SetTaskStarter(shared::utils::StartFunc start);
  // Above 0: every read gets a deadline that far ahead.
  void SetReadTimeout(std::chrono::milliseconds t) { read_timeout_ms_ = t.count(); }
  // 0 or less: writes wait without limit.
  void SetSendTimeout(std::chrono::milliseconds t) { send_timeout_ms_ = t.count(); }
  void SetMaxPack(int v) { max_pack_ = v; }
  void SetIsNeedHeartBeat(bool v) { is_need_heartbeat_ = v; }
  bool GetIsNeedHeartBeat() const { return is_need_heartbeat_; }
  void SetNotify(std::shared_ptr<Notify> n);
  void SetFilter(std::shared_ptr<Filter> f);
  void SetContext(std::any v);
  std::any GetContext() const;
  void SetGuid(std::shared_ptr<UUID> g);
  std::shared_ptr<UUID> GetGuid() const;
  StopSignal& GetChReplyStop() { return stop_; }
  // The descriptor; valid until the reading task has ended.
  int GetConn() const { return fd_; }
  void SetRemoteIP(uint32_t ip) { remote_ip_ = ip; }
  void SetIsWebsocket(bool v) { is_websocket_ = v; }
  bool GetIsWebsocket() const { return is_websocket_; }
  // Takes effect at the next decoding.
  void SetDataType(uint8_t t) { data_type_ = t; }
  uint8_t GetDataType() const { return data_type_; }
  // The read error that ended the reading; empty before.
  lib::Error GetLastError() const;

  // In websocket mode the stored address; otherwise the peer's address as a number (IPv4, or
  // IPv4-mapped IPv6; 0 for anything else).
  uint32_t GetRemoteIP() const;
  // In websocket mode the stored address as "a.b.c.d"; otherwise the peer's address text up to
  // its last colon.
  std::string GetRemoteIPStr() const;

 private:
  Socket(int fd, std::shared_ptr<const MessageTable> messages);
  // Hands `msg` to a task running its id's handler; the body moves with it, uncopied.
  void Dispatch(Message msg);
  void HeartbeatLoop(std::chrono::milliseconds interval);
  void StopHeartbeat();
  void ReadLoop();
  std::string PeerAddressText() const;

  // A frame waiting behind the write under way: where its bytes end in `send_queue_`, and
  // either the failure hook of a queued send or the wait of a posting caller.
  struct SendWait {
    bool done = false;
    std::optional<lib::Error> err;
  };
  struct Queued {
    size_t end = 0;
    SendFailed failed;
    SendWait* wait = nullptr;
  };
  struct WriteResult {
    size_t written = 0;
    std::optional<lib::Error> err;
  };
  std::expected<void, lib::Error> Post(std::span<const uint8_t> bytes, SendFailed* failed);
  // Writes the bytes whole with the send time-out; called only by the one writing caller.
  WriteResult WriteAll(std::span<const uint8_t> bytes);
  // Writes what queued up while the writing caller wrote, until nothing is left.
  void FlushQueued() REQUIRES(send_mu_);

  const int fd_;
  const std::shared_ptr<const MessageTable> messages_;
  StopSignal stop_;

  lib::sync::Mutex fd_mu_;
  bool fd_closed_ GUARDED_BY(fd_mu_) = false;  // the descriptor was released

  lib::sync::Mutex send_mu_;  // the send lock: held to queue bytes, not while writing them
  lib::sync::CondVar send_cv_;
  bool send_closed_ GUARDED_BY(send_mu_) = false;
  bool writing_ GUARDED_BY(send_mu_) = false;  // a caller writes (only then is anything queued)
  int send_waiters_ GUARDED_BY(send_mu_) = 0;  // waits on send_cv_
  Bytes send_queue_ GUARDED_BY(send_mu_);
  std::vector<Queued> queued_ GUARDED_BY(send_mu_);

  std::atomic<bool> is_websocket_{false};
  std::atomic<uint8_t> data_type_{WBDT_NONE};
  std::atomic<uint32_t> remote_ip_{0};
  std::atomic<bool> is_need_heartbeat_{false};
  std::atomic<int> max_pack_{static_cast<int>(MaxPacketSize)};
  std::atomic<int64_t> read_timeout_ms_{0};
  std::atomic<int64_t> send_timeout_ms_{5000};
  std::chrono::milliseconds heartbeat_interval_{10000};
  std::unique_ptr<shared::utils::TaskStarter> tasks_;

  mutable lib::sync::Mutex mu_;
  std::shared_ptr<Notify> notify_ GUARDED_BY(mu_);
  std::shared_ptr<Filter> filter_ GUARDED_BY(mu_);
  std::any context_ GUARDED_BY(mu_);
  std::shared_ptr<UUID> guid_ GUARDED_BY(mu_);
  lib::Error last_error_ GUARDED_BY(mu_);
  std::map<uint16_t, std::shared_ptr<ReplySlot>> reply_slots_ GUARDED_BY(mu_);  // ChMsgReply

  lib::sync::Mutex hb_mu_;
  lib::sync::CondVar hb_cv_;
  bool hb_stop_ GUARDED_BY(hb_mu_) = false;

  DecodeState decode_;  // owned by the reading task
};

}  // namespace shared::gprotocol
