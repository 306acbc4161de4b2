/*
 * Turns the parts of a request into the Base64 signature that its Authorization header carries,
 * with OpenSSL doing the hashing. The body's digest and the date are computed first, StringToSign
 * joins them with the headers, path and query, and Sign keys the result with the secret. The
 * request has to be sent with the same digest, date and header values, or the service computes a
 * different signature. Nothing is kept between calls.
 */
#include "lib/sls/signature.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/md5.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <vector>

namespace lib::sls {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values other than EOF, so bytes from 0x80 up go through
  // unsigned char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string Base64(const unsigned char* data, size_t size) {
  // Four characters for each started group of three bytes: a 20-byte SHA-1 result gives 4 * (22 /
  // 3) = 28. EVP_EncodeBlock also writes a NUL after them, which lands on the string's own
  // terminator.
  std::string out(4 * ((size + 2) / 3), '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

std::string ContentMd5(std::string_view body) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(body.data(), body.size(), digest, &size, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

std::string HttpDate(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // gmtime_r fills the local tm, where gmtime would share one static buffer between threads.
  gmtime_r(&secs, &tm);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

std::string CanonicalizedHeaders(const Headers& headers) {
  std::vector<std::pair<std::string, std::string>> signed_headers;
  for (const auto& [name, value] : headers) {
    std::string lower = Lower(name);
    if (lower.starts_with("x-log-") || lower.starts_with("x-acs-")) {
      signed_headers.emplace_back(std::move(lower), std::string(Trim(value)));
    }
  }
  // The map ordered the names in their original case, with "X-Log-B" before
  // "x-acs-security-token"; sorting the lowered names puts the x-acs- one first.
  std::sort(signed_headers.begin(), signed_headers.end());
  std::string out;
  for (const auto& [name, value] : signed_headers) {
    if (!out.empty()) out.push_back('\n');
    out += name;
    out.push_back(':');
    out += value;
  }
  return out;
}

std::string CanonicalizedResource(std::string_view path, const Query& query) {
  std::string out(path);
  bool first = true;
  for (const auto& [name, value] : query) {  // std::map keeps names sorted
    out.push_back(first ? '?' : '&');
    first = false;
    out += name;
    out.push_back('=');
    out += value;
  }
  return out;
}

std::string StringToSign(std::string_view verb, std::string_view content_md5,
                         std::string_view content_type, std::string_view date,
                         const Headers& headers, std::string_view path, const Query& query) {
  std::string out;
  out.append(verb).append("\n");
  out.append(content_md5).append("\n");
  out.append(content_type).append("\n");
  out.append(date).append("\n");
  // The newline is added even when no header is signed, which leaves an empty line there and keeps
  // the resource on its own line.
  out.append(CanonicalizedHeaders(headers)).append("\n");
  out.append(CanonicalizedResource(path, query));
  return out;
}

std::string Sign(std::string_view secret, std::string_view string_to_sign) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(string_to_sign.data()), string_to_sign.size(), mac,
       &size);
  return Base64(mac, size);
}

}  // namespace lib::sls
