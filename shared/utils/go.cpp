/*
 * Starts functions on the shared pool. The starter adds a check around this: a refused start gives
 * false, the first of a run is logged, and the next successful start logs how many more there
 * were.
 */
#include "shared/utils/go.h"

#include <exception>
#include <utility>

#include "lib/gofmt/gofmt.h"
#include "shared/xlog/xlog.h"

namespace shared::utils {

void Go(std::function<void()> fn) { lib::sync::SharedPool().Run(std::move(fn)); }

TaskStarter::TaskStarter(std::string place, StartFunc start, LogFunc log)
    : place_(std::move(place)), start_(std::move(start)), log_(std::move(log)) {}

void TaskStarter::Log(const std::string& line) const {
  if (log_) {
    log_(line);
  } else {
    shared::xlog::Errorf("%s", line);
  }
}

bool TaskStarter::Start(std::function<void()> fn) {
  try {
    if (start_) {
      start_(std::move(fn));
    } else {
      Go(std::move(fn));
    }
  } catch (const std::exception& e) {
    // With five refusals in a row, only the first is logged here and Flush later reports 4.
    if (refused_.Failed()) Log(place_ + ": cannot start a task: " + e.what());
    return false;
  }
  Flush();
  return true;
}

void TaskStarter::Flush() {
  if (const int more = refused_.Ended(); more > 0) {
    Log(lib::gofmt::Sprintf("%s: %d more tasks could not start", place_, more));
  }
}

GoStats GetGoStats() { return lib::sync::SharedPool().GetStats(); }

}  // namespace shared::utils
