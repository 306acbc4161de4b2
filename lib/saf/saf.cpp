/*
 * Builds signed form posts for the risk service and decodes its replies. Client::New checks the
 * options and settles the endpoint once; ExecuteRequest then signs a body, hands it to the
 * transport and gives the reply to ParseReply. Signing and sending both go through CanonicalQuery,
 * so the text that is signed and the form that is posted are encoded by the same rules. Errors
 * travel back as values through std::expected.
 */
#include "lib/saf/saf.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdio>
#include <ctime>

#include "lib/gojson/gojson.h"

namespace lib::saf {
namespace {

std::string Base64(const unsigned char* data, size_t size) {
  // Each started group of 3 bytes becomes 4 characters: a 20-byte SHA-1 MAC gives 4 * ((20 + 2) /
  // 3) = 28. EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator
  // and is not in the length it returns.
  std::string out(4 * ((size + 2) / 3), '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<size_t>(n));
  return out;
}

// A version-4 UUID from OpenSSL's generator.
std::string NewNonce() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    for (unsigned char& c : b) c = static_cast<unsigned char>(std::rand());
  }
  // The high half of byte 6 carries the version and the top two bits of byte 8 the variant: 0xFF
  // becomes 0x4F and 0xBF. The other 122 bits stay as generated.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  char out[37];
  std::snprintf(out, sizeof out,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return out;
}

std::string UTCNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  // gmtime_r fills the caller's own struct, so requests on several threads do not share gmtime's
  // static buffer.
  gmtime_r(&t, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return out;
}

// Looks at the scheme, in lower case only, and at the characters of the host and port. A blank or
// "@" there is refused; the path and query are not examined.
bool ValidEndpoint(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    return false;
  }
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (host.empty() || host.front() == ':') return false;
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == ':' || c == '[' || c == ']';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string PercentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  // The byte must be unsigned: 0xE4 as a signed char is negative, and its shift would index before
  // kHex.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

// The map's own order is the sort the signature needs, so a container without sorted keys would
// break signing.
std::string CanonicalQuery(const std::map<std::string, std::string>& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out.push_back('&');
    out += PercentEncode(name);
    out.push_back('=');
    out += PercentEncode(value);
  }
  return out;
}

std::string Sign(std::string_view method, std::map<std::string, std::string> params,
                 std::string_view secret) {
  // `params` is a copy, so the caller's map keeps its "Signature".
  params.erase("Signature");
  // The query's values are encoded a second time here: a blank is %20 in the query and %2520 in
  // the signed text. A POST text starts with "POST&%2F&".
  const std::string to_sign =
      std::string(method) + "&" + PercentEncode("/") + "&" + PercentEncode(CanonicalQuery(params));
  const std::string key = std::string(secret) + "&";
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(to_sign.data()), to_sign.size(), mac, &size);
  return Base64(mac, size);
}

std::string DefaultEndpoint(std::string_view region) {
  const std::string r = region == "cn-hangzhou" ? "cn-shanghai" : std::string(region);
  return "https://saf." + r + ".aliyuncs.com/";
}

std::expected<Response, lib::Error> ParseReply(const Reply& reply) {
  // A document nested too deep is taken as no JSON at all.
  nlohmann::json doc = lib::gojson::NestingWithin(reply.body)
                           ? nlohmann::json::parse(reply.body, nullptr, false)
                           : nlohmann::json(nlohmann::json::value_t::discarded);
  if (reply.status < 200 || reply.status > 299) {
    std::string what;
    if (doc.is_object()) {
      // A missing field reads as empty, and a value that is no string is shown as JSON, so a
      // numeric Code 400 still appears as "400".
      auto text = [&](const char* key) {
        auto it = doc.find(key);
        if (it == doc.end()) return std::string();
        return it->is_string() ? it->get<std::string>() : it->dump();
      };
      what = text("Code") + " " + text("Message");
    } else {
      what = reply.body.substr(0, 200);
    }
    return std::unexpected(lib::Error("saf: HTTP " + std::to_string(reply.status) + ": " + what));
  }
  if (!doc.is_object()) return std::unexpected(lib::Error("saf: invalid reply: not a JSON object"));
  Response r;
  auto code = doc.find("Code");
  // The type test comes first, so "200" and 2.5 never reach WholeNumber. Any Code it accepts makes
  // a decoded reply, 402 as well as 200: callers must check Code themselves.
  auto whole = code == doc.end() || !code->is_number_integer() ? std::nullopt
                                                               : lib::gojson::WholeNumber(*code);
  if (!whole) return std::unexpected(lib::Error("saf: invalid reply: Code is not an integer"));
  r.Code = *whole;
  if (auto m = doc.find("Message"); m != doc.end() && m->is_string()) r.Message = *m;
  if (auto id = doc.find("RequestId"); id != doc.end() && id->is_string()) r.RequestId = *id;
  if (auto d = doc.find("Data"); d != doc.end() && d->is_object()) r.Data = *d;
  return r;
}

std::expected<std::unique_ptr<Client>, lib::Error> Client::New(Options options,
                                                               Transport transport) {
  if (options.region.empty()) return std::unexpected(lib::Error("region is empty"));
  if (options.access_key_id.empty()) return std::unexpected(lib::Error("access key id is empty"));
  if (options.access_key_secret.empty())
    return std::unexpected(lib::Error("access key secret is empty"));
  // options.endpoint keeps what was configured, perhaps nothing, while this copy becomes the
  // address in use.
  std::string endpoint = options.endpoint;
  if (endpoint.empty()) endpoint = DefaultEndpoint(options.region);
  if (!ValidEndpoint(endpoint)) return std::unexpected(lib::Error("invalid endpoint: " + endpoint));
  return std::unique_ptr<Client>(
      new Client(std::move(options), std::move(transport), std::move(endpoint)));
}

std::string Client::SignedBody(const std::string& service, const std::string& service_parameters,
                               const std::string& nonce, const std::string& timestamp) const {
  std::map<std::string, std::string> params = {
      {"AccessKeyId", options_.access_key_id},
      {"Action", kAction},
      {"Format", "JSON"},
      {"RegionId", options_.region},
      {"Service", service},
      {"ServiceParameters", service_parameters},
      {"SignatureMethod", "HMAC-SHA1"},
      {"SignatureNonce", nonce},
      {"SignatureVersion", "1.0"},
      {"Timestamp", timestamp},
      {"Version", kAPIVersion},
  };
  // Sign runs before "Signature" is in the map; the map then puts it between ServiceParameters and
  // SignatureMethod.
  params["Signature"] = Sign("POST", params, options_.access_key_secret);
  return CanonicalQuery(params);
}

std::expected<Response, lib::Error> Client::ExecuteRequest(
    const std::string& service, const std::string& service_parameters) const {
  Post post;
  post.url = endpoint_;
  post.body = SignedBody(service, service_parameters, NewNonce(), UTCNow());
  post.timeout = options_.timeout;
  auto reply = transport_(post);
  if (!reply) return std::unexpected(reply.error());
  return ParseReply(*reply);
}

}  // namespace lib::saf
