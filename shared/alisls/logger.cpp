/*
 * Writes each message that passes the level check as one stamped line to standard output. The line
 * is built first and the mutex held only to write and flush it, so lines of several threads do not
 * mix.
 */
#include "shared/alisls/logger.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace shared::alisls {
namespace {

std::mutex stdout_mu;

// "2006/01/02 15:04:05 " in local time, then the line.
void WriteLine(std::string_view tag, std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp;
  line.append(tag).append(" ").append(message);
  // A message ending in a newline gets no second one.
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard lock(stdout_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

void defaultLogger::Debug(std::string_view message) {
  if (level_.load() == 0) WriteLine("[DEBUG]", message);
}

void defaultLogger::Info(std::string_view message) {
  if (level_.load() <= 1) WriteLine("[INFO]", message);
}

void defaultLogger::Error(std::string_view message) { WriteLine("[ERROR]", message); }

Logger& ModuleLogger() {
  // Built at the first call, once even if threads race.
  static defaultLogger logger(0);
  return logger;
}

}  // namespace shared::alisls
