// A client of Alibaba Cloud Log Service for one project: PutLogs (LogGroup protobuf, LZ4 block,
// signed), GetLogStore and GetLogs (the classic query form). One HTTP request per call, on a
// connection kept from an earlier call where there is one; no retries of its own, except that a
// request that failed on a kept connection the server had closed, before any answer came back,
// is sent once more on a new connection. Safe for concurrent use: calls share only the immutable
// options and a pool of curl handles with their connections.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error/error.h"
#include "lib/sls/log_group.h"

namespace lib::sls {

class CurlHandles;

struct ClientOptions {
  std::string project;
  // "host[:port]", optionally with "http://" or "https://" (default http). Requests go to
  // "{project}.{host}"; when the host is an IP address or "localhost" they go to the host itself
  // with that name in the Host header.
  std::string endpoint;
  std::string access_key_id;
  std::string access_key_secret;
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds request_timeout{60000};
};

// A failed call: the service's answer (status, error code and message, request id), or a
// transport failure with `http_code` 0 and the transport's text as `message`.
struct ServiceError {
  int http_code = 0;
  std::string code;
  std::string message;
  std::string request_id;

  // {"httpCode": ..., "errorCode": ..., "errorMessage": ..., "requestID": ...} indented by four
  // blanks, the form the service's SDKs print.
  std::string Text() const;
  lib::Error ToError() const { return lib::Error(Text()); }
};

// One record of a query answer: field name -> value ("__time__", "__source__", ... included).
using Record = std::map<std::string, std::string>;

// The error an answer other than 200 stands for: its JSON errorCode and errorMessage, else
// "UnknownError" with the body as the message.
[[nodiscard]] ServiceError DecodeServiceError(int status, const std::string& body,
                                              std::string request_id = {});
// The records of a query answer body, a JSON array of objects (a member that is not a text is
// kept in its JSON form); "BadResponse" when the body is not such an array, nests deeper than 512
// levels or was longer than the 64 MiB that are read.
[[nodiscard]] std::expected<std::vector<Record>, ServiceError> DecodeLogs(
    const std::string& body, int status = 200, std::string request_id = {});

struct GetLogsRequest {
  std::string topic;
  int64_t from = 0;  // Unix seconds, inclusive
  int64_t to = 0;    // Unix seconds, exclusive
  std::string query;
  int64_t line = 100;  // at most this many records
  int64_t offset = 0;  // from this record of the answer
  bool reverse = false;
};

// A log group as the body of PutLogs: its encoding in one raw LZ4 block (not the frame format),
// the compression the service's SDKs use by default, and the encoding's size, which the service
// needs to inflate it (x-log-bodyrawsize).
struct CompressedGroup {
  std::string body;
  size_t raw_size = 0;
};

// Compresses an encoded group (EncodeLogGroup, or AppendLog and AppendGroupTail) into `out`,
// whose body keeps its room from group to group: the caller may hand the same group back for
// the next one.
[[nodiscard]] std::expected<void, ServiceError> CompressGroup(std::string_view raw,
                                                              CompressedGroup& out);

class Client {
 public:
  explicit Client(ClientOptions options);

  const ClientOptions& options() const { return options_; }

  // Sends one log group to `logstore` (POST /logstores/{logstore}). Success is status 200.
  [[nodiscard]] std::expected<void, ServiceError> PutLogs(std::string_view logstore,
                                                          const LogGroup& group) const;
  // The same for a group already encoded (EncodeLogGroup, or AppendLog and AppendGroupTail).
  [[nodiscard]] std::expected<void, ServiceError> PutEncodedLogs(std::string_view logstore,
                                                                 std::string_view raw) const;
  // The same for a group already compressed; a failed send can be repeated with the same body.
  [[nodiscard]] std::expected<void, ServiceError> PutCompressedLogs(
      std::string_view logstore, const CompressedGroup& group) const;
  // The logstore's description (GET /logstores/{name}) as the service's JSON text.
  [[nodiscard]] std::expected<std::string, ServiceError> GetLogStore(std::string_view name) const;
  // The records of one query page (GET /logstores/{name}?type=log&...).
  [[nodiscard]] std::expected<std::vector<Record>, ServiceError> GetLogs(
      std::string_view logstore, const GetLogsRequest& request) const;

 private:
  ClientOptions options_;
  std::shared_ptr<CurlHandles> handles_;
  std::string scheme_;       // "http" or "https"
  std::string url_host_;     // where requests are sent
  std::string host_header_;  // "{project}.{endpoint host}"
};

// A logstore of a project, as fetched once through GetLogStore.
class LogStore {
 public:
  LogStore(std::shared_ptr<const Client> client, std::string name, std::string description)
      : client_(std::move(client)), name_(std::move(name)), description_(std::move(description)) {}

  const std::string& name() const { return name_; }
  const std::string& description() const { return description_; }

  [[nodiscard]] std::expected<std::vector<Record>, ServiceError> GetLogs(
      const GetLogsRequest& request) const {
    return client_->GetLogs(name_, request);
  }

 private:
  std::shared_ptr<const Client> client_;
  std::string name_;
  std::string description_;
};

}  // namespace lib::sls
