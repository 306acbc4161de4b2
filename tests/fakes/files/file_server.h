// A download server for tests: serves files by path on 127.0.0.1 with a Content-MD5 header
// (Base64 of the raw MD5 digest), with switches for a status, a missing or wrong checksum and a
// slow body, and counts the requests it got ("GET /x"), which a test can wait for. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "lib/sync/mutex.h"
#include "tests/support/event_counts.h"

namespace httplib {
class Server;
}

namespace tests::fakes::files {

struct File {
  std::string body;
  int status = 200;
  enum class MD5 { kRight, kMissing, kWrong } md5 = MD5::kRight;
  int delay_ms = 0;           // wait before each 64 KiB piece of a GET body
  std::string location = {};  // sent as the Location header when not empty (with a 3xx status)
};

class FileServer {
 public:
  FileServer();  // listens on 127.0.0.1, a free port
  ~FileServer();
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;

  uint16_t port() const { return port_; }
  std::string URL(const std::string& path) const;  // "http://127.0.0.1:port" + path

  void Put(const std::string& path, File file);
  // Requests of `method` for `path` received so far.
  int Count(const std::string& method, const std::string& path) const;
  // Waits until `n` such requests have been received; false when `timeout` passed first.
  [[nodiscard]] bool WaitForCount(const std::string& method, const std::string& path, int n,
                                  std::chrono::milliseconds timeout = tests::support::kWait) const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  uint16_t port_ = 0;
  mutable lib::sync::Mutex mu_;
  std::map<std::string, File> files_ GUARDED_BY(mu_);
  tests::support::EventCounts requests_;  // "GET /x" -> n
};

std::string Base64MD5(const std::string& data);

}  // namespace tests::fakes::files
