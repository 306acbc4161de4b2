#include "shared/gprotocol/log.h"

#include <memory>
#include <source_location>

#include "lib/sync/mutex.h"
#include "shared/xlog/xlog.h"

namespace shared::gprotocol {
namespace {

using Sink = std::function<void(LogKind, const std::string&)>;

lib::sync::Mutex sink_mu;
std::shared_ptr<const Sink> sink GUARDED_BY(sink_mu);

std::shared_ptr<const Sink> CurrentSink() {
  lib::sync::MutexLock lock(sink_mu);
  return sink;
}

}  // namespace

void LogLine(const std::string& text) {
  if (auto s = CurrentSink()) return (*s)(LogKind::kLine, text);
  shared::xlog::PrintLine(text);
}

void LogWarn(const std::string& text) {
  const auto where = std::source_location::current();
  if (auto s = CurrentSink()) return (*s)(LogKind::kWarn, text);
  if (shared::xlog::Enabled(shared::xlog::Level::kWarn)) {
    shared::xlog::Write(shared::xlog::Level::kWarn, text, where);
  }
}

void LogError(const std::string& text) {
  const auto where = std::source_location::current();
  if (auto s = CurrentSink()) return (*s)(LogKind::kError, text);
  if (shared::xlog::Enabled(shared::xlog::Level::kError)) {
    shared::xlog::Write(shared::xlog::Level::kError, text, where);
  }
}

void SetLogSinkForTest(std::function<void(LogKind, const std::string&)> s) {
  lib::sync::MutexLock lock(sink_mu);
  sink = s ? std::make_shared<const Sink>(std::move(s)) : nullptr;
}

}  // namespace shared::gprotocol
