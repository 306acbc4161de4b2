/*
 * Checks the development logger by capturing the log output and taking its lines apart at line
 * ends and tabs. The cases cover the line layout, the stack from warn level up, level filtering,
 * the exceptions of the panic levels and the exit status of a fatal entry. They all use the
 * process-wide logger, so the fixture puts its level back after each test.
 */
#include "pkg/logger/logger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/log_capture.h"

namespace kovo::logger {
namespace {

std::string Here(int line) { return "logger/logger_test.cpp:" + std::to_string(line); }

// Turns each digit into 9, so that a time can be compared by its layout alone: "12:04" becomes
// "99:99".
std::string Shape(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= '0' && c <= '9') c = '9';
  }
  return out;
}

// Keeps empty pieces, also the one after a final separator: "a\nb\n" split at the line end gives
// "a", "b" and "".
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t p; (p = s.find(sep, start)) != std::string::npos; start = p + 1) {
    out.push_back(s.substr(start, p - start));
  }
  out.push_back(s.substr(start));
  return out;
}

class DevLoggerTest : public testing::Test {
 protected:
  // A level left at info by one test would hide the debug line that another expects.
  void TearDown() override { exposeLogger().SetLevel(Level::kDebug); }
  std::string Raw() { return log_.Text(); }
  tests::support::LogCapture log_;
};

TEST_F(DevLoggerTest, ConsoleLinesFromDebugUp) {
  // Names the line of the Debugf call, which has to stay directly below this one.
  const int line = __LINE__ + 1;
  exposeLogger().Debugf("dial %s:%d", "127.0.0.1", 8848);
  exposeLogger().Infof("served %d", 3);
  const auto lines = Split(Raw(), '\n');
  ASSERT_EQ(lines.size(), 3u);  // two lines and the empty rest after the last line end
  EXPECT_EQ(lines[2], "");
  const auto debug = Split(lines[0], '\t');
  ASSERT_EQ(debug.size(), 4u) << lines[0];
  EXPECT_EQ(Shape(debug[0]), "9999-99-99 99:99:99.999");
  EXPECT_EQ(debug[1], "DEBUG");
  EXPECT_EQ(debug[2], Here(line));
  EXPECT_EQ(debug[3], "dial 127.0.0.1:8848");
  EXPECT_EQ(Split(lines[1], '\t')[1], "INFO");
  EXPECT_EQ(Split(lines[1], '\t')[3], "served 3");
}

TEST_F(DevLoggerTest, StackFollowsFromWarnUp) {
  struct Case {
    Level level;
    const char* name;
    bool stack;
  };
  const Case cases[] = {
      {Level::kInfo, "INFO", false},
      {Level::kWarn, "WARN", true},
      {Level::kError, "ERROR", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture keeps the entries of earlier cases, so the old length marks where this one
    // begins.
    const size_t before = Raw().size();
    switch (c.level) {
      case Level::kInfo:
        exposeLogger().Infof("entry");
        break;
      case Level::kWarn:
        exposeLogger().Warnf("entry");
        break;
      default:
        exposeLogger().Errorf("entry");
        break;
    }
    const std::string out = Raw().substr(before);
    const auto lines = Split(out, '\n');
    EXPECT_EQ(Split(lines[0], '\t')[1], c.name);
    if (!c.stack) {
      // The entry and the empty rest after its line end, hence no stack.
      EXPECT_EQ(lines.size(), 2u) << out;
      continue;
    }
    ASSERT_GT(lines.size(), 3u) << out;
    // The stack starts at the code that called the level function (a local symbol, so unnamed).
    EXPECT_EQ(lines[1].find("logger"), std::string::npos) << out;
    EXPECT_NE(out.find("testing::Test::Run()"), std::string::npos) << out;
  }
}

TEST_F(DevLoggerTest, MessageIsWrittenAsIsAndLevelFilters) {
  // Without arguments the text is not treated as a format, so "%%" stays doubled.
  exposeLogger().Infof("100%% raw \"text\"");
  exposeLogger().SetLevel(Level::kInfo);
  exposeLogger().Debugf("hidden");
  const auto lines = Split(Raw(), '\n');
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Split(lines[0], '\t')[3], "100%% raw \"text\"");
}

TEST_F(DevLoggerTest, DPanicAndPanicRaise) {
  EXPECT_THROW(exposeLogger().DPanicf("odd %d", 1), shared::xlog::PanicError);
  EXPECT_THROW(exposeLogger().Panicf("bad %d", 2), shared::xlog::PanicError);
  const std::string out = Raw();
  EXPECT_NE(out.find("\tDPANIC\t"), std::string::npos);
  EXPECT_NE(out.find("\tPANIC\t"), std::string::npos);
}

TEST(DevLoggerDeathTest, FatalEndsWithStatus1) {
  // This style runs the test binary anew for the child instead of going on in a forked copy, which
  // matters once threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        shared::xlog::Options o = shared::xlog::CurrentOptions();
        o.output_fd = 2;
        shared::xlog::Configure(o);
        exposeLogger().Fatalf("cannot go on: %s", "x");
      },
      testing::ExitedWithCode(1), "\tFATAL\t.*\tcannot go on: x");
}

}  // namespace
}  // namespace kovo::logger
