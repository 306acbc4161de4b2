#include "shared/vendra/client_transport.h"

#include <algorithm>
#include <chrono>
#include <string_view>

#include "shared/utils/go.h"
#include "shared/vendra/util/bufferpool/bufferpool.h"

namespace shared::vendra {

namespace {

// How long a waiting sender sleeps between looks at a context that may be cancelled.
constexpr auto kContextPoll = std::chrono::milliseconds(10);
// Frames below this size are joined into one write.
constexpr size_t kJoinLimit = 64 * 1024;

// Whether a read failed because this side closed the socket (the transport's "use of closed
// network connection", possibly wrapped by the frame reader).
bool endedByLocalClose(const Error& err) {
  constexpr std::string_view kClosed = "use of closed network connection";
  const std::string& t = err.text();
  return t.size() >= kClosed.size() &&
         t.compare(t.size() - kClosed.size(), kClosed.size(), kClosed) == 0;
}

}  // namespace

const Error& ErrClientRequestTimeout() {
  static const Error& e = *new Error("client request timeout");
  return e;
}

std::expected<std::shared_ptr<TransportClient>, Error>
TransportClient::NewTransportClientWithOptions(const std::string& network,
                                               const std::string& address, ReceiveFunc handler,
                                               std::shared_ptr<const Options> options) {
  std::shared_ptr<Transporter> t = vendra::GetTransporter(options->GetTransporterName());
  if (!t) return std::unexpected(Error("transporter undefined"));
  if (auto r = t->Dial(network, address); !r) return std::unexpected(r.error());
  std::shared_ptr<TransportClient> c(new TransportClient(std::move(t), std::move(options)));
  c->receiveHandler = std::move(handler);
  return c;
}

TransportClient::TransportClient(std::shared_ptr<Transporter> t,
                                 std::shared_ptr<const Options> options)
    : tr(std::move(t)),
      option(std::move(options)),
      tasks("vendra.TransportClient", option->startTask,
            [](const std::string& line) { LogErrorf("%s", line); }),
      capacity(static_cast<size_t>(std::max(1, option->GetMaxConcurrentRequests()))),
      ctx(Context::Background()) {
  auto [c, cancel] = Context::Background().WithCancel();
  ctx = std::move(c);
  ctxCancel = std::move(cancel);
}

TransportClient::~TransportClient() {
  // Only reached when the threads never ran or have ended; a connection that never ran still
  // owns an open socket.
  (void)tr->Close();
  ctxCancel();
}

const Error& ErrCannotStartTask() {
  static const Error& e = *new Error("cannot start a task");
  return e;
}

std::expected<void, Error> TransportClient::Run() {
  auto self = shared_from_this();
  // A loop that cannot start closes the connection: its calls fail, and the writer, if it runs,
  // ends with the queue.
  if (!tasks.Start([self] { self->sendLoop(); }) || !tasks.Start([self] { self->recvLoop(); })) {
    (void)Close();
    return std::unexpected(ErrCannotStartTask());
  }
  return {};
}

std::expected<void, Error> TransportClient::Send(const Context& c, std::vector<uint8_t> buf) {
  lib::sync::MutexLock lock(mu);
  for (;;) {
    if (sendingClosed) break;
    // writing stays set after a failed write, so nobody writes behind it.
    if (!writing && sending.empty()) {
      writing = true;
      lock.Unlock();
      writeDirect(std::move(buf));
      return {};
    }
    if (sending.size() < capacity) {
      sending.push_back(std::move(buf));
      // One wake-up for a sleeping writer, sent once the lock is free for it; a sender that is
      // writing wakes the writer itself when it is done.
      const bool wake = writerWaiting && !writing;
      if (wake) writerWaiting = false;
      lock.Unlock();
      if (wake) writerWake.Wake();
      return {};
    }
    if (c.Done()) {
      lock.Unlock();
      util::bufferpool::Put(std::move(buf));
      return std::unexpected(ErrClientRequestTimeout());
    }
    auto until = std::chrono::steady_clock::now() + kContextPoll;
    if (auto d = c.Deadline(); d && *d < until) until = *d;
    ++roomWaiters;
    (void)roomCv.WaitUntil(mu, until);
    --roomWaiters;
  }
  lock.Unlock();
  util::bufferpool::Put(std::move(buf));
  return std::unexpected(ErrConnIsClosed());
}

void TransportClient::writeDirect(std::vector<uint8_t> buf) {
  // Frames queued while the sender's own write ran are written by it too, once and when they
  // are small, so that a few senders at once do not wake the writer either.
  bool joined = false;
  for (;;) {
    auto n = tr->TryWrite(buf);
    std::deque<std::vector<uint8_t>> taken;
    bool wake = false, wakeSenders = false;
    {
      lib::sync::MutexLock lock(mu);
      // After a failed write nobody writes any more.
      writing = !n;
      if (!sendingClosed) {
        if (!n) {
          writeErr = n.error();
        } else if (*n < buf.size()) {
          buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
          // The rest goes first, whatever was queued meanwhile. It may take the queue one frame
          // past its room: it was let in before those.
          sending.push_front(std::move(buf));
        } else if (!joined && !sending.empty()) {
          size_t bytes = 0;
          for (const auto& f : sending) bytes += f.size();
          if (bytes <= kJoinLimit) {
            taken.swap(sending);
            writing = true;
            wakeSenders = roomWaiters > 0;
          }
        }
        // A closed queue (a close under way) drops what this write left.
      }
      if (taken.empty()) {
        wake = writerWaiting && (writeErr || !sending.empty());
        if (wake) writerWaiting = false;
      }
    }
    if (wakeSenders) roomCv.NotifyAll();
    if (taken.empty()) {
      if (wake) writerWake.Wake();
      if (!buf.empty()) util::bufferpool::Put(std::move(buf));
      return;
    }
    buf.clear();
    for (auto& f : taken) {
      buf.insert(buf.end(), f.begin(), f.end());
      util::bufferpool::Put(std::move(f));
    }
    joined = true;
  }
}

std::expected<void, Error> TransportClient::Close() {
  if (!st.BeginClosing()) return std::unexpected(ErrConnIsClosed());
  closeQueue();
  return tr->Close();
}

void TransportClient::closeQueue() {
  std::deque<std::vector<uint8_t>> dropped;
  {
    lib::sync::MutexLock lock(mu);
    sendingClosed = true;
    dropped.swap(sending);
    roomCv.NotifyAll();
  }
  writerWake.Wake();
  for (auto& b : dropped) util::bufferpool::Put(std::move(b));
}

void TransportClient::sendLoop() {
  std::deque<std::vector<uint8_t>> batch;
  std::optional<Error> ending;
  auto failed = [&](const Error& err) {
    LogErrorf("vendra.TransportClient.sendLoop: failed to sending data: %s, remote address: %s",
              err.text(), tr->RemoteAddr());
    (void)Close();
    ending = err;
  };
  lib::sync::MutexLock lock(mu);
  for (;;) {
    // A closed queue has nothing more to write: wait for the reader's end. A sender that is
    // writing wakes this thread when it leaves something behind.
    while (!closingErr && !writeErr && (sending.empty() || sendingClosed || writing)) {
      writerWaiting = true;
      const uint32_t seen = writerWake.Load();
      lock.Unlock();
      writerWake.Wait(seen, std::nullopt);
      lock.Lock();
      writerWaiting = false;
    }
    if (writeErr) {
      const Error err = *writeErr;
      lock.Unlock();
      failed(err);
      break;
    }
    if (closingErr) {
      ending = closingErr;
      lock.Unlock();
      break;
    }
    batch.swap(sending);
    writing = true;
    const bool wakeSenders = roomWaiters > 0;
    lock.Unlock();
    if (wakeSenders) roomCv.NotifyAll();
    if (auto err = writeBatch(batch)) {
      // `writing` stays set: nobody writes after a failed write.
      failed(*err);
      break;
    }
    lock.Lock();
    writing = false;
  }
  ctxCancel();
  if (onClosed) onClosed(*this, *ending);
  onClosed = nullptr;
}

std::optional<Error> TransportClient::writeBatch(std::deque<std::vector<uint8_t>>& batch) {
  std::optional<Error> failed;
  auto flush = [&] {
    if (scratch.empty()) return;
    if (!failed) {
      if (auto w = tr->Write(scratch); !w) failed = w.error();
    }
    scratch.clear();
  };
  for (auto& b : batch) {
    if (batch.size() == 1 || b.size() >= kJoinLimit) {
      flush();
      if (!failed) {
        if (auto w = tr->Write(b); !w) failed = w.error();
      }
    } else {
      if (scratch.size() + b.size() > kJoinLimit) flush();
      scratch.insert(scratch.end(), b.begin(), b.end());
    }
    util::bufferpool::Put(std::move(b));
  }
  flush();
  batch.clear();
  if (scratch.capacity() > 4 * kJoinLimit) std::vector<uint8_t>().swap(scratch);
  return failed;
}

void TransportClient::recvLoop() {
  Error err = receiveHandler ? receiveHandler(ctx, *this, *tr) : Error("no receive handler");
  receiveHandler = nullptr;
  const bool wasClosing = st.IsClosing();
  st.ToClosed();
  if (err == ErrEOF()) {
    err = wasClosing ? ErrConnIsClosed() : ErrUnexpectedEOF();
  } else if (wasClosing && endedByLocalClose(err)) {
    // Closed from this side: the read ended only because the socket was closed here.
    err = ErrConnIsClosed();
  }
  // The reader is the socket's last user besides a writer that is about to end.
  (void)tr->Close();
  closeQueue();
  {
    lib::sync::MutexLock lock(mu);
    closingErr = err;
  }
  writerWake.Wake();
}

}  // namespace shared::vendra
