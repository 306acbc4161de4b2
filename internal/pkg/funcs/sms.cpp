/*
 * Sends a captcha by one signed form POST and turns the outcome into a verdict. SmsCaptcha copies
 * the live settings and hands them to SendSmsCaptcha, which checks them, fills one sorted
 * parameter map, has TopSign sign it, and posts the text EncodeForm makes of it. The signature
 * covers raw values, so signing comes before URL encoding, and a parameter added after signing
 * would not be covered.
 */
#include "internal/pkg/funcs/sms.h"

#include "internal/pkg/cfg/cfg.h"
#include "internal/pkg/user/kafka.h"
#include "lib/gojson/gojson.h"
#include "shared/cfgcenter/http.h"
#include "shared/utils/utils.h"

namespace kovo::funcs {
namespace {

// The form body, names in ascending order as url.Values.Encode writes them.
std::string EncodeForm(const std::map<std::string, std::string>& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out.push_back('&');
    out += shared::utils::UrlEncode(k);
    out.push_back('=');
    out += shared::utils::UrlEncode(v);
  }
  return out;
}

// Raises just a to f, which is enough for hex digits; 0 to 9 pass unchanged.
std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

}  // namespace

std::string TopSign(const std::map<std::string, std::string>& params, const std::string& secret) {
  std::string text = secret;
  for (const auto& [k, v] : params) {
    // Skipping "sign" gives an already signed map the same signature as before signing. With
    // secret S and parameters a=1, b=2 the hashed text is Sa1b2S.
    if (k == "sign") continue;
    text += k;
    text += v;
  }
  text += secret;
  return Upper(shared::utils::Md5Sum(text));
}

SmsVerdict SendSmsCaptcha(const cfg::alidayuConfig& settings, const std::string& phone,
                          const std::string& code) {
  if (settings.Key.empty() || settings.Secret.empty()) {
    return {false, "AppKey or AppSecret is requierd!"};
  }
  if (phone.empty() || settings.Sign.empty() || settings.Template.empty()) {
    return {false, "Parameter not complete"};
  }
  auto sms_param = lib::gojson::Marshal(
      lib::gojson::Value::Object({{"code", code}, {"product", settings.Product}}));
  std::map<std::string, std::string> params{
      {"app_key", settings.Key},
      {"format", "json"},
      {"method", "alibaba.aliqin.fc.sms.num.send"},
      {"sign_method", "md5"},
      {"timestamp", user::KovoTime(std::chrono::system_clock::now())},
      {"v", "2.0"},
      {"sms_type", "normal"},
      {"sms_free_sign_name", settings.Sign},
      {"rec_num", phone},
      {"sms_template_code", settings.Template},
      {"sms_param", sms_param.value_or("")},
  };
  params["sign"] = TopSign(params, settings.Secret);
  shared::cfgcenter::HttpRequest request;
  request.method = "POST";
  request.url = settings.Endpoint.empty() ? kAlidayuEndpoint : settings.Endpoint;
  request.body = EncodeForm(params);
  request.content_type = "application/x-www-form-urlencoded";
  // The setting counts seconds: 3 gives 3000 ms, while 0 or a negative value gives 10000 ms.
  request.timeout_ms = (settings.Timeout > 0 ? settings.Timeout : 10) * 1000;
  request.max_body = kMaxSmsReply;
  auto response = shared::cfgcenter::HttpDo(request);
  if (!response) return {false, response.error().text()};
  // Braced initialisers run left to right, so the search finishes before the body is moved out.
  return {response->body.find("success") != std::string::npos, std::move(response->body)};
}

std::map<std::string, lib::hprose::Value> SmsCaptcha(std::string phone, std::string code) {
  auto config = cfg::Data();
  const cfg::alidayuConfig settings = config ? config->Server.Alidayu : cfg::alidayuConfig{};
  SmsVerdict verdict = SendSmsCaptcha(settings, phone, code);
  return {{"success", lib::hprose::Value::Bool(verdict.success)},
          {"msg", lib::hprose::Value::String(std::move(verdict.msg))}};
}

}  // namespace kovo::funcs
