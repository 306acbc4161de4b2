// The transport layer of one client connection to one node: the dialled socket, the bounded send
// queue that one writer thread drains, the one reader thread, the connection status and the
// closing hand-over from the reader to the writer.
//
// Frames reach the socket whole and in queue order. A sender that finds nobody writing and
// nothing queued writes its frame itself, as far as the socket takes it without waiting, then
// once the small frames queued meanwhile, and queues what the socket did not take first in line
// for the writer; so an idle connection sends without waking the writer, and the writer writes
// only behind a write that the socket did not take whole. The reader runs the receive handler
// until it fails; then the status becomes closed, the socket is closed, the send queue refuses
// further frames and the writer ends, cancels the connection context and calls the on-closed
// callback once. `Close` from any thread starts the same ending from this side.
//
// The two threads hold the connection through shared pointers, so a connection nobody else holds
// lives until both have ended. Handlers are set before `Run` and dropped by the threads that use
// them when they end, so a handler may hold its owner without keeping it alive for ever.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/sync/mutex.h"
#include "shared/utils/go.h"
#include "shared/vendra/context.h"
#include "shared/vendra/error.h"
#include "shared/vendra/options.h"
#include "shared/vendra/server.h"
#include "shared/vendra/transport.h"
#include "shared/vendra/wake.h"

namespace shared::vendra {

// "client request timeout": the caller's context ended before the call's outcome.
const Error& ErrClientRequestTimeout();

// "cannot start a task": a connection whose writer, reader or heartbeat found no thread.
const Error& ErrCannotStartTask();

class TransportClient;

// Reads from the connection until it fails; returns the failure.
using ReceiveFunc = std::function<Error(const Context&, TransportClient&, Transporter&)>;
// Called once, by the writer, with the error that ended the connection.
using OnClosedFunc = std::function<void(TransportClient&, const Error&)>;

class TransportClient : public std::enable_shared_from_this<TransportClient> {
 public:
  // Dials address through a new transporter of the options' transporter name ("transporter
  // undefined" when no table holds it). The dial's error comes back unchanged.
  [[nodiscard]] static std::expected<std::shared_ptr<TransportClient>, Error>
  NewTransportClientWithOptions(const std::string& network, const std::string& address,
                                ReceiveFunc handler, std::shared_ptr<const Options> options);

  TransportClient(const TransportClient&) = delete;
  TransportClient& operator=(const TransportClient&) = delete;
  ~TransportClient();

  // Before Run only.
  void SetReceiveHandler(ReceiveFunc f) { receiveHandler = std::move(f); }
  void SetOnClosed(OnClosedFunc f) { onClosed = std::move(f); }

  const Options& GetOptions() const { return *option; }
  const std::shared_ptr<Transporter>& GetTransporter() const { return tr; }
  // Ends when the writer ends.
  const Context& GetContext() const { return ctx; }

  // Starts the writer, then the reader, with the options' task starter. Once. When either cannot
  // start, the connection is closed and ErrCannotStartTask answered.
  std::expected<void, Error> Run();

  // Sends or queues one encoded frame, waiting while the queue is full: ErrClientRequestTimeout
  // when ctx ends first (nothing queued), ErrConnIsClosed once the connection is closing or
  // closed. A frame written here that the socket refuses fails the connection as a failed write
  // of the writer does. The buffer goes back to the buffer pool when it is not queued.
  [[nodiscard]] std::expected<void, Error> Send(const Context& ctx, std::vector<uint8_t> buf);

  // From this side: ErrConnIsClosed when already closing or closed; otherwise the status becomes
  // closing, waiting senders get ErrConnIsClosed and the socket's close result is returned.
  [[nodiscard]] std::expected<void, Error> Close();

  // Closing or closed.
  bool IsClosed() const { return st.IsClosing(); }

 private:
  TransportClient(std::shared_ptr<Transporter> tr, std::shared_ptr<const Options> options);

  void sendLoop();
  void recvLoop();
  // Refuses further frames and drops the queued ones.
  void closeQueue() EXCLUDES(mu);
  // Writes buf as far as the socket takes it now, then once the small frames queued meanwhile,
  // and queues the rest in front; this sender holds `writing`, which it lets go here.
  void writeDirect(std::vector<uint8_t> buf) EXCLUDES(mu);
  // Writes the frames of batch, several small ones in one write; the write error, if any.
  std::optional<Error> writeBatch(std::deque<std::vector<uint8_t>>& batch);

  const std::shared_ptr<Transporter> tr;
  const std::shared_ptr<const Options> option;
  utils::TaskStarter tasks;
  const size_t capacity;  // of the send queue
  status st;
  Context ctx;
  CancelFunc ctxCancel;
  ReceiveFunc receiveHandler;    // used by the reader only once running
  OnClosedFunc onClosed;         // used by the writer only once running
  std::vector<uint8_t> scratch;  // the writer's joining buffer

  // The send queue and the closing hand-over, which the writer waits on together.
  lib::sync::Mutex mu;
  wakeWord writerWake;        // a frame, closingErr or the queue's close
  lib::sync::CondVar roomCv;  // room in the queue or its close
  std::deque<std::vector<uint8_t>> sending GUARDED_BY(mu);
  bool sendingClosed GUARDED_BY(mu) = false;
  std::optional<Error> closingErr GUARDED_BY(mu);
  // A sender or the writer is writing to the socket; nobody else writes then.
  bool writing GUARDED_BY(mu) = false;
  // A sender's write failed: the writer ends the connection with it.
  std::optional<Error> writeErr GUARDED_BY(mu);
  bool writerWaiting GUARDED_BY(mu) = false;
  int roomWaiters GUARDED_BY(mu) = 0;
};

}  // namespace shared::vendra
