/*
 * Gives the test binary a captured log and a server transport whose behaviour each test scripts. A
 * global test environment registers both before the first test runs. From then on, messages sent
 * to the registered logger are formatted into one mutex-guarded list, which the helpers read as
 * copies, while the transport forwards its calls to a single process-wide script object. Both
 * outlive a single test, so leftovers reach the next one unless cleared.
 */
#include "shared/vendra/testing/test_env.h"

#include <gtest/gtest.h>

#include "lib/sync/mutex.h"
#include "shared/vendra/options.h"

namespace shared::vendra::testing {
namespace {

lib::sync::Mutex log_mu;
std::vector<std::string> log_lines GUARDED_BY(log_mu);

class KeepingLogger final : public Logger {
 public:
  void Debugf(std::string_view f, std::span<const lib::gofmt::Arg> a) override {
    Keep("DEBUG", f, a);
  }
  void Errorf(std::string_view f, std::span<const lib::gofmt::Arg> a) override {
    Keep("ERROR", f, a);
  }
  void Infof(std::string_view f, std::span<const lib::gofmt::Arg> a) override {
    Keep("INFO", f, a);
  }
  void Warnf(std::string_view f, std::span<const lib::gofmt::Arg> a) override {
    Keep("WARN", f, a);
  }

 private:
  static void Keep(std::string_view level, std::string_view f, std::span<const lib::gofmt::Arg> a) {
    // Formatting happens before the lock is taken, so the mutex covers only the append. Infof with
    // "up" stores "[INFO] up".
    std::string line = "[" + std::string(level) + "] " + lib::gofmt::Format(f, a);
    lib::sync::MutexLock lock(log_mu);
    log_lines.push_back(std::move(line));
  }
};

class ScriptedServerTransporter final : public ServerTransporter {
 public:
  std::expected<std::shared_ptr<Transporter>, AcceptError> Accept() override {
    return Scripted().accept();
  }
  std::expected<void, Error> Close() override {
    // Only the close hook may be left unset; accept and listen are called unchecked.
    if (Scripted().close) Scripted().close();
    return {};
  }
  std::expected<void, Error> Listen(const std::string&, const std::string&) override {
    return Scripted().listen();
  }
};

class Registrations : public ::testing::Environment {
 public:
  void SetUp() override {
    // A failed ASSERT returns from SetUp, so the later registrations are then skipped.
    ASSERT_TRUE(InitRegistrations().has_value());
    ASSERT_TRUE(RegisterTransporter(
                    "scripted", [] { return GetTransporter("socket"); },
                    [] { return std::make_shared<ScriptedServerTransporter>(); })
                    .has_value());
    RegisterLogger(std::make_shared<KeepingLogger>());
  }
};
// GoogleTest takes ownership of the environment, so it is never deleted here.
[[maybe_unused]] const auto* const kRegistrations =
    ::testing::AddGlobalTestEnvironment(new Registrations);

}  // namespace

std::vector<std::string> LogLines() {
  lib::sync::MutexLock lock(log_mu);
  return log_lines;
}

void ClearLog() {
  lib::sync::MutexLock lock(log_mu);
  log_lines.clear();
}

bool Logged(const std::string& text) {
  for (const auto& l : LogLines()) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

// Returns how many lines contain text; each that differs from line records a non-fatal failure but
// still counts.
int LinesLike(const std::string& text, const std::string& line) {
  int n = 0;
  for (const std::string& l : LogLines()) {
    if (l.find(text) == std::string::npos) continue;
    ++n;
    EXPECT_EQ(l, line);
  }
  return n;
}

ScriptedListener& Scripted() {
  static ScriptedListener s;
  return s;
}

}  // namespace shared::vendra::testing
