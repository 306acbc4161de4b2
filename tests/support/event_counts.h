// File: event_counts.h. Named event counters for fakes: the fake counts what it served ("GET
// /a", "put", "rejected"), and the test waits for a count to be reached, or, after the code under
// test has been stopped and joined, checks that a count stayed where it was. That is how a test
// shows that nothing happened: by a count read after a join, never by a sleep.
//
//   tests::support::EventCounts events;               // a member of the fake
//   events.Add("GET /ipip.ipdb");                     // on the fake's serving thread
//   ASSERT_TRUE(events.WaitFor("GET /ipip.ipdb", 1)); // in the test: bounded, kWait by default
//   updater.Stop();                                   // joins the code under test
//   EXPECT_EQ(events.Count("GET /ipip.ipdb"), 1);     // and nothing more came
//
// Thread-safe: every member may be called from any thread at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "lib/sync/mutex.h"
#include "tests/support/wait.h"

namespace tests::support {

class EventCounts {
 public:
  EventCounts() = default;
  EventCounts(const EventCounts&) = delete;
  EventCounts& operator=(const EventCounts&) = delete;

  // Adds `n` to the count of `name` (created at 0) and wakes the waiters.
  void Add(const std::string& name, int64_t n = 1) EXCLUDES(mu_);
  // The count of `name`; 0 for a name never added.
  int64_t Count(const std::string& name) const EXCLUDES(mu_);
  // The sum of the counts of the names that start with `prefix` ("GET " for every GET).
  int64_t CountPrefix(const std::string& prefix) const EXCLUDES(mu_);
  // Every count, by name.
  std::map<std::string, int64_t> Snapshot() const EXCLUDES(mu_);
  // Waits until the count of `name` is at least `n`; false when `timeout` passed first.
  [[nodiscard]] bool WaitFor(const std::string& name, int64_t n,
                             std::chrono::milliseconds timeout = kWait) const EXCLUDES(mu_);
  // Sets every count back to 0.
  void Reset() EXCLUDES(mu_);

 private:
  mutable lib::sync::Mutex mu_;
  mutable lib::sync::CondVar changed_;
  std::map<std::string, int64_t> counts_ GUARDED_BY(mu_);
};

}  // namespace tests::support
