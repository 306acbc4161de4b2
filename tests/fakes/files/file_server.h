// A download server for tests: serves files by path on 127.0.0.1 with a Content-MD5 header
// (Base64 of the raw MD5 digest), with switches for a status, a missing or wrong checksum and a
// slow body, and counts the requests it got. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace tests::fakes::files {

struct File {
  std::string body;
  int status = 200;
  enum class MD5 { kRight, kMissing, kWrong } md5 = MD5::kRight;
  int delay_ms = 0;      // wait before each 64 KiB piece of a GET body
  std::string location;  // sent as the Location header when not empty (with a 3xx status)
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
  int Count(const std::string& method, const std::string& path) const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::map<std::string, File> files_;          // guarded by mu_
  std::map<std::string, int> counts_;          // "GET /x" -> n, guarded by mu_
};

std::string Base64MD5(const std::string& data);

}  // namespace tests::fakes::files
