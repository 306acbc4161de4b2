// The module's fallback logger: "[DEBUG]", "[INFO]" or "[ERROR]", a blank and the message, on a
// plain line logger to standard output with date and time. One is installed at level 0 when
// the process starts; the service itself writes through the process-wide logger instead.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "lib/gofmt/gofmt.h"

namespace shared::alisls {

class Logger {
 public:
  virtual ~Logger() = default;

  template <class... Ts>
  void Debugf(std::string_view format, const Ts&... args) {
    Debug(lib::gofmt::Sprintf(format, args...));
  }
  template <class... Ts>
  void Infof(std::string_view format, const Ts&... args) {
    Info(lib::gofmt::Sprintf(format, args...));
  }
  template <class... Ts>
  void Errorf(std::string_view format, const Ts&... args) {
    Error(lib::gofmt::Sprintf(format, args...));
  }

 protected:
  virtual void Debug(std::string_view message) = 0;
  virtual void Info(std::string_view message) = 0;
  virtual void Error(std::string_view message) = 0;
};

// Debug lines only at level 0, info lines at level 1 or lower, error lines always. Safe for
// concurrent use.
class defaultLogger : public Logger {  // NOLINT(readability-identifier-naming)
 public:
  explicit defaultLogger(int8_t level = 0) : level_(level) {}
  void SetLevel(int8_t level) { level_.store(level); }
  int8_t level() const { return level_.load(); }

 protected:
  void Debug(std::string_view message) override;
  void Info(std::string_view message) override;
  void Error(std::string_view message) override;

 private:
  std::atomic<int8_t> level_;
};

// The logger installed by the module at start (a defaultLogger at level 0).
Logger& ModuleLogger();

}  // namespace shared::alisls
