/*
 * Writes log groups to the log service and reads stores and records from it over libcurl. Each
 * public request fills a Call; Perform signs it, sends it on a pooled curl handle and returns
 * whatever HTTP answer arrives, and the caller turns a status other than 200 into a ServiceError.
 * Writes run through PutLogs, PutEncodedLogs and PutCompressedLogs, so a caller can enter at the
 * stage its data has reached. The handle pool, guarded by a mutex, is the state that requests
 * share.
 */
#include "lib/sls/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <lz4.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "lib/gojson/gojson.h"
#include "lib/sls/signature.h"
#include "lib/sync/blocking.h"
#include "lib/sync/mutex.h"

namespace lib::sls {
namespace {

constexpr char kApiVersion[] = "0.6.0";
constexpr char kProtobufType[] = "application/x-protobuf";

// libcurl wants its global set-up done before other use, and not by two threads at once. call_once
// makes clients built at the same time wait for a single initialization.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Percent-escapes everything but unreserved characters, "/" included, so that a name can never
// change the request path.
std::string Escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because isalnum is undefined for negative values other than EOF and the shift below
  // must stay within 0 to 15.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

bool IsAddressHost(std::string_view host_port) {
  std::string host(host_port);
  if (host.starts_with("[")) return true;  // bracketed IPv6
  if (auto colon = host.rfind(':'); colon != std::string::npos) host.resize(colon);
  if (host == "localhost") return true;
  in_addr addr{};
  return inet_pton(AF_INET, host.c_str(), &addr) == 1;
}

// The largest answer body read, well above a full query page.
constexpr size_t kMaxBody = size_t{64} << 20;

// PerformOnce sets status; the two curl callbacks fill in the rest while the transfer runs. A
// status of 0 means that none was read.
struct Response {
  long status = 0;
  std::string body;
  std::string request_id;
  bool too_large = false;  // the body passed kMaxBody; the transfer was ended
};

size_t WriteBody(char* data, size_t size, size_t n, void* user) {
  auto* response = static_cast<Response*>(user);
  // The body never grows past kMaxBody, so the subtraction cannot wrap. An answer of exactly 64
  // MiB still fits.
  if (size * n > kMaxBody - response->body.size()) {
    response->too_large = true;
    // A count other than the one offered makes curl stop with CURLE_WRITE_ERROR, which Perform
    // tells apart by too_large.
    return 0;  // ends the transfer
  }
  response->body.append(data, size * n);
  return size * n;
}

// A JSON body parsed, or discarded when it is not JSON or nests too deep.
nlohmann::json ParseBody(const std::string& body) {
  if (!lib::gojson::NestingWithin(body)) return nlohmann::json(nlohmann::json::value_t::discarded);
  // Exceptions are off, so malformed text also gives a discarded value. It is neither object nor
  // array, and callers need only those tests.
  return nlohmann::json::parse(body, nullptr, false);
}

// curl passes one header line per call, without a terminating NUL and usually with its CRLF. The
// name is compared in lower case because HTTP header names ignore case.
size_t ReadHeader(char* data, size_t size, size_t n, void* user) {
  std::string_view line(data, size * n);
  constexpr std::string_view kName = "x-log-requestid:";
  // Also keeps line[i] below within the line, which may be shorter than the name.
  if (line.size() > kName.size()) {
    bool match = true;
    for (size_t i = 0; i < kName.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(line[i])) != kName[i]) {
        match = false;
        break;
      }
    }
    if (match) {
      std::string_view value = line.substr(kName.size());
      while (!value.empty() && std::isspace(static_cast<unsigned char>(value.front()))) {
        value.remove_prefix(1);
      }
      while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) {
        value.remove_suffix(1);
      }
      static_cast<Response*>(user)->request_id = std::string(value);
    }
  }
  // Lines of no interest must be reported as consumed too, or curl would abort the transfer.
  return size * n;
}

ServiceError ErrorFromResponse(const Response& r) {
  return DecodeServiceError(static_cast<int>(r.status), r.body, r.request_id);
}

}  // namespace

// The curl handles of the client's idle senders, each with its kept connections: a sender takes
// one (or makes one) per request and gives it back, so a sender's next request goes out on the
// connection its last one left open.
class CurlHandles {
 public:
  CurlHandles() = default;
  ~CurlHandles() {
    // Frees the idle handles alone: one that is out with a request is not in the list, so the pool
    // has to outlive every request that uses it.
    lib::sync::MutexLock lock(mu_);
    for (CURL* handle : idle_) curl_easy_cleanup(handle);
  }
  CurlHandles(const CurlHandles&) = delete;
  CurlHandles& operator=(const CurlHandles&) = delete;

  // A handle with every option at its default (curl_easy_reset keeps its live connections), or
  // null when curl cannot make one.
  CURL* Take() {
    {
      // The inner block ends the lock before curl_easy_init, so making a handle does not hold up
      // other senders. The handle given back last goes out first, which favours the most recently
      // used connection.
      lib::sync::MutexLock lock(mu_);
      if (!idle_.empty()) {
        CURL* handle = idle_.back();
        idle_.pop_back();
        return handle;
      }
    }
    return curl_easy_init();
  }
  void Give(CURL* handle) {
    curl_easy_reset(handle);  // drops the pointers into the finished request
    // The reset is done by now: once the handle is in the list, another thread may take it.
    lib::sync::MutexLock lock(mu_);
    idle_.push_back(handle);
  }

 private:
  // Guards the list only. A handle belongs to one request between Take and Give and needs no lock
  // of its own there.
  lib::sync::Mutex mu_;
  std::vector<CURL*> idle_ GUARDED_BY(mu_);
};

std::string ServiceError::Text() const {
  auto quote = [](const std::string& s) {
    // The message can be a raw answer body with bytes that are no UTF-8, for which dump would
    // throw by default; the replace handler substitutes them.
    return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  return "{\n    \"httpCode\": " + std::to_string(http_code) +
         ",\n    \"errorCode\": " + quote(code) + ",\n    \"errorMessage\": " + quote(message) +
         ",\n    \"requestID\": " + quote(request_id) + "\n}";
}

std::expected<void, ServiceError> CompressGroup(std::string_view raw, CompressedGroup& out) {
  // Besides being LZ4's own limit, this keeps the cast to int below from overflowing.
  if (raw.size() > static_cast<size_t>(LZ4_MAX_INPUT_SIZE)) {
    return std::unexpected(ServiceError{0, "ClientError", "lz4 compression failed", ""});
  }
  // The compressor's working state, kept per thread instead of on the stack at each call.
  struct StateFree {
    void operator()(LZ4_stream_t* s) const { LZ4_freeStream(s); }
  };
  // Made at a thread's first call and freed when the thread ends. If the creation fails, the
  // pointer stays null and later calls on that thread fail as well.
  thread_local std::unique_ptr<LZ4_stream_t, StateFree> state(LZ4_createStream());
  if (!state) return std::unexpected(ServiceError{0, "ClientError", "lz4 compression failed", ""});
  const int size = static_cast<int>(raw.size());
  const int bound = LZ4_compressBound(size);
  int n = 0;
  // The body is written by the compressor alone: its room is not cleared first.
  out.body.resize_and_overwrite(static_cast<size_t>(bound), [&](char* data, size_t) {
    // `bound` is the worst-case size, so even data that does not compress fits. The lambda's
    // return value becomes the string's length, hence a negative result is raised to 0.
    n = LZ4_compress_fast_extState(state.get(), raw.data(), data, size, bound, 1);
    return static_cast<size_t>(std::max(n, 0));
  });
  if (n <= 0 && size > 0) {
    // raw_size is not touched on failure, so `out` must not be sent after an error.
    out.body.clear();
    return std::unexpected(ServiceError{0, "ClientError", "lz4 compression failed", ""});
  }
  out.raw_size = raw.size();
  return {};
}

Client::Client(ClientOptions options)
    : options_(std::move(options)), handles_(std::make_shared<CurlHandles>()) {
  GlobalInit();
  // Views the member and not the parameter, whose strings have been moved away.
  std::string_view endpoint = options_.endpoint;
  scheme_ = "http";
  if (endpoint.starts_with("https://")) {
    scheme_ = "https";
    endpoint.remove_prefix(8);
  } else if (endpoint.starts_with("http://")) {
    endpoint.remove_prefix(7);
  }
  while (endpoint.ends_with("/")) endpoint.remove_suffix(1);
  host_header_ = options_.project + "." + std::string(endpoint);
  url_host_ = IsAddressHost(endpoint) ? std::string(endpoint) : host_header_;
}

namespace {

// `body` is only a view, so its owner must live until Perform returns. The query stays decoded
// because Perform signs the plain values and escapes them for the URL alone.
struct Call {
  std::string method;
  std::string path;  // escaped
  Query query;       // decoded values
  std::string_view body;
  Headers headers;  // besides Date, Content-MD5, Content-Type, Authorization
  std::string content_type;
};

// One attempt of `call` on `curl`; `fresh` forbids a kept connection.
CURLcode PerformOnce(CURL* curl, const ClientOptions& options, const std::string& url,
                     curl_slist* headers, const Call& call, bool fresh, Response& response,
                     char (&error_buffer)[CURL_ERROR_SIZE]) {
  // A second attempt must not append to the body or keep the flags of the first.
  response = Response{};
  error_buffer[0] = '\0';
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // Keeps curl from using signals for its time-outs, which does not work in a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.request_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, ReadHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response);
  // Set on both attempts, since the second one runs on the same handle with the options of the
  // first.
  curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, fresh ? 1L : 0L);
  if (call.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // curl keeps this pointer without copying the bytes. The explicit size is needed because
    // compressed data can contain zero bytes and has no terminator.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  lib::sync::WillBlock();
  CURLcode rc = curl_easy_perform(curl);
  // After an oversized body curl reports a failure, but the status line has already arrived and is
  // worth returning. For other errors the status stays 0.
  if (rc == CURLE_OK || response.too_large) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  }
  return rc;
}

// Whether a failed attempt went out on a kept connection that the server had closed: the
// connection was reused and no byte of an answer came back. Such a request is sent once more on
// a new connection.
bool FailedOnClosedKeptConnection(CURL* curl, CURLcode rc) {
  if (rc != CURLE_SEND_ERROR && rc != CURLE_RECV_ERROR && rc != CURLE_GOT_NOTHING) return false;
  // Starting at -1 means that a value curl fails to supply does not pass for 0. A send error on a
  // newly opened connection has a connect count above 0 and is not repeated.
  long connects = -1;
  long header_bytes = -1;
  curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &connects);
  curl_easy_getinfo(curl, CURLINFO_HEADER_SIZE, &header_bytes);
  return connects == 0 && header_bytes == 0;
}

// Any HTTP status comes back as a Response; the errors are an uninitialized handle, a transport
// failure and an oversized answer. `call` is taken by value because headers are added to it.
[[nodiscard]] std::expected<Response, ServiceError> Perform(const ClientOptions& options,
                                                            const std::string& scheme,
                                                            const std::string& url_host,
                                                            const std::string& host_header,
                                                            CurlHandles& handles, Call call) {
  // These two have to be in the map before StringToSign reads it: what is signed and what is sent
  // come from the same headers. The date and MD5 are likewise computed once and used for both.
  call.headers["x-log-apiversion"] = kApiVersion;
  call.headers["x-log-signaturemethod"] = "hmac-sha1";
  std::string date = HttpDate(std::chrono::system_clock::now());
  std::string md5 = call.body.empty() ? "" : ContentMd5(call.body);
  std::string to_sign =
      StringToSign(call.method, md5, call.content_type, date, call.headers, call.path, call.query);
  std::string authorization =
      "LOG " + options.access_key_id + ":" + Sign(options.access_key_secret, to_sign);

  std::string url = scheme + "://" + url_host + call.path;
  bool first = true;
  // The path was escaped by the caller, but names and values are escaped here, after signing.
  for (const auto& [name, value] : call.query) {
    url += first ? "?" : "&";
    first = false;
    url += Escape(name) + "=" + Escape(value);
  }

  // No path returns between here and Give, and a new one would have to free the list and give the
  // handle back.
  CURL* curl = handles.Take();
  if (curl == nullptr)
    return std::unexpected(ServiceError{0, "ClientError", "curl init failed", ""});
  curl_slist* list = nullptr;
  // curl_slist_append copies the text, so temporary strings are fine.
  auto add = [&list](const std::string& line) { list = curl_slist_append(list, line.c_str()); };
  // Set by hand because the URL may hold a bare address while the service needs the project's host
  // name.
  add("Host: " + host_header);
  add("Date: " + date);
  add("Accept: application/json");
  // An empty value removes the header curl may add to larger posts, which would make it wait for a
  // 100 Continue.
  add("Expect:");
  if (!md5.empty()) add("Content-MD5: " + md5);
  if (!call.content_type.empty()) add("Content-Type: " + call.content_type);
  for (const auto& [name, value] : call.headers) add(name + ": " + value);
  add("Authorization: " + authorization);

  Response response;
  char error_buffer[CURL_ERROR_SIZE] = {0};
  CURLcode rc = PerformOnce(curl, options, url, list, call, false, response, error_buffer);
  if (FailedOnClosedKeptConnection(curl, rc)) {
    // The same signed headers go out again, with their original date.
    rc = PerformOnce(curl, options, url, list, call, true, response, error_buffer);
  }
  // curl holds only a pointer to the list, so it is freed after the last attempt. The response
  // owns its strings and does not depend on the handle.
  curl_slist_free_all(list);
  handles.Give(curl);
  if (rc == CURLE_WRITE_ERROR && response.too_large) {
    return std::unexpected(ServiceError{static_cast<int>(response.status), "BadResponse",
                                        "the answer is larger than 64 MiB", response.request_id});
  }
  if (rc != CURLE_OK) {
    // The buffer has the more detailed text but can be empty, in which case curl's general text
    // for the code is used.
    std::string text = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(rc);
    return std::unexpected(ServiceError{0, "RequestError", text, ""});
  }
  return response;
}

}  // namespace

std::expected<void, ServiceError> Client::PutLogs(std::string_view logstore,
                                                  const LogGroup& group) const {
  // The encoded bytes live until this full expression ends, so the view passed on stays valid
  // throughout the request.
  return PutEncodedLogs(logstore, EncodeLogGroup(group));
}

std::expected<void, ServiceError> Client::PutEncodedLogs(std::string_view logstore,
                                                         std::string_view raw) const {
  CompressedGroup group;
  if (auto ok = CompressGroup(raw, group); !ok) return std::unexpected(ok.error());
  return PutCompressedLogs(logstore, group);
}

// The group is only read, so a caller can send it again without compressing it anew.
std::expected<void, ServiceError> Client::PutCompressedLogs(std::string_view logstore,
                                                            const CompressedGroup& group) const {
  Call call;
  call.method = "POST";
  call.path = "/logstores/" + Escape(logstore);
  call.body = group.body;
  call.content_type = kProtobufType;
  // The size before compression, which an LZ4 block does not record itself. Content-MD5, in
  // contrast, covers the compressed body.
  call.headers["x-log-bodyrawsize"] = std::to_string(group.raw_size);
  call.headers["x-log-compresstype"] = "lz4";
  auto r = Perform(options_, scheme_, url_host_, host_header_, *handles_, std::move(call));
  if (!r) return std::unexpected(r.error());
  // Only 200 counts as success; another 2xx status is reported as an error too.
  if (r->status != 200) return std::unexpected(ErrorFromResponse(*r));
  return {};
}

std::expected<std::string, ServiceError> Client::GetLogStore(std::string_view name) const {
  Call call;
  call.method = "GET";
  call.path = "/logstores/" + Escape(name);
  call.headers["x-log-bodyrawsize"] = "0";
  auto r = Perform(options_, scheme_, url_host_, host_header_, *handles_, std::move(call));
  if (!r) return std::unexpected(r.error());
  if (r->status != 200) return std::unexpected(ErrorFromResponse(*r));
  // The body is handed over as received, without checking that it is JSON.
  return std::move(r->body);
}

std::expected<std::vector<Record>, ServiceError> Client::GetLogs(
    std::string_view logstore, const GetLogsRequest& request) const {
  Call call;
  call.method = "GET";
  call.path = "/logstores/" + Escape(logstore);
  call.headers["x-log-bodyrawsize"] = "0";
  // Plain values, not escaped: escaping them here would change the signed text and escape them
  // twice in the URL.
  call.query = {{"type", "log"},
                {"from", std::to_string(request.from)},
                {"to", std::to_string(request.to)},
                {"topic", request.topic},
                {"line", std::to_string(request.line)},
                {"offset", std::to_string(request.offset)},
                {"reverse", request.reverse ? "true" : "false"},
                {"query", request.query}};
  auto r = Perform(options_, scheme_, url_host_, host_header_, *handles_, std::move(call));
  if (!r) return std::unexpected(r.error());
  if (r->status != 200) return std::unexpected(ErrorFromResponse(*r));
  return DecodeLogs(r->body, static_cast<int>(r->status), r->request_id);
}

// Any body gives an error value. An object with errorCode supplies the code and message, and a
// field that is no string stays empty; anything else, such as a proxy's "gateway down", becomes
// UnknownError with the whole body as message.
ServiceError DecodeServiceError(int status, const std::string& body, std::string request_id) {
  ServiceError e;
  e.http_code = status;
  e.request_id = std::move(request_id);
  nlohmann::json j = ParseBody(body);
  if (j.is_object() && j.contains("errorCode")) {
    if (j["errorCode"].is_string()) e.code = j["errorCode"].get<std::string>();
    if (j.contains("errorMessage") && j["errorMessage"].is_string()) {
      e.message = j["errorMessage"].get<std::string>();
    }
  } else {
    e.code = "UnknownError";
    e.message = body;
  }
  return e;
}

std::expected<std::vector<Record>, ServiceError> DecodeLogs(const std::string& body, int status,
                                                            std::string request_id) {
  nlohmann::json j = ParseBody(body);
  // Also catches malformed or too deeply nested text, since a discarded value is no array.
  if (!j.is_array()) {
    return std::unexpected(ServiceError{status, "BadResponse",
                                        "the query answer is not a JSON array of records",
                                        std::move(request_id)});
  }
  std::vector<Record> records;
  records.reserve(j.size());
  for (const auto& item : j) {
    // An item that is no object still adds an empty record, so the result has as many entries as
    // the answer, in the same order.
    Record record;
    if (item.is_object()) {
      for (const auto& [key, value] : item.items()) {
        // Strings are taken without quotes and other values as their JSON text: 3 becomes "3" and
        // null becomes "null".
        record.emplace(key, value.is_string() ? value.get<std::string>() : value.dump());
      }
    }
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace lib::sls
