// File: log_capture.h. What a test reads back of the output it causes: the process logger's lines
// (LogCapture) or everything written to a file descriptor such as standard output
// (OutputCapture). Both keep the text in an in-memory file, so it can be read at any moment, also
// while the code under test still writes.
//
//   tests::support::LogCapture log;  // from here on, shared::xlog writes into `log`
//   DoSomething();
//   EXPECT_TRUE(log.Contains("\"msg\":\"done\"")) << log.Text();
//   ASSERT_TRUE(log.WaitFor("link lost"));  // a line written by another thread, bounded
//
// One capture of a kind at a time: a capture restores what it replaced when destroyed, so nested
// ones must end in reverse order. Reading is thread-safe; construction and destruction are not.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/wait.h"

namespace tests::support {

// How many times `part` (not empty) stands in `text`, overlaps counted.
int Occurrences(std::string_view text, std::string_view part);

// An anonymous in-memory file (memfd) for the captures below; the text written so far can be read
// at any time.
class MemoryFile {
 public:
  explicit MemoryFile(const char* name);
  ~MemoryFile();
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  int fd() const { return fd_; }
  // Everything written so far.
  std::string Text() const;
  // Text() cut at each "\n"; a last piece without a line end is kept as a line.
  std::vector<std::string> Lines() const;
  bool Contains(std::string_view part) const { return Text().find(part) != std::string::npos; }
  // How many times `part` has been written.
  int Count(std::string_view part) const { return Occurrences(Text(), part); }
  // Waits until `part` has been written; false when `timeout` passed first.
  [[nodiscard]] bool WaitFor(std::string_view part,
                             std::chrono::milliseconds timeout = kWait) const;

 private:
  int fd_ = -1;
};

// Sends the process logger's output (shared::xlog, and so every package logger on it) into
// memory from construction to destruction; the level is restored at the end as well.
class LogCapture : public MemoryFile {
 public:
  LogCapture();
  ~LogCapture();

 private:
  int previous_fd_ = -1;
  int previous_level_ = 0;
};

// Sends what is written to descriptor `fd` (1 = standard output) into memory from construction to
// destruction. Flushes stdout and stderr around the switch, so that buffered C stdio text goes
// where it was written.
class OutputCapture : public MemoryFile {
 public:
  explicit OutputCapture(int fd = 1);
  ~OutputCapture();

 private:
  int target_;
  int saved_ = -1;
};

}  // namespace tests::support
