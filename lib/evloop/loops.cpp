#include "lib/evloop/loops.h"

#include <sched.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include "lib/evloop/hand_out.h"
#include "lib/evloop/hand_over.h"
#include "lib/evloop/poll_window.h"
#include "lib/sync/mutex.h"
#include "lib/sync/pool.h"

namespace lib::evloop {

namespace {

constexpr int kMaxEvents = 64;
// Scans without a call running before the watcher sleeps until the next call.
constexpr int kQuietScans = 200;

size_t CoreCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<size_t>(std::max(1, CPU_COUNT(&set)));
}

}  // namespace

// One loop: its epoll set and the holder's state, which passes to a thread that takes it over.
namespace detail {

struct Loop {
  int epfd = -1;
  int wake_fd = -1;  // an eventfd, readable once the loops stop
  HandOver hand_over;
  bool started = false;  // a holder was started; under the Loops' mutex
  uint64_t seen = 0;     // the call running at the previous scan; the watcher's

  // The holder's only.
  epoll_event events[kMaxEvents];
  int count = 0;
  int next = 0;
  Conn* in_call = nullptr;  // the connection whose Serve made the running call
  PollWindow window;
};

struct Shared {
  Options options;
  std::vector<std::unique_ptr<detail::Loop>> loops;
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};

  lib::sync::Mutex monitor_mu;
  lib::sync::CondVar monitor_cv;
  std::atomic<bool> monitor_parked{false};
  int refused = 0;  // refused take-overs of the run under way; the watcher's

  ~Shared() {
    for (auto& l : loops) {
      if (l->epfd >= 0) close(l->epfd);
      if (l->wake_fd >= 0) close(l->wake_fd);
    }
  }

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
};

}  // namespace detail

namespace {

// Waits for the loop's next events into its array; false once the loops stop.
bool WaitEvents(detail::Shared& s, detail::Loop& l) {
  using Clock = std::chrono::steady_clock;
  const auto idle = Clock::now();
  int n = 0;
  if (l.window.look().count() > 0) {
    const auto until = idle + l.window.look();
    do {
      n = epoll_wait(l.epfd, l.events, kMaxEvents, 0);
    } while (n == 0 && Clock::now() < until);
  }
  while (n == 0 || (n < 0 && errno == EINTR)) n = epoll_wait(l.epfd, l.events, kMaxEvents, -1);
  if (n < 0) n = 0;
  l.window.After(Clock::now() - idle, n, false);
  l.count = n;
  l.next = 0;
  for (int i = 0; i < n; ++i) {
    if (l.events[i].data.ptr != nullptr) TakeIn(l.events[i].data.ptr);
  }
  return !s.stop.load();
}

}  // namespace

// The holder's work: the connection of a call it took over, then the events, until the loops stop
// or a call of this thread loses the loop.
void detail::Hold(const std::shared_ptr<detail::Shared>& state, detail::Loop& l, bool taken_over) {
  detail::Shared& s = *state;
  Turn turn(&s, &l);
  if (taken_over) {
    if (Conn* c = std::exchange(l.in_call, nullptr)) {
      turn.current_ = c;
      c->Serve(turn, 0);
      if (turn.lost_) return;
    }
  }
  for (;;) {
    while (l.next < l.count) {
      if (s.stop.load()) return;
      const epoll_event ev = l.events[l.next++];
      if (ev.data.ptr == nullptr) continue;  // the stop's wake-up
      Conn* c = static_cast<Conn*>(ev.data.ptr);
      turn.current_ = c;
      c->Serve(turn, ev.events);
      if (turn.lost_) return;
    }
    if (s.stop.load() || !WaitEvents(s, l)) return;
  }
}

uint64_t Turn::Begin() {
  loop_->in_call = current_;
  const uint64_t id = loop_->hand_over.Begin();
  if (state_->monitor_parked.load()) state_->WakeMonitor();
  return id;
}

bool Turn::End(uint64_t id) {
  if (loop_->hand_over.End(id)) return true;
  lost_ = true;
  return false;
}

void Turn::Watch(Conn& conn, int fd, uint32_t events) {
  Loops::Rearm(loop_->epfd, conn, fd, events);
}

int Turn::epfd() const { return loop_->epfd; }

void Turn::Unwatch(int fd) { epoll_ctl(loop_->epfd, EPOLL_CTL_DEL, fd, nullptr); }

void Loops::Rearm(int epfd, Conn& conn, int fd, uint32_t events) {
  epoll_event ev{};
  ev.events = events | EPOLLONESHOT;
  ev.data.ptr = &conn;
  HandOut(&conn);
  epoll_ctl(epfd, EPOLL_CTL_MOD, fd, &ev);
}

namespace {

// Starts a thread that takes the loop over if `call` still runs; false when none could start.
bool StartTakeOver(const std::shared_ptr<detail::Shared>& state, detail::Loop& l, uint64_t call) {
  try {
    state->Start([state, &l, call] {
      if (l.hand_over.TakeOver(call)) detail::Hold(state, l, true);
    });
  } catch (const std::exception& e) {
    if (state->refused++ == 0) {
      state->Report(std::string("evloop: cannot start a thread to take a loop over: ") + e.what());
    }
    return false;
  }
  if (state->refused > 1) {
    state->Report("evloop: " + std::to_string(state->refused - 1) +
                  " more take-overs could not start a thread");
  }
  state->refused = 0;
  return true;
}

// Gives away the loops whose call has run since the last scan. Answers whether any call ran.
bool Scan(const std::shared_ptr<detail::Shared>& state) {
  bool busy = false;
  for (auto& lp : state->loops) {
    detail::Loop& l = *lp;
    const uint64_t call = l.hand_over.Running();
    if (call == 0) continue;
    busy = true;
    if (call != l.seen) {
      l.seen = call;
      continue;
    }
    if (StartTakeOver(state, l, call)) l.seen = 0;  // else tried again at the next scan
  }
  return busy;
}

void Watch(const std::shared_ptr<detail::Shared>& state) {
  detail::Shared& s = *state;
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
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(next.time_since_epoch()).count();
    timespec at{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - next > s.options.hand_over_after) next = now;  // behind: never scan in a burst
    if (Scan(state)) {
      quiet = 0;
    } else if (++quiet >= kQuietScans) {
      quiet = 0;
      // Parked first, then the last look: a call that starts meanwhile is seen here or wakes it.
      s.monitor_parked.store(true);
      if (Scan(state)) s.monitor_parked.store(false);
    }
  }
}

}  // namespace

Loops::Loops(Options options) : state_(std::make_shared<detail::Shared>()) {
  state_->options = std::move(options);
  const size_t n = state_->options.loops > 0 ? state_->options.loops : CoreCount();
  for (size_t i = 0; i < n; ++i) {
    auto l = std::make_unique<detail::Loop>();
    l->epfd = epoll_create1(EPOLL_CLOEXEC);
    l->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (l->epfd >= 0 && l->wake_fd >= 0) {
      epoll_event ev{};
      ev.events = EPOLLIN;  // level-triggered: stays readable for every later wait
      ev.data.ptr = nullptr;
      epoll_ctl(l->epfd, EPOLL_CTL_ADD, l->wake_fd, &ev);
    }
    state_->loops.push_back(std::move(l));
  }
  // The watcher parks until the first call.
  state_->monitor_parked.store(true);
}

Loops::~Loops() { Stop(); }

std::expected<int, std::string> Loops::Add(Conn& conn, int fd) {
  detail::Shared& s = *state_;
  if (s.stop.load()) return std::unexpected("the loops have stopped");
  detail::Loop& l = *s.loops[s.next.fetch_add(1) % s.loops.size()];
  if (l.epfd < 0 || l.wake_fd < 0) return std::unexpected(std::string("epoll: cannot create"));
  {
    lib::sync::MutexLock lock(mu_);
    if (!l.started) {
      if (!monitor_.joinable()) {
        try {
          monitor_ = std::thread([state = state_] { Watch(state); });
        } catch (const std::exception& e) {
          return std::unexpected(std::string(e.what()));
        }
      }
      try {
        s.Start([state = state_, &l] { detail::Hold(state, l, false); });
      } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
      }
      l.started = true;
    }
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.ptr = &conn;
  HandOut(&conn);
  if (epoll_ctl(l.epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
    return std::unexpected(std::string("epoll_ctl: ") + std::strerror(errno));
  }
  return l.epfd;
}

void Loops::Stop() {
  detail::Shared& s = *state_;
  if (s.stop.exchange(true)) return;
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

}  // namespace lib::evloop
