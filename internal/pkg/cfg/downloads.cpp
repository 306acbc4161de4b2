/*
 * Fetches a bad-word dictionary and an IP database over HTTP and hands both out as shared pointers
 * while refreshes run. LoadBadword builds a new filter from the downloaded text and replaces the
 * old one whole. LoadIPDatabase compares the Content-MD5 of a HEAD response with the checksum of
 * the local file, downloads only on a difference, and then publishes the opened file. Both do
 * their network work without holding mu_, which guards the published pointers and hashes, so
 * getters do not wait for a transfer.
 */
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "internal/pkg/cfg/cfg.h"
#include "lib/gofmt/gofmt.h"
#include "lib/sync/mutex.h"
#include "shared/cfgcenter/http.h"
#include "shared/utils/utils.h"
#include "shared/xlog/xlog.h"

namespace kovo::cfg {

namespace {

using lib::gofmt::Errorf;
using shared::cfgcenter::HttpDo;
using shared::cfgcenter::HttpRequest;

// Longest piece of a dictionary line passed to AddWord at once; a line of 5000 bytes becomes two
// words, of 4096 and 904 bytes.
constexpr size_t kLineBuffer = 4096;

// Standard Base64 with padding; nothing when the text is not such.
std::optional<std::string> Base64Decode(const std::string& s) {
  if (s.empty() || s.size() % 4 != 0) return std::nullopt;
  std::string out(s.size() / 4 * 3, '\0');
  int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the zero bytes that padding decodes to, so they are cut here. A 16-byte
  // MD5 arrives as 24 characters ending in "==": 18 bytes decoded, less 2, gives 16.
  size_t pad = s.ends_with("==") ? 2 : s.ends_with("=") ? 1 : 0;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Clears the refresh mark on every way out of a refresh.
struct UpdatingMark {
  std::atomic<bool>& updating;
  ~UpdatingMark() { updating.store(false); }
};

}  // namespace

Downloads::Downloads(Options options) : options_(std::move(options)) {}

std::string Downloads::Dir() const { return options_.dir ? *options_.dir : RootDir(); }

// Returns a shared copy of the pointer, so a caller keeps its dictionary alive and unchanged when
// a reload replaces it.
std::shared_ptr<const lib::wordfilter::Filter> Downloads::Filter() const {
  lib::sync::MutexLock lock(mu_);
  return filter_;
}

std::shared_ptr<lib::ipdb::City> Downloads::IPDB() const {
  lib::sync::MutexLock lock(mu_);
  return ipdb_;
}

std::string Downloads::IPDBMD5() const {
  lib::sync::MutexLock lock(mu_);
  return ipdb_md5_;
}

std::shared_ptr<Downloads> ProcessDownloads() {
  static const std::shared_ptr<Downloads> downloads =
      std::make_shared<Downloads>(Downloads::Options{});
  return downloads;
}

std::shared_ptr<const lib::wordfilter::Filter> Filter() { return ProcessDownloads()->Filter(); }
std::shared_ptr<lib::ipdb::City> IPDB() { return ProcessDownloads()->IPDB(); }
std::string IPDBMD5() { return ProcessDownloads()->IPDBMD5(); }
Status loadBadword(const std::string& url) { return ProcessDownloads()->LoadBadword(url); }
Status LoadIPDatabase(const std::string& url) { return ProcessDownloads()->LoadIPDatabase(url); }

Status Downloads::LoadBadword(const std::string& url) {
  if (url.empty()) return {};
  const std::string url_md5 = shared::utils::Md5Sum(url);
  {
    lib::sync::MutexLock lock(mu_);
    // The hash is of the URL, not of the content: a dictionary changed behind the same URL is not
    // fetched again.
    if (filter_ && badword_url_md5_ == url_md5) return {};
  }
  HttpRequest req;
  req.url = url;
  req.timeout_ms = options_.timeout_ms;
  req.max_body = options_.max_bytes;
  // Tells a transfer that broke off midway from one that delivered nothing; only the error text
  // depends on it.
  bool body_started = false;
  std::string body;
  req.on_data = [&](std::string_view piece) {
    body_started = true;
    body.append(piece);
    return true;
  };
  auto res = HttpDo(req);
  if (!res) {
    const char* format = body_started ? "failed to read badword dict: %s (%s)"
                                      : "failed to load badword dict: %s (%s)";
    return std::unexpected(Errorf(format, res.error().text(), url));
  }
  // Only a real dictionary replaces the one in use: an error page is not a word list.
  if (res->status != 200) {
    return std::unexpected(Errorf("failed to load badword dict: %s (%s)",
                                  lib::gofmt::Sprintf("http status code %d", res->status), url));
  }
  auto filter = std::make_shared<lib::wordfilter::Filter>();
  size_t start = 0;
  while (start < body.size()) {
    size_t nl = body.find('\n', start);
    size_t end = nl == std::string::npos ? body.size() : nl;
    std::string_view line(body.data() + start, end - start);
    // A last line without a newline keeps its carriage return. An empty line is added as an empty
    // word, but a newline that ends the body adds none.
    if (nl != std::string::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      filter->AddWord(line);
    } else {
      for (size_t at = 0; at < line.size(); at += kLineBuffer)
        filter->AddWord(line.substr(at, kLineBuffer));
    }
    start = nl == std::string::npos ? body.size() : nl + 1;
  }
  lib::sync::MutexLock lock(mu_);
  filter_ = std::move(filter);
  badword_url_md5_ = url_md5;
  return {};
}

Status Downloads::LoadIPDatabase(const std::string& url) {
  if (url.empty()) return {};
  // A second caller gets an error at once instead of waiting. The mark is created only after the
  // flag is won, so a refused caller cannot clear it for the running refresh.
  if (ipdb_updating_.exchange(true)) return std::unexpected(lib::Error("ipdb updating"));
  UpdatingMark mark{ipdb_updating_};
  const std::string path = Dir() + "ipip.ipdb";

  // No checksum is known before the first load; hashing a file that is already there lets the
  // comparison below avoid a needless download.
  if (IPDBMD5().empty() && ::access(path.c_str(), F_OK) == 0) {
    auto md5 = shared::utils::FileMD5(path);
    if (!md5) return std::unexpected(md5.error());
    lib::sync::MutexLock lock(mu_);
    ipdb_md5_ = *md5;
  }

  HttpRequest head;
  head.method = "HEAD";
  head.url = url;
  head.timeout_ms = options_.timeout_ms;
  auto res = HttpDo(head);
  if (!res) return std::unexpected(res.error());
  if (res->status != 200) {
    return std::unexpected(Errorf("failed to get ip database, http status code: %d", res->status));
  }
  const std::string header =
      res->headers.contains("content-md5") ? res->headers["content-md5"] : "";
  if (header.empty()) {
    return std::unexpected(lib::Error("failed to get ip database, Content-MD5 was empth"));
  }
  auto digest = Base64Decode(header);
  if (!digest || digest->size() != 16) {
    return std::unexpected(Errorf("failed to get ip database, bad Content-MD5: %q", header));
  }
  const std::string announced = shared::utils::HexEncode(*digest);

  // Stays null when the local file is current; the file at path is then opened further down
  // instead.
  std::shared_ptr<const lib::ipdb::Reader> downloaded;
  if (announced == IPDBMD5()) {
    shared::xlog::Infof("ip database already latest");
  } else {
    shared::xlog::Infof("ip database downloading...");
    // Placed beside the final file, so the rename stays in one directory and replaces the old file
    // in one step.
    const std::string tmp = path + ".download";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(lib::Error("open " + tmp + ": " + std::strerror(errno)));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr);
    std::string write_error;
    HttpRequest get;
    get.url = url;
    get.timeout_ms = options_.timeout_ms;
    get.max_body = options_.max_bytes;
    int status = 0;
    // Hashes and writes each piece as it arrives, so the database is not collected in memory here.
    // write may accept only part of a piece, hence the loop over done.
    get.on_data = [&](std::string_view piece) {
      EVP_DigestUpdate(ctx.get(), piece.data(), piece.size());
      size_t done = 0;
      while (done < piece.size()) {
        ssize_t n = ::write(fd, piece.data() + done, piece.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          write_error = "write " + tmp + ": " + std::strerror(errno);
          return false;
        }
        done += static_cast<size_t>(n);
      }
      return true;
    };
    auto got = HttpDo(get);
    // Closed before any check, so every path below has released the descriptor; the result is kept
    // because a write error may surface only on close.
    const bool closed = ::close(fd) == 0;
    auto fail = [&](lib::Error e) {
      ::unlink(tmp.c_str());
      return std::unexpected(std::move(e));
    };
    // Tested before the transfer result, so a disk failure is reported with its own cause.
    if (!write_error.empty()) return fail(lib::Error(write_error));
    if (!got) return fail(Errorf("failed to load ip database: %s", got.error().text()));
    status = got->status;
    if (status != 200)
      return fail(Errorf("failed to get ip database, http status code: %d", status));
    if (!closed) return fail(lib::Error("close " + tmp + ": " + std::strerror(errno)));
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx.get(), d, &n);
    const std::string received =
        shared::utils::HexEncode(std::string_view(reinterpret_cast<const char*>(d), n));
    // The file in use is replaced only by a complete download that matches the announced
    // checksum and reads as a database.
    if (received != announced) {
      return fail(
          Errorf("failed to load ip database: checksum %s, announced %s", received, announced));
    }
    auto reader = lib::ipdb::Reader::Open(tmp);
    if (!reader) return fail(Errorf("failed to load ip database: %s", reader.error().text()));
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
      return fail(lib::Error("rename " + tmp + ": " + std::strerror(errno)));
    }
    downloaded = std::move(*reader);
    shared::xlog::Infof("ip database download complete");
  }

  if (!downloaded) {
    auto reader = lib::ipdb::Reader::Open(path);
    if (!reader) return std::unexpected(reader.error());
    downloaded = std::move(*reader);
  }
  lib::sync::MutexLock lock(mu_);
  if (ipdb_) {
    // Swapping inside the existing City lets callers that already hold its pointer reach the new
    // data.
    ipdb_->Swap(std::move(downloaded));
  } else {
    ipdb_ = std::make_shared<lib::ipdb::City>(std::move(downloaded));
  }
  // On both paths this is also the checksum of the file now at path, so the next refresh can
  // compare against it.
  ipdb_md5_ = announced;
  return {};
}

}  // namespace kovo::cfg
