/*
 * Serves a table of in-memory files over HTTP, applying each file's own switches to the answer.
 * Put fills the table while the server runs; the handler counts the request, copies the entry
 * under mu_ and builds the answer from that copy. A slow body is therefore sent without holding
 * the lock, and a later Put does not change it.
 */
#include "tests/fakes/files/file_server.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/md5.h>

#include <chrono>

#include "tests/fakes/http_fake.h"

namespace tests::fakes::files {

// Encodes the 16 raw digest bytes, not their hex form: 24 characters plus the terminating NUL,
// which fit in out.
std::string Base64MD5(const std::string& data) {
  unsigned char digest[MD5_DIGEST_LENGTH];
  EVP_Digest(data.data(), data.size(), digest, nullptr, EVP_md5(), nullptr);
  unsigned char out[32];
  int n = EVP_EncodeBlock(out, digest, MD5_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

FileServer::FileServer() : server_(std::make_unique<httplib::Server>()) {
  server_->Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    File f;
    {
      // Counted before the lookup, so requests answered 404 are included.
      requests_.Add(req.method + " " + req.path);
      lib::sync::MutexLock lock(mu_);
      auto it = files_.find(req.path);
      if (it == files_.end()) {
        res.status = 404;
        res.set_content("<html>not found</html>", "text/html");
        return;
      }
      f = it->second;
    }
    res.status = f.status;
    if (!f.location.empty()) res.set_header("Location", f.location);
    if (f.md5 == File::MD5::kRight) res.set_header("Content-MD5", Base64MD5(f.body));
    if (f.md5 == File::MD5::kWrong) res.set_header("Content-MD5", Base64MD5(f.body + "x"));
    if (req.method == "HEAD" || f.delay_ms == 0) {
      res.set_content(f.body, "application/octet-stream");
      return;
    }
    // The provider runs after this handler has returned, so it shares ownership of the body
    // instead of referring to f.
    auto body = std::make_shared<std::string>(f.body);
    int delay = f.delay_ms;
    res.set_content_provider(body->size(), "application/octet-stream",
                             [body, delay](size_t offset, size_t length, httplib::DataSink& sink) {
                               std::this_thread::sleep_for(std::chrono::milliseconds(delay));
                               // A body of 150000 bytes goes out as 65536, 65536 and 18928 bytes,
                               // with the delay before each.
                               size_t n = std::min<size_t>(length, 64 * 1024);
                               return sink.write(body->data() + offset, n);
                             });
  });
  port_ = ListenOnLoopback(*server_, 0, thread_);
}

FileServer::~FileServer() {
  // Stopping ends the listen loop, without which the join would not return.
  server_->stop();
  thread_.join();
}

std::string FileServer::URL(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void FileServer::Put(const std::string& path, File file) {
  lib::sync::MutexLock lock(mu_);
  files_[path] = std::move(file);
}

int FileServer::Count(const std::string& method, const std::string& path) const {
  return static_cast<int>(requests_.Count(method + " " + path));
}

bool FileServer::WaitForCount(const std::string& method, const std::string& path, int n,
                              std::chrono::milliseconds timeout) const {
  return requests_.WaitFor(method + " " + path, n, timeout);
}

}  // namespace tests::fakes::files
