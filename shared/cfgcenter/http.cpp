/*
 * Runs one blocking HTTP exchange on a curl handle of its own. HttpDo translates the request into
 * curl options and then hands control to curl_easy_perform, which calls back for header lines,
 * body pieces and progress. The callbacks share one Exchange on HttpDo's stack and can stop the
 * transfer through their return values. Afterwards HttpDo turns curl's result code, together with
 * what the callbacks noted, into either a response or an error text; a response gathered halfway
 * is dropped on failure.
 */
#include "shared/cfgcenter/http.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <mutex>

#include "lib/sync/blocking.h"

namespace shared::cfgcenter {

namespace {

// Borrows the request and response, so it must not outlive the HttpDo call that made it.
struct Exchange {
  const HttpRequest* req;
  HttpResponse* res;
  // Counted separately from the stored body, which stays empty when on_data takes the pieces.
  uint64_t received = 0;
  bool too_long = false;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t len = size * n;
  ex->received += len;
  // Checked before the piece is passed on, so the receiver gets at most max_body bytes. With a
  // limit of 10, a body of exactly 10 passes; if pieces of 8 and 4 arrive, the second is refused
  // whole.
  if (ex->req->max_body > 0 && ex->received > ex->req->max_body) {
    // Returning 0 gives curl the same write error as a refusal by on_data; this flag lets HttpDo
    // tell the two apart.
    ex->too_long = true;
    return 0;
  }
  if (ex->req->on_data) {
    if (!ex->req->on_data(std::string_view(data, len))) return 0;
  } else {
    ex->res->body.append(data, len);
  }
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/"))
    ex->res->headers.clear();  // a new response (after 100, a redirect)
  // Splits at the first colon only: "X-Time: 10:20" gives the name "x-time" and the value "10:20".
  // Lines without a colon, such as the blank one ending the headers, are passed over.
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    // The cast to unsigned char is needed because std::tolower is undefined for negative values.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() &&
           (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
      value.remove_suffix(1);
    }
    ex->res->headers[name] = std::string(value);
  }
  return size * n;
}

// A non-zero return makes curl abort. Cancelling is therefore noticed at curl's next progress
// call, not at the instant the flag is set.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  return ex->req->cancel && ex->req->cancel->load() ? 1 : 0;
}

}  // namespace

std::expected<HttpResponse, lib::Error> HttpDo(const HttpRequest& request) {
  static std::once_flag once;
  // Global setup has to finish before a handle is created; call_once makes threads arriving
  // together wait for it.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  const std::string verb = request.method == "HEAD"     ? "Head"
                           : request.method == "POST"   ? "Post"
                           : request.method == "PUT"    ? "Put"
                           : request.method == "DELETE" ? "Delete"
                                                        : "Get";
  if (!curl)
    return std::unexpected(lib::Error(verb + " \"" + request.url + "\": curl init failed"));
  HttpResponse response;
  Exchange ex{&request, &response};
  CURL* c = curl.get();
  // Zeroed so that an empty buffer later means curl left no detail, and the generic text for the
  // code is used instead.
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps curl from using signals for time-outs, which would disturb a multithreaded process.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed as a plain HTTP client does, up to kMaxRedirects; the caller judges
  // the final answer.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects));
  // Holds redirect targets to the same schemes, so a server's answer cannot lead to a local file,
  // for example.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Also tells curl not to wait for the body that a HEAD answer's Content-Length may announce.
  if (request.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  if (request.method == "DELETE") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "DELETE");
  if (request.method == "POST" || request.method == "PUT") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // PUT goes out as a POST with its method renamed, which keeps the body handling (and a
    // redirect keeps the method, as for POST).
    if (request.method == "PUT") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "PUT");
    // Curl keeps this pointer without copying, so the request's body must stay unchanged until the
    // transfer ends. The explicit size lets bodies containing zero bytes go out whole.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    // A redirect of a POST is followed with the same method and body, as the caller asked.
    curl_easy_setopt(c, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
    const std::string type =
        "Content-Type: " + (request.content_type.empty()
                                ? std::string("application/x-www-form-urlencoded")
                                : request.content_type);
    headers.reset(curl_slist_append(nullptr, type.c_str()));
  }
  for (const auto& [name, value] : request.headers) {
    const std::string line = name + ": " + value;
    curl_slist* head = curl_slist_append(headers.get(), line.c_str());
    // Appending to a non-empty list returns the same head, so ownership is taken only for the
    // first entry; resetting to that same pointer later would free the list still in use.
    if (!headers) headers.reset(head);
  }
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (request.timeout_ms > 0)
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout_ms));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  // Progress calls are off by default; without this line OnProgress would not run and cancel would
  // have no effect.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ex);
  lib::sync::WillBlock();
  CURLcode rc = curl_easy_perform(c);
  // Written on success too, as false, but left untouched when creating the handle failed above, so
  // the caller should initialise it.
  if (request.body_cut_off) *request.body_cut_off = rc == CURLE_PARTIAL_FILE && !ex.too_long;
  if (rc != CURLE_OK) {
    // The more specific reasons come first, since for an oversized body curl itself would report
    // only a failed write.
    std::string why = ex.too_long
                          ? "body larger than " + std::to_string(request.max_body) + " bytes"
                      : rc == CURLE_TOO_MANY_REDIRECTS
                          ? "stopped after " + std::to_string(kMaxRedirects) + " redirects"
                      : errbuf[0] ? errbuf
                                  : curl_easy_strerror(rc);
    return std::unexpected(lib::Error(verb + " \"" + request.url + "\": " + why));
  }
  // Must be a long, because curl writes the code through a long pointer.
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  return response;
}

}  // namespace shared::cfgcenter
