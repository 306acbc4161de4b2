/*
 * Redirects log or descriptor output into a memfd and reads it back as text. The reading methods
 * build on Text(), which reads the whole file anew each time. The captures save the old target
 * when constructed and put it back when destroyed, before the base class closes the memfd.
 */
#include "tests/support/log_capture.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "shared/xlog/xlog.h"

namespace tests::support {

MemoryFile::MemoryFile(const char* name) : fd_(memfd_create(name, MFD_CLOEXEC)) {
  if (fd_ < 0) {
    std::perror("memfd_create");
    std::abort();
  }
}

MemoryFile::~MemoryFile() { close(fd_); }

std::string MemoryFile::Text() const {
  std::string out;
  char buf[65536];
  off_t at = 0;
  // pread uses its own offset, so reading does not move the file position at which writers
  // continue.
  for (ssize_t n; (n = pread(fd_, buf, sizeof buf, at)) > 0; at += n) {
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

int Occurrences(std::string_view text, std::string_view part) {
  int n = 0;
  // Moving on by one character counts overlaps: "aa" stands twice in "aaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::vector<std::string> MemoryFile::Lines() const {
  const std::string text = Text();
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

bool MemoryFile::WaitFor(std::string_view part, std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return Contains(part); }, timeout);
}

LogCapture::LogCapture() : MemoryFile("kovo-test-log") {
  previous_level_ = static_cast<int>(shared::xlog::GetLevel());
  shared::xlog::Options o = shared::xlog::CurrentOptions();
  o.output_fd = fd();
  previous_fd_ = shared::xlog::Configure(o).output_fd;
}

LogCapture::~LogCapture() {
  // Starts from the current options, so other settings changed during the capture stay as they
  // are.
  shared::xlog::Options o = shared::xlog::CurrentOptions();
  o.output_fd = previous_fd_;
  shared::xlog::Configure(o);
  shared::xlog::SetLevel(static_cast<shared::xlog::Level>(previous_level_));
}

OutputCapture::OutputCapture(int fd) : MemoryFile("kovo-test-output"), target_(fd) {
  std::fflush(stdout);
  std::fflush(stderr);
  // Keeps the original output open; dup2 closes what target_ referred to.
  saved_ = dup(target_);
  dup2(this->fd(), target_);
}

OutputCapture::~OutputCapture() {
  std::fflush(stdout);
  std::fflush(stderr);
  dup2(saved_, target_);
  close(saved_);
}

}  // namespace tests::support
