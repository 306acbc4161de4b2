/*
 * Runs the logger, the buffered record and the byte pool and checks what they write. The fixture
 * captures the log output, and its helpers cut that text into lines and parse each as JSON, so
 * most checks compare keys and values of whole entries. SampledLog adds a long sampling tick, so
 * that exact counts of written repeats can be expected. Cases that end the process run in a child
 * whose logger is pointed back at standard error, where the test framework reads the output. The
 * expected caller positions rest on __LINE__, so the layout of those tests matters.
 */
#include "shared/xlog/xlog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "shared/xlog/buffer.h"
#include "tests/support/log_capture.h"

namespace shared::xlog {
namespace {

using Json = nlohmann::ordered_json;

// The text with every digit replaced by '9', to compare time forms.
std::string Shape(std::string_view s) {
  // Works on a copy and keeps everything but digits, so widths and separators still count:
  // "09:05:7" becomes "99:99:9" and differs from "99:99:99".
  std::string out(s);
  for (char& c : out) {
    if (c >= '0' && c <= '9') c = '9';
  }
  return out;
}

// The expected "caller" text for a line of this test. The directory and file name are written out,
// so moving or renaming the file means changing them here too.
std::string Here(int line) { return "xlog/xlog_test.cpp:" + std::to_string(line); }

// Sends the logger's output to an in-memory file for the length of a test.
class CapturedLog : public testing::Test {
 protected:
  std::string Raw() { return log_.Text(); }
  // Splits the captured text at each line end and leaves the line ends out. After the loop `start`
  // is one past the last line end, so it equals the size only if nothing follows it: "a\nb\n"
  // gives two lines and start 4, while "a\nb" stops at 2 and fails the check. Empty output gives
  // no lines and passes.
  std::vector<std::string> RawLines() {
    std::vector<std::string> lines;
    std::string raw = Raw();
    size_t start = 0;
    for (size_t nl; (nl = raw.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(raw.substr(start, nl - start));
    }
    EXPECT_EQ(start, raw.size()) << "output does not end with a line end";
    return lines;
  }
  // Parsing throws on a line that is not one complete JSON value, so a broken or mixed line fails
  // the test before its content is looked at.
  std::vector<Json> Lines() {
    std::vector<Json> out;
    for (const std::string& line : RawLines()) out.push_back(Json::parse(line));
    return out;
  }
  // The order is the order in the written line, because Json is the ordered variant; the default
  // nlohmann type would sort the keys and hide a wrong order.
  static std::vector<std::string> Keys(const Json& j) {
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    return keys;
  }

  // GoogleTest builds a new fixture object for each test, so no test sees lines captured by an
  // earlier one.
  tests::support::LogCapture log_;
};

using Logger = CapturedLog;

TEST_F(Logger, EntriesCarryLevelTimeCallerMessageInOrder) {
  // `__LINE__ + 1` names the line right below, so nothing may be put between this constant and the
  // call it stands for. The same holds for each such pair in this file.
  const int info_line = __LINE__ + 1;
  Infof("hello %s %d", "world", 7);
  const int warn_line = __LINE__ + 1;
  Warnf("careful");
  const int error_line = __LINE__ + 1;
  Errorf("failed: %v", lib::Error("disk full"));

  const auto lines = Lines();
  // ASSERT rather than EXPECT: it leaves the test on a wrong count, so the indexing below cannot
  // run past the end.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(Keys(lines[0]), (std::vector<std::string>{"level", "ts", "caller", "msg"}));
  EXPECT_EQ(Keys(lines[1]), (std::vector<std::string>{"level", "ts", "caller", "msg"}));
  EXPECT_EQ(Keys(lines[2]),
            (std::vector<std::string>{"level", "ts", "caller", "msg", "stacktrace"}));
  EXPECT_EQ(lines[0]["level"], "info");
  EXPECT_EQ(lines[1]["level"], "warn");
  EXPECT_EQ(lines[2]["level"], "error");
  EXPECT_EQ(lines[0]["msg"], "hello world 7");
  EXPECT_EQ(lines[1]["msg"], "careful");
  EXPECT_EQ(lines[2]["msg"], "failed: disk full");
  EXPECT_EQ(lines[0]["caller"], Here(info_line));
  EXPECT_EQ(lines[1]["caller"], Here(warn_line));
  EXPECT_EQ(lines[2]["caller"], Here(error_line));
  for (const Json& j : lines) {
    EXPECT_EQ(Shape(j["ts"].get<std::string>()), "9999-99-99 99:99:99.999");
  }
  // The stack starts at the code that called the level function, not inside the logger.
  const std::string stack = lines[2]["stacktrace"];
  EXPECT_EQ(stack.substr(0, stack.find('\n')).find("xlog"), std::string::npos) << stack;
  // Test::Run is the framework function that runs the test body, so finding it shows that the
  // stack goes on into the outer frames.
  EXPECT_NE(stack.find("testing::Test::Run()"), std::string::npos) << stack;
}

// Go's Sprint puts a space between two operands only when neither is a string. So "a", 1, 2, "b"
// gives "a1 2b", and an error followed by 4 gives "e 4", since an error value is not a string
// operand.
TEST_F(Logger, PlainFormsJoinAsSprintAndKeepTheCaller) {
  const int line = __LINE__ + 1;
  Info("a", 1, 2, "b");
  Warn("w", 3);
  Error(lib::Error("e"), 4);
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["msg"], "a1 2b");
  EXPECT_EQ(lines[0]["caller"], Here(line));
  EXPECT_EQ(lines[1]["msg"], "w3");
  EXPECT_EQ(lines[2]["msg"], "e 4");
  EXPECT_TRUE(lines[2].contains("stacktrace"));
}

// Were the text run through the formatter, "%%" would shrink to "%" and "%d" would be reported as
// a missing argument; both must come out as they went in.
TEST_F(Logger, FormatWithoutArgumentsIsWrittenUnchanged) {
  Infof("100%% sure %d");
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["msg"], "100%% sure %d");
}

TEST_F(Logger, LevelSwitchGatesDebug) {
  SetLevel(Level::kInfo);
  Debugf("hidden %d", 1);
  SetLevel(Level::kDebug);
  Debugf("shown %d", 2);
  // Warn (1) is now below the current level (2) and is dropped, while error equals it and passes,
  // as the check is "greater or equal".
  SetLevel(Level::kError);
  Warnf("hidden too");
  Errorf("shown too");
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["level"], "debug");
  EXPECT_EQ(lines[0]["msg"], "shown 2");
  EXPECT_EQ(lines[1]["msg"], "shown too");
}

// Sampling counts within a tick; a tick of an hour keeps a slow machine inside one.
class SampledLog : public Logger {
 protected:
  // Starts from the current options and changes the tick alone, so the output stays directed at
  // the capture. The changed sampling also makes the logger forget earlier counts, so each test
  // counts from zero.
  void SetUp() override {
    Options o = CurrentOptions();
    previous_tick_ = o.sampling_tick;
    o.sampling_tick = std::chrono::hours(1);
    Configure(o);
  }
  // Reads the options again and puts back only the tick. GoogleTest calls this before it destroys
  // the fixture, so `log_` still exists here.
  void TearDown() override {
    Options o = CurrentOptions();
    o.sampling_tick = previous_tick_;
    Configure(o);
  }
  // Zero is only a placeholder until SetUp stores the real tick.
  std::chrono::nanoseconds previous_tick_{0};
};

TEST_F(SampledLog, RepeatsAreSampledPerLevelAndMessage) {
  for (int i = 0; i < 250; ++i) Warnf("sampled warning %s", "x");
  // The same text at another level, and another text, count on their own.
  for (int i = 0; i < 3; ++i) Infof("sampled warning %s", "x");
  // The format is the same as above; only the argument differs. That it counts separately shows
  // that the sampler goes by the finished text, not by the format.
  for (int i = 0; i < 3; ++i) Warnf("sampled warning %s", "y");
  const auto lines = Lines();
  int warn_x = 0, info_x = 0, warn_y = 0;
  for (const Json& j : lines) {
    // The conditional picks one of two variables and the increment acts on the one picked; a level
    // other than "warn" counts as info.
    if (j["msg"] == "sampled warning x") (j["level"] == "warn" ? warn_x : info_x)++;
    if (j["msg"] == "sampled warning y") warn_y++;
  }
  EXPECT_EQ(warn_x, 101);  // the first 100 and the 200th
  EXPECT_EQ(info_x, 3);
  EXPECT_EQ(warn_y, 3);
}

TEST_F(SampledLog, DistinctMessagesAreNotSampledTogether) {
  // Sampler counters shared between different texts would pass 100 in this loop and drop lines,
  // making the total fall short. Message 0 is written once here, so of its 150 repeats below 99
  // pass before the limit; its total of 151 never reaches the 200th.
  for (int i = 0; i < 5000; ++i) Infof("distinct message %d", i);
  for (int i = 0; i < 150; ++i) Infof("distinct message %d", 0);
  const auto lines = Lines();
  EXPECT_EQ(lines.size(), 5000u + 99u);  // message 0 reaches 100 writes, then is sampled
}

TEST_F(SampledLog, OneMessageFromManyThreadsCountsOnce) {
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value, because the loop changes it while the threads already run.
    threads.emplace_back([t] {
      for (int i = 0; i < 125; ++i) {
        Warnf("shared message %s", "x");
        // True for i = 0, 25, 50, 75 and 100, so each thread writes five lines of its own, far
        // below the sampling limit.
        if (i % 25 == 0) Warnf("own message %d", t);
      }
    });
  }
  // All threads must have ended before the output is read, or the counts could miss late lines.
  for (auto& th : threads) th.join();
  int shared_lines = 0, own_lines = 0;
  for (const Json& j : Lines()) {
    if (j["msg"] == "shared message x") ++shared_lines;
    if (j["msg"].get<std::string>().starts_with("own message ")) ++own_lines;
  }
  // Eight threads times 125 make 1000 repeats of one text: 100 lines at first, then nine for 200,
  // 300 and so on to 1000. Updates lost between threads would change the sum.
  EXPECT_EQ(shared_lines, 109);  // the first 100, then the 200th to the 1000th
  EXPECT_EQ(own_lines, kThreads * 5);
}

// This level lies between error and panic: it carries a stack as error does, but neither throws
// nor ends the process.
TEST_F(Logger, DPanicIsOnlyWritten) {
  const int line = __LINE__ + 1;
  EXPECT_NO_THROW(Write(Level::kDPanic, "odd", std::source_location::current()));
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "dpanic");
  EXPECT_EQ(lines[0]["caller"], Here(line));
  EXPECT_TRUE(lines[0].contains("stacktrace"));
}

TEST_F(Logger, MessagesAreEscapedAsJSONTexts) {
  Infof("%s",
        "q\"b\\s\nn\rr\tt\x01\x1f\x7f"
        "\xff"
        "中\xe4\xb8");
  // The raw line is needed here, because parsing turns the escapes back into characters and would
  // hide how they were written.
  const auto raw = RawLines();
  ASSERT_EQ(raw.size(), 1u);
  // The raw literals hold the backslashes as they appear in the output. The 0x7f byte is expected
  // unescaped, so it needs an ordinary literal in between. The cut-off two-byte sequence at the
  // end yields two replacements, one for each byte.
  EXPECT_NE(raw[0].find(R"("msg":"q\"b\\s\nn\rr\tt\u0001\u001f)"
                        "\x7f"
                        R"(\ufffd中\ufffd\ufffd")"),
            std::string::npos)
      << raw[0];
  EXPECT_EQ(Json::parse(raw[0])["msg"], "q\"b\\s\nn\rr\tt\x01\x1f\x7f\uFFFD中\uFFFD\uFFFD");
}

// The long text makes each line over 3000 bytes, so a line written in several pieces would have a
// real chance to be split by another thread. All 400 messages differ, so sampling drops none of
// them. The text is shared by reference, which holds because the threads are joined before it goes
// out of scope.
TEST_F(Logger, ConcurrentLinesNeverInterleave) {
  std::vector<std::thread> threads;
  const std::string long_text(3000, 'z');
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &long_text] {
      for (int i = 0; i < 50; ++i) Infof("thread %d line %d %s", t, i, long_text);
    });
  }
  for (auto& th : threads) th.join();
  const auto lines = Lines();  // every line parses on its own
  EXPECT_EQ(lines.size(), 400u);
}

TEST_F(Logger, PanicWritesThenThrows) {
  const int line = __LINE__ + 1;
  EXPECT_THROW(Panicf("boom %d", 1), PanicError);
  // Caught by hand to read the message that the exception carries; EXPECT_THROW checks only its
  // type.
  try {
    Panic("plain", 2);
  } catch (const PanicError& e) {
    EXPECT_STREQ(e.what(), "plain2");
  }
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["level"], "panic");
  EXPECT_EQ(lines[0]["msg"], "boom 1");
  EXPECT_EQ(lines[0]["caller"], Here(line));
  EXPECT_TRUE(lines[0].contains("stacktrace"));
}

TEST_F(Logger, PlainLineLoggerWritesGoLogLines) {
  Printf("value %d", 5);
  PrintLine("already ended\n");
  const auto raw = RawLines();
  // Two lines, not three: a text that already has its line end gets no second one.
  ASSERT_EQ(raw.size(), 2u);
  EXPECT_EQ(Shape(raw[0]), "9999/99/99 99:99:99 value 9");
  // The prefix "2006/01/02 15:04:05 " is 10 + 1 + 8 + 1 = 20 characters long, so the text starts
  // at index 20.
  EXPECT_EQ(raw[0].substr(20), "value 5");
  EXPECT_EQ(Shape(raw[1]), "9999/99/99 99:99:99 already ended");
}

TEST_F(Logger, StructuredFormWritesFieldsAfterTheMessage) {
  const int line = __LINE__ + 1;
  exposeLogger().Info("joined", {{"user", lib::gofmt::ToArg(42)},
                                 {"name", lib::gofmt::ToArg("ann")},
                                 {"ok", lib::gofmt::ToArg(true)},
                                 {"ratio", lib::gofmt::ToArg(0.5)}});
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Keys(lines[0]), (std::vector<std::string>{"level", "ts", "caller", "msg", "user",
                                                      "name", "ok", "ratio"}));
  EXPECT_EQ(lines[0]["caller"], Here(line));
  // JSON equality also compares kinds: a user written as the text "42" would not equal the number
  // 42.
  EXPECT_EQ(lines[0]["user"], 42);
  EXPECT_EQ(lines[0]["name"], "ann");
  EXPECT_EQ(lines[0]["ok"], true);
  EXPECT_EQ(lines[0]["ratio"], 0.5);
}

// --- the pooled record

using BufferRecord = CapturedLog;

// Collects several pieces into one entry and then uses the record after its output. Only the first
// Output may write, with the level and caller it had at that moment.
TEST_F(BufferRecord, CollectsStepsAndIsWrittenOnceAtItsLevel) {
  Buffer b = NewBufferf("connecting center server %s:%d ... ", "10.0.0.1", 9000);
  b.AppendfWithTime("failed to connecting center server: %s, waiting retry ... ", "refused");
  b.Appendf("successed. current server id: %d", 7);
  b.Append(" done", 1, 2);
  b.Info();
  const int line = __LINE__ + 1;
  b.Output();
  // From here on the record is finished: further outputs, appends and a change of level must leave
  // no trace, so one info line remains in the log and the text stays empty.
  b.Output();
  b.Appendf("late %d", 1);
  b.AppendfWithTime("late");
  b.Error();
  b.Output();
  EXPECT_TRUE(b.done());
  EXPECT_EQ(b.text(), "");

  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "info");
  EXPECT_EQ(lines[0]["caller"], Here(line));
  EXPECT_FALSE(lines[0].contains("stacktrace"));
  const std::string msg = lines[0]["msg"];
  // The line end at the close of this text is not in the format; AppendfWithTime puts it before
  // its time stamp, so each timed step starts on a new line.
  const std::string first = "connecting center server 10.0.0.1:9000 ... \n";
  ASSERT_EQ(msg.substr(0, first.size()), first);
  // The stamp "2006-01-02 15:04:05 " takes 20 characters and, unlike the "ts" key, has no
  // milliseconds.
  EXPECT_EQ(Shape(msg.substr(first.size(), 20)), "9999-99-99 99:99:99 ");
  EXPECT_EQ(msg.substr(first.size() + 20),
            "failed to connecting center server: refused, waiting retry ... "
            "successed. current server id: 7 done1 2");
}

// Walks through the flags at info level, including 7 and -1, which stand for no level and write
// nothing. Panic and fatal are left to tests of their own, since Output does not return normally
// for them.
TEST_F(BufferRecord, LevelsMapToTheLogger) {
  struct Case {
    int8_t flag;
    const char* want_level;  // nullptr: nothing written
    bool stack;
  };
  const Case cases[] = {
      {BufferLevelUnspecified, nullptr, false},
      {BufferLevelDebug, nullptr, false},
      {BufferLevelInfo, "info", false},
      {BufferLevelWarn, "warn", false},
      {BufferLevelError, "error", true},
      {7, nullptr, false},
      {-1, nullptr, false},
  };
  SetLevel(Level::kInfo);
  for (const Case& c : cases) {
    // Cast because an int8_t would be streamed as a character instead of a number.
    SCOPED_TRACE(static_cast<int>(c.flag));
    // All cases write to the same capture, so each one compares with the count before it.
    const size_t before = RawLines().size();
    Buffer b = NewBufferf("record at %d", c.flag);
    b.Flag(c.flag);
    b.Output();
    // The record counts as finished even when its level wrote nothing, so the append below is
    // ignored as well.
    EXPECT_TRUE(b.done());
    b.AppendfWithTime("after output");
    EXPECT_EQ(b.text(), "");
    const auto lines = Lines();
    if (c.want_level == nullptr) {
      EXPECT_EQ(lines.size(), before);
      continue;
    }
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines.back()["level"], c.want_level);
    EXPECT_EQ(lines.back()["msg"], "record at " + std::to_string(c.flag));
    EXPECT_EQ(lines.back().contains("stacktrace"), c.stack);
  }
}

// An empty format with arguments joins them as Sprint does, giving "a1 2"; a format without
// arguments is appended as it is, so the single "%" survives. Nothing is put between the pieces,
// hence "2100%".
TEST_F(BufferRecord, EmptyFormatAppendsArgumentsJoined) {
  Buffer b = NewBufferf("start ");
  b.Appendf("", "a", 1, 2);
  b.Appendf("100%");
  EXPECT_EQ(b.text(), "start a1 2100%");
}

TEST_F(BufferRecord, PanicLevelThrowsAfterTheEntry) {
  Buffer b = NewBufferf("panic record");
  b.Flag(BufferLevelPanic);
  EXPECT_THROW(b.Output(), PanicError);
  // The record is finished although Output was left by an exception.
  EXPECT_TRUE(b.done());
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "panic");
  EXPECT_EQ(lines[0]["msg"], "panic record");
}

TEST(BytePool, BuffersComeBackEmptyAndAreReused) {
  std::unique_ptr<std::string> b = GetByteBuffer();
  b->assign("leftover");
  std::string* raw = b.get();
  // The pool is shared by the whole process and may hold buffers from earlier tests, so the checks
  // use differences from this count, not absolute numbers.
  const size_t idle = defaultPool.IdleCount();
  PutByteBuffer(std::move(b));
  EXPECT_EQ(defaultPool.IdleCount(), idle + 1);
  std::unique_ptr<std::string> again = GetByteBuffer();
  // Comparing addresses shows that the very same string came back, not merely an empty one.
  EXPECT_EQ(again.get(), raw);
  EXPECT_TRUE(again->empty());
  PutByteBuffer(nullptr);  // ignored

  // A record takes its text buffer from the pool and gives it back when output.
  PutByteBuffer(std::move(again));
  // At least one buffer is idle now, as one was just given back, so the record must take from the
  // pool and the count drops by one.
  const size_t before = defaultPool.IdleCount();
  Buffer rec = NewBufferf("x");
  EXPECT_EQ(defaultPool.IdleCount(), before - 1);
  rec.Output();
  EXPECT_EQ(defaultPool.IdleCount(), before);
}

// --- process exits (run in a child process)

// Points the logger at standard error, where the death test reads the child's output.
void ToStandardError() {
  Options o = CurrentOptions();
  o.output_fd = 2;
  Configure(o);
}

TEST(LoggerDeathTest, EscapedPanicEndsTheProcessWithStatus2) {
  // In this style the child starts the test program afresh instead of going on from a fork, which
  // matters because the test starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ToStandardError();
        InstallPanicExit();
        std::thread t([] { Panicf("required back end %s failed", "redis"); });
        t.join();
      },
      testing::ExitedWithCode(2),
      "\"level\":\"panic\".*\"msg\":\"required back end redis failed\".*\n.*panic: required "
      "back end redis failed");
  // An exception leaving a noexcept function goes to std::terminate, so this covers a panic that
  // nobody catches on the main thread.
  EXPECT_EXIT(
      {
        ToStandardError();
        InstallPanicExit();
        []() noexcept { Panicf("at start-up"); }();
      },
      testing::ExitedWithCode(2), "\"msg\":\"at start-up\"");
}

// Status 1 tells a fatal entry from an escaped panic, which ends with 2. The entry must have
// reached standard error before the exit for the pattern to match.
TEST(LoggerDeathTest, FatalRecordEndsTheProcessWithStatus1) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ToStandardError();
        Buffer b = NewBufferf("link lost %d", 10);
        b.Flag(BufferLevelFatal);
        b.Output();
      },
      testing::ExitedWithCode(1), "\"level\":\"fatal\".*\"msg\":\"link lost 10\"");
}

}  // namespace
}  // namespace shared::xlog
