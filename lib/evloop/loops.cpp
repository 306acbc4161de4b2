#include "lib/evloop/loops.h"

#include <sched.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <utility>
#include <vector>

#include "lib/evloop/hand_out.h"
#include "lib/evloop/hand_over.h"
#include "lib/evloop/poll_window.h"
#include "lib/sync/failure_run.h"
#include "lib/sync/pool.h"

namespace lib::evloop {

namespace {

constexpr int kMaxEvents = 64;
// Scans without a call holding a loop before the watcher sleeps until the next such call.
constexpr int kQuietScans = 200;
// How long a worker its loop can spare waits for work before it leaves.
constexpr int kSpareWorkerWaitMs = 1000;
// Spare workers leave at once when no call of their loop has waited on a peer for this long.
constexpr std::chrono::milliseconds kSpareWorkersAfterWaits{100};

// The event of a loop's room set having requests ready (the stop's wake-up is null).
char room_mark;
void* RoomMark() { return &room_mark; }

size_t CoreCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<size_t>(std::max(1, CPU_COUNT(&set)));
}

}  // namespace

namespace detail {

struct Loop {
  ~Loop() {
    for (int fd : {epfd, wake_fd, room_set}) {
      if (fd >= 0) close(fd);
    }
  }

  int epfd = -1;
  int wake_fd = -1;      // an eventfd, readable once the loops stop
  int room_set = -1;     // the writers' requests for room, watched from epfd
  bool started = false;  // its first worker was started; under the Loops' mutex
  // Workers not in a call: threads waiting for the loop's events or serving them.
  std::atomic<int> free{0};
  // Calls of the loop in an announced wait on a peer, and when the last such wait began
  // (steady_clock ticks since its epoch): spare workers are kept only while the loop's calls wait.
  std::atomic<int> waiting{0};
  std::atomic<int64_t> last_wait{0};

  lib::sync::Mutex mu;
  std::vector<std::shared_ptr<Worker>> workers GUARDED_BY(mu);  // for the watcher's scans
};

// One thread's place in a loop: the events it got and the call it runs. A thread that takes a
// worker over goes on where the last holder was.
struct Worker : std::enable_shared_from_this<Worker> {
  explicit Worker(Loop* l) : loop(l) {}

  Loop* const loop;
  HandOver hand_over;
  uint64_t seen = 0;  // the call running at the watcher's previous scan; the watcher's only
  // Whether the running call holds more than a thread of the loop: events not yet served, or the
  // later requests of its connection. Written before each call.
  std::atomic<bool> holds{false};

  // The holder's only.
  epoll_event events[kMaxEvents];
  int count = 0;
  int next = 0;
  PollWindow window;         // how long to look before sleeping
  bool served_full = false;  // a kShared call ran since the worker last waited
  Conn* in_call = nullptr;   // written before each call; null for kAlone
  CallKind in_call_kind = CallKind::kShared;
};

struct Shared : std::enable_shared_from_this<Shared> {
  Options options;
  std::vector<std::unique_ptr<Loop>> loops;
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};

  lib::sync::Mutex monitor_mu;
  lib::sync::CondVar monitor_cv;
  std::atomic<bool> monitor_parked{false};  // waiting for a call to start
  lib::sync::FailureRun refused;            // refused take-overs

  lib::sync::Mutex tasks_mu;
  lib::sync::CondVar tasks_cv;
  int tasks GUARDED_BY(tasks_mu) = 0;  // threads serving the loops

  void Start(std::function<void()> fn) {
    if (options.start_task) {
      options.start_task(std::move(fn));
    } else {
      lib::sync::SharedPool().Run(std::move(fn));
    }
  }

  void Report(const std::string& line) {
    if (options.on_error) {
      options.on_error(line);
    } else {
      std::fprintf(stderr, "%s\n", line.c_str());
    }
  }

  void WakeMonitor() {
    lib::sync::MutexLock lock(monitor_mu);
    monitor_parked.store(false);
    monitor_cv.NotifyAll();
  }

  void TaskBegins() {
    lib::sync::MutexLock lock(tasks_mu);
    ++tasks;
  }
  void TaskDone() {
    lib::sync::MutexLock lock(tasks_mu);
    if (--tasks == 0) tasks_cv.NotifyAll();
  }
};

}  // namespace detail

namespace {

using detail::Loop;
using detail::Shared;
using detail::Worker;

// A new worker of `loop`, free and in its list.
std::shared_ptr<Worker> AddWorker(Loop& loop) {
  auto w = std::make_shared<Worker>(&loop);
  loop.free.fetch_add(1);
  lib::sync::MutexLock lock(loop.mu);
  loop.workers.push_back(w);
  return w;
}

void RemoveWorker(Worker& w) {
  Loop& loop = *w.loop;
  lib::sync::MutexLock lock(loop.mu);
  auto it = std::find_if(loop.workers.begin(), loop.workers.end(),
                         [&w](const std::shared_ptr<Worker>& p) { return p.get() == &w; });
  if (it != loop.workers.end()) loop.workers.erase(it);
}

// Watches `conn` again as it was: an event this thread got and will not serve.
void Rewatch(Loop& loop, Conn& conn, int fd, uint32_t interest) {
  epoll_event ev{};
  ev.events = interest | EPOLLONESHOT;
  ev.data.ptr = &conn;
  HandOut(&conn);
  epoll_ctl(loop.epfd, EPOLL_CTL_MOD, fd, &ev);
}

// Starts a thread that takes `w` over if `call` still runs; false when none could start.
bool StartTakeOver(Shared& s, std::shared_ptr<Worker> w, uint64_t call) {
  s.TaskBegins();
  try {
    s.Start([state = s.shared_from_this(), w = std::move(w), call] {
      if (w->hand_over.TakeOver(call)) {
        w->loop->free.fetch_add(1);
        detail::RunWorkers(state, *w->loop, w, true);
      }
      state->TaskDone();
    });
  } catch (const std::exception& e) {
    s.TaskDone();
    if (s.refused.Failed()) {
      s.Report(std::string("evloop: cannot start a thread to take a loop over: ") + e.what());
    }
    return false;
  }
  if (const int more = s.refused.Ended(); more > 0) {
    s.Report("evloop: " + std::to_string(more) + " more take-overs could not start a thread");
  }
  return true;
}

// Takes this worker out of the loop's free count unless it is the last free one.
bool LeaveIfSpare(std::atomic<int>& free) {
  int f = free.load();
  while (f > 1) {
    if (free.compare_exchange_weak(f, f - 1)) return true;
  }
  return false;
}

// Looks, then sleeps, until the loop has events; answers how many are in the worker's array, -1
// when the worker should leave the loop for lack of work.
int Wait(Worker& w) {
  using Clock = std::chrono::steady_clock;
  Loop& loop = *w.loop;
  const auto idle = Clock::now();
  // While no call of the loop has waited on a peer for a while, one free worker serves it: more
  // would only take turns at the same processors.
  const Clock::time_point last_wait{
      Clock::duration(loop.last_wait.load(std::memory_order_relaxed))};
  if (loop.waiting.load(std::memory_order_relaxed) == 0 &&
      idle - last_wait > kSpareWorkersAfterWaits) {
    if (LeaveIfSpare(loop.free)) return -1;
  }
  int n = 0;
  // Looking is worth it only when no other worker of the loop sleeps on its events: the kernel
  // would wake that one for the next event anyway.
  if (w.window.look().count() > 0 && loop.free.load(std::memory_order_relaxed) <= 1) {
    const auto until = idle + w.window.look();
    do {
      n = epoll_wait(loop.epfd, w.events, kMaxEvents, 0);
    } while (n == 0 && Clock::now() < until);
  }
  while (n == 0) {
    // A worker the loop can spare leaves it after a while without work; the last free one stays.
    const bool spare = loop.free.load(std::memory_order_relaxed) > 1;
    n = epoll_wait(loop.epfd, w.events, kMaxEvents, spare ? kSpareWorkerWaitMs : -1);
    if (n != 0) break;
    if (LeaveIfSpare(loop.free)) return -1;
  }
  w.window.After(Clock::now() - idle, n, std::exchange(w.served_full, false));
  for (int i = 0; i < n; ++i) {
    void* p = w.events[i].data.ptr;
    if (p != nullptr && p != RoomMark()) TakeIn(p);
  }
  return n < 0 ? 0 : n;
}

// Serves the requests for room that the loop's room set holds.
void ServeRoom(Turn& turn, Loop& loop) {
  epoll_event events[kMaxEvents];
  const int n = epoll_wait(loop.room_set, events, kMaxEvents, 0);
  for (int i = 0; i < n; ++i) {
    auto* c = static_cast<Conn*>(events[i].data.ptr);
    TakeIn(c);
    c->Serve(turn, events[i].events);
  }
}

// Gives away the workers whose call has held their loop since the last scan. Answers whether any
// call held a loop.
bool Scan(Shared& s) {
  // A call holds the loop's other connections back when it holds events or its connection's later
  // requests, or while no other worker of the loop is free; else it is left alone. Such a call
  // wakes a parked watcher after its Begin, and the parked watcher looks once more: the running
  // call is read before what it holds and the free count, so a call either is seen with what it
  // wrote before its Begin or sees the flag.
  bool busy = false;
  for (auto& lp : s.loops) {
    Loop& loop = *lp;
    lib::sync::MutexLock lock(loop.mu);
    for (const std::shared_ptr<Worker>& w : loop.workers) {
      const uint64_t call = w->hand_over.Running();
      if (call == 0 || (!w->holds.load(std::memory_order_relaxed) && loop.free.load() > 0)) {
        continue;
      }
      busy = true;
      if (call != w->seen) {
        w->seen = call;
        continue;
      }
      // The same call as at the previous scan: it has run for at least one period.
      if (StartTakeOver(s, w, call)) w->seen = 0;  // else tried again at the next scan
    }
  }
  return busy;
}

void Monitor(const std::shared_ptr<Shared>& state) {
  Shared& s = *state;
  // Scans come every hand_over_after, with little slack. The ticks are plain sleeps: a stop is
  // seen at the next one.
  prctl(PR_SET_TIMERSLACK, 20000UL, 0, 0, 0);
  int quiet = 0;
  auto next = std::chrono::steady_clock::now();
  while (!s.stop.load()) {
    if (s.monitor_parked.load()) {
      lib::sync::MutexLock lock(s.monitor_mu);
      s.monitor_cv.Wait(s.monitor_mu, [&s] { return s.stop.load() || !s.monitor_parked.load(); });
      next = std::chrono::steady_clock::now();
      continue;
    }
    next += s.options.hand_over_after;
    // steady_clock is CLOCK_MONOTONIC.
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(next.time_since_epoch()).count();
    timespec at{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - next > s.options.hand_over_after) next = now;  // behind: never scan in a burst
    if (Scan(s)) {
      quiet = 0;
    } else if (++quiet >= kQuietScans) {
      quiet = 0;
      // Parked first, then the last look: a call that starts meanwhile is seen here or wakes it.
      s.monitor_parked.store(true);
      if (Scan(s)) s.monitor_parked.store(false);
    }
  }
}

}  // namespace

// A thread serving `loop` from `w` on, from where its last holder was: when a kKept call of it
// loses the worker, the thread joins the loop again with a new one and goes on with that call's
// connection, and stays while the loop has work for it, so that the loop's next waits find a free
// worker. Returns when the loops stop, the loop no longer needs the thread, or another call of it
// lost its worker.
void detail::RunWorkers(const std::shared_ptr<Shared>& state, Loop& loop, std::shared_ptr<Worker> w,
                        bool taken_over) {
  Shared& s = *state;
  Conn* resume = nullptr;
  for (;;) {
    Turn turn(&s, w.get());
    // Serves one connection; false when a call of it lost the worker.
    auto serve = [&turn](Conn* c, uint32_t events) {
      turn.current_ = c;
      c->Serve(turn, events);
      return !turn.lost_;
    };
    bool lost = false;
    if (taken_over) {
      // A kShared call's connection goes on here; a kKept one's reading stays with the thread of
      // its call.
      Conn* const in_call = w->in_call;
      if (in_call != nullptr && w->in_call_kind == CallKind::kShared) lost = !serve(in_call, 0);
    } else if (resume != nullptr) {
      lost = !serve(resume, 0);
    }
    while (!lost) {
      if (w->next < w->count) {
        const epoll_event ev = w->events[w->next++];
        if (ev.data.ptr == nullptr) break;  // the stop's wake-up
        if (ev.data.ptr == RoomMark()) {
          ServeRoom(turn, loop);
        } else {
          lost = !serve(static_cast<Conn*>(ev.data.ptr), ev.events);
        }
        continue;
      }
      if (s.stop.load()) break;
      const int n = Wait(*w);
      if (n < 0) break;
      w->count = n;
      w->next = 0;
    }
    if (!lost) break;
    if (turn.lost_kind_ != CallKind::kKept) return;  // the worker is its new holder's
    resume = turn.current_;
    w = AddWorker(loop);
    taken_over = false;
  }
  RemoveWorker(*w);
}

detail::CallState Turn::Begin(CallKind kind) {
  Worker& w = *worker_;
  w.in_call = kind == CallKind::kAlone ? nullptr : current_;
  w.in_call_kind = kind;
  if (kind == CallKind::kShared) w.served_full = true;
  // The watcher is needed only while a call holds what the loop's free workers cannot serve: its
  // events not yet served or its connection's later requests, or the loop's last free worker.
  const bool holds = w.next < w.count || kind == CallKind::kShared;
  w.holds.store(holds, std::memory_order_relaxed);
  const bool last = w.loop->free.fetch_sub(1) <= 1;
  detail::CallState st{state_, worker_};
  st.id = w.hand_over.Begin();
  st.kind = kind;
  if ((holds || last) && state_->monitor_parked.load()) state_->WakeMonitor();
  return st;
}

bool Turn::End(detail::CallState& st) {
  Worker& w = *worker_;
  if (st.announced) w.loop->waiting.fetch_sub(1, std::memory_order_relaxed);
  if (!w.hand_over.End(st.id) && !st.kept) {
    lost_ = true;
    lost_kind_ = st.kind;
    return false;
  }
  w.loop->free.fetch_add(1);
  return true;
}

void detail::CallState::WillBlock(void* arg) {
  CallState& b = *static_cast<CallState*>(arg);
  Worker& w = *b.worker;
  b.announced = true;
  w.loop->waiting.fetch_add(1, std::memory_order_relaxed);
  w.loop->last_wait.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                          std::memory_order_relaxed);
  // A call whose connection waits for it keeps it; when other workers of the loop are free, they
  // serve the rest, and this thread only gives back the events it got and has not served.
  if (b.kind != CallKind::kShared && w.loop->free.load() > 0 && w.hand_over.TakeOver(b.id)) {
    b.kept = true;
    for (int i = w.next; i < w.count; ++i) {
      // The stop's wake-up and the room set are level-triggered: they stay ready for the others.
      void* p = w.events[i].data.ptr;
      if (p == nullptr || p == RoomMark()) continue;
      Conn& c = *static_cast<Conn*>(p);
      Rewatch(*w.loop, c, c.fd_, c.interest_);
    }
    w.next = w.count = 0;
    return;
  }
  // Else a fresh thread takes this one's place; with no thread to spare, the watcher's scan still
  // finds the call.
  (void)StartTakeOver(*b.shared, w.shared_from_this(), b.id);
}

void Turn::Watch(Conn& conn, uint32_t events) {
  conn.interest_ = events;
  Rewatch(*worker_->loop, conn, conn.fd_, events);
}

void Turn::Unwatch(Conn& conn) { epoll_ctl(worker_->loop->epfd, EPOLL_CTL_DEL, conn.fd_, nullptr); }

int Turn::epfd() const { return worker_->loop->epfd; }

int Turn::room_set() const { return worker_->loop->room_set; }

bool Loops::WatchRoom(int room_set, Conn& room, int fd) {
  epoll_event ev{};
  ev.events = EPOLLOUT | EPOLLONESHOT;
  ev.data.ptr = &room;
  HandOut(&room);
  if (epoll_ctl(room_set, EPOLL_CTL_MOD, fd, &ev) == 0) return true;
  return errno == ENOENT && epoll_ctl(room_set, EPOLL_CTL_ADD, fd, &ev) == 0;
}

Loops::Loops(Options options) : state_(std::make_shared<Shared>()) {
  state_->options = std::move(options);
  const size_t n = state_->options.loops > 0 ? state_->options.loops : CoreCount();
  for (size_t i = 0; i < n; ++i) {
    auto l = std::make_unique<Loop>();
    l->epfd = epoll_create1(EPOLL_CLOEXEC);
    l->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    l->room_set = epoll_create1(EPOLL_CLOEXEC);
    if (l->epfd >= 0 && l->wake_fd >= 0 && l->room_set >= 0) {
      // Both level-triggered: every worker of the loop sees a stop, and room requests stay ready
      // until one worker has taken them.
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = nullptr;
      epoll_ctl(l->epfd, EPOLL_CTL_ADD, l->wake_fd, &ev);
      ev.data.ptr = RoomMark();
      epoll_ctl(l->epfd, EPOLL_CTL_ADD, l->room_set, &ev);
    }
    state_->loops.push_back(std::move(l));
  }
  // The watcher parks until the first call.
  state_->monitor_parked.store(true);
}

Loops::~Loops() { Stop(); }

std::expected<int, std::string> Loops::Add(Conn& conn, int fd) {
  Shared& s = *state_;
  if (s.stop.load()) return std::unexpected("the loops have stopped");
  Loop& l = *s.loops[s.next.fetch_add(1) % s.loops.size()];
  if (l.epfd < 0 || l.wake_fd < 0 || l.room_set < 0) {
    return std::unexpected(std::string("epoll: cannot create"));
  }
  {
    lib::sync::MutexLock lock(mu_);
    if (!l.started) {
      if (!monitor_.joinable()) {
        try {
          monitor_ = std::thread([state = state_] { Monitor(state); });
        } catch (const std::exception& e) {
          return std::unexpected(std::string(e.what()));
        }
      }
      std::shared_ptr<Worker> w = AddWorker(l);
      s.TaskBegins();
      try {
        s.Start([state = state_, &l, w] {
          detail::RunWorkers(state, l, w, false);
          state->TaskDone();
        });
      } catch (const std::exception& e) {
        s.TaskDone();
        l.free.fetch_sub(1);
        RemoveWorker(*w);
        return std::unexpected(std::string(e.what()));
      }
      l.started = true;
    }
  }
  conn.fd_ = fd;
  conn.interest_ = EPOLLIN;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.ptr = &conn;
  HandOut(&conn);
  if (epoll_ctl(l.epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
    return std::unexpected(std::string("epoll_ctl: ") + std::strerror(errno));
  }
  return l.room_set;
}

void Loops::Stop(bool wait) {
  Shared& s = *state_;
  if (!s.stop.exchange(true)) {
    for (auto& l : s.loops) {
      uint64_t one = 1;
      if (l->wake_fd >= 0) {
        [[maybe_unused]] ssize_t n = write(l->wake_fd, &one, sizeof one);
      }
    }
    s.WakeMonitor();
    std::thread monitor;
    {
      lib::sync::MutexLock lock(mu_);
      monitor = std::move(monitor_);
    }
    if (monitor.joinable()) monitor.join();
  }
  if (!wait) return;
  lib::sync::MutexLock lock(s.tasks_mu);
  s.tasks_cv.Wait(s.tasks_mu, [&s]() REQUIRES(s.tasks_mu) { return s.tasks == 0; });
}

}  // namespace lib::evloop
