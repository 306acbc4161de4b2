/*
 * Builds progress bars and redraws them from a pool task. Working tasks raise the counters while
 * the redraw loop turns them into one line that overwrites the last, and a one-place channel
 * carries the stop signal.
 */
#include "shared/utils/progress_bar.h"

#include <cstdio>

#include "lib/gofmt/gofmt.h"
#include "shared/utils/go.h"

namespace shared::utils {

std::shared_ptr<ProgressBar> NewPGBar(int64_t total, std::string_view name) {
  // The constructor is private, so `make_shared` could not call it; this friend function can.
  std::shared_ptr<ProgressBar> bar(new ProgressBar());
  bar->Total.Add(total);
  bar->Current = std::make_shared<Counter>();
  if (!name.empty()) bar->Name = std::string(name) + " ";
  return bar;
}

std::shared_ptr<ProgressBar> NewAndRunPGBar(int64_t total, std::string_view name) {
  std::shared_ptr<ProgressBar> bar = NewPGBar(total, name);
  // Without a thread the bar is not drawn; the work it follows goes on.
  static TaskStarter tasks("progress bar");
  (void)tasks.Start([bar] { bar->Run(); });
  return bar;
}

std::string ProgressBar::Line(std::chrono::steady_clock::time_point now) const {
  const int64_t c = Current->Get();
  const int64_t t = Total.Get();
  const double percent = t > 0 ? static_cast<double>(c) / static_cast<double>(t) * 100 : 0;
  const int64_t used = std::chrono::duration_cast<std::chrono::seconds>(now - startTime).count();
  // Whole steps per second, rounded down: 90 of 100 steps in 20 s give rate 4 and 10 / 4 = 2 s
  // left. A rate of 0 shows 0 s left.
  const int64_t rate = used > 0 ? c / used : 0;
  const int64_t remaining = rate != 0 ? (t - c) / rate : 0;
  return "\r\x1b[36m" +
         lib::gofmt::Sprintf("%s[%.2f%%]  %d/%d  %d/ps  used:%s  surplus:%s", Name, percent, c, t,
                             rate, HumanTimeSecond(used), HumanTimeSecond(remaining)) +
         "\x1b[0m";
}

void ProgressBar::print() {
  const std::string line = Line(std::chrono::steady_clock::now());
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  alreadyOutput = true;
}

void ProgressBar::Run() {
  while (true) {
    // One wait serves as both timer and stop signal: a time-out leads to a redraw.
    if (exit.RecvFor(std::chrono::seconds(1))) return;
    print();
  }
}

void ProgressBar::Exit() {
  // `TrySend` because a second `Exit` could find the one place still taken and would block.
  exit.TrySend(true);
  if (alreadyOutput) {
    std::fputs("\n", stdout);
    std::fflush(stdout);
  }
}

}  // namespace shared::utils
