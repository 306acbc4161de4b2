// Counts work under way so that its owner can wait until all of it has returned: each piece
// holds a `WaitGroup::Ticket` for as long as it runs, `Wait` blocks until none is held.
//
// Thread-safe. A ticket taken after `Wait` began is waited for too; stopping new work is the
// owner's business (a flag checked before taking a ticket).
#pragma once

#include <memory>

#include "lib/sync/mutex.h"

namespace lib::sync {

class WaitGroup {
 public:
  class Ticket {
   public:
    explicit Ticket(WaitGroup& g) : g_(g) {
      MutexLock lock(g_.mu_);
      ++g_.count_;
    }
    ~Ticket() {
      MutexLock lock(g_.mu_);
      if (--g_.count_ == 0) g_.cv_.NotifyAll();
    }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;

   private:
    WaitGroup& g_;
  };

  // A ticket that can be moved into a task.
  std::shared_ptr<Ticket> Share() { return std::make_shared<Ticket>(*this); }

  void Wait() {
    MutexLock lock(mu_);
    cv_.Wait(mu_, [this]() REQUIRES(mu_) { return count_ == 0; });
  }

 private:
  Mutex mu_;
  CondVar cv_;
  int count_ GUARDED_BY(mu_) = 0;
};

}  // namespace lib::sync
