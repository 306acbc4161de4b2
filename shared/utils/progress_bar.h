// A console progress bar redrawn once a second on one line of standard output:
// "\r" ESC[36m "name [12.50%]  5/40  1/ps  used:5s  surplus:35s" ESC[0m.
// `Done` may be called from any number of working tasks while the redraw task runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "shared/utils/chan.h"
#include "shared/utils/utils.h"

namespace shared::utils {

class ProgressBar {
 public:
  std::string Name;                  // the name followed by a blank, or ""
  Counter Total;                     // the number of steps expected; read only
  std::shared_ptr<Counter> Current;  // steps done so far

  // Redraws once a second until Exit; the first redraw comes one second after the start.
  void Run();
  // Adds 1 to Current.
  void Done() { Current->Add(1); }
  // Tells the redraw task to stop (without waiting for it); when a line was drawn, writes a line
  // end to standard output. A second Exit only writes the line end again.
  void Exit();

  // The text of one redraw at `now`, without writing it.
  std::string Line(std::chrono::steady_clock::time_point now) const;

 private:
  friend std::shared_ptr<ProgressBar> NewPGBar(int64_t total, std::string_view name);
  ProgressBar() = default;
  void print();

  std::chrono::steady_clock::time_point startTime = std::chrono::steady_clock::now();
  Chan<bool> exit{1};
  std::atomic<bool> alreadyOutput{false};
};

// A bar of `total` steps with Current at 0, started now; `name` (when not empty) is shown first.
std::shared_ptr<ProgressBar> NewPGBar(int64_t total, std::string_view name = "");
// NewPGBar, then Run in a new task.
std::shared_ptr<ProgressBar> NewAndRunPGBar(int64_t total, std::string_view name = "");

}  // namespace shared::utils
