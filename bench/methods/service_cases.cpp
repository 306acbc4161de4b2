// Cases of the service methods, each at 16 connections beside signed AesEncryptStr of 16 bytes
// on the same binary in the same run:
// - HasBadWord of a 32-character nickname that holds no word, with the 10,000-word dictionary
//   run.sh serves (target 0.80 of the floor);
// - IPInfoJSON of 1.2.3.4, the Hangzhou record of the sample IP database that run.sh serves
//   (target 0.80);
// - WriteKafka of a 200-byte value to a topic of tools/fakekafka (target 0.70).
// Each answers a text; any other reply counts as a failure.
#include <functional>
#include <string>

#include "bench/methods/methods_bench.h"
#include "lib/hprose/client.h"

namespace bench::methods {
namespace {

using lib::hprose::Value;

constexpr int kConns = 16;

std::string Call(std::string_view name, const std::vector<Value>& args) {
  return lib::hprose::EncodeCall(name, args);
}

// A reply of the service as the runner hands it over: an `R` reply body.
using Check = std::function<bool(const std::string&)>;

Figure Measure(const Env& env, const std::string& name, const std::string& body, const Check& ok,
               double target) {
  const Load floor = AesFloor(env, kConns);
  const Load load = RunLoad(
      env, kConns, [&](int, int64_t) { return body; },
      [&](const std::string& r) { return ok(r) ? "ok" : "other"; });
  Figure f{name, load.calls_per_s, floor.calls_per_s};
  f.note = "floor: signed AesEncryptStr of 16 bytes; target " + std::to_string(target).substr(0, 4);
  if (load.kinds.contains("other") || load.failures) f.note += "; UNEXPECTED replies or failures";
  return f;
}

// Sends `probe` on one connection in short runs, at most 300 of them, until a reply passes
// `check`: a download may still be loading when the port opens. False when none passed.
bool WaitForReply(const Env& env, const std::string& probe, const Check& check) {
  Env short_runs = env;
  short_runs.seconds = 0.05;
  for (int i = 0; i < 300; ++i) {
    const Load l = RunLoad(
        short_runs, 1, [&](int, int64_t) { return probe; },
        [&](const std::string& r) { return check(r) ? "found" : "other"; });
    if (l.kinds.contains("found")) return true;
  }
  return false;
}

std::vector<Figure> BadWord(const Env& env) {
  // Measure only once the known word "一二" is found.
  const bool loaded = WaitForReply(env, Call("HasBadWord", {Value::String("x一二")}),
                                   [](const std::string& r) { return r == "Rs2\"一二\"z"; });
  // 32 characters, none of them in the dictionary's alphabet (run.sh draws its words
  // from U+4E00..U+4FFF; the nickname from U+6000 on).
  std::string nick;
  for (int i = 0; i < 32; ++i) {
    const char32_t c = 0x6000 + i;
    nick += static_cast<char>(0xE0 | (c >> 12));
    nick += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    nick += static_cast<char>(0x80 | (c & 0x3F));
  }
  Figure f = Measure(
      env, "HasBadWord, 32-character nickname, 10000 words, 16 conns",
      Call("HasBadWord", {Value::String(nick)}), [](const std::string& r) { return r == "Rez"; },
      0.80);
  if (!loaded) f.note += "; UNEXPECTED: the dictionary was not loaded";
  return {f};
}

std::vector<Figure> Kafka(const Env& env) {
  const std::string body =
      Call("WriteKafka", {Value::String("bench-topic"), Value::String(std::string(200, 'v'))});
  return {Measure(
      env, "WriteKafka, 200-byte value, 16 conns", body,
      [](const std::string& r) { return r == "Rs2\"ok\"z"; }, 0.70)};
}

// The Hangzhou record in "CN": a JSON text with code 0 and the city.
bool IsHangzhou(const std::string& r) {
  return r.starts_with("Rs") &&
         r.find(R"({"code":0,"msg":"ok","info":{"country_name":"中国")") != std::string::npos &&
         r.find(R"("city_name":"杭州")") != std::string::npos;
}

std::vector<Figure> IPInfo(const Env& env) {
  // Measure only once the database answers the record.
  const std::string body = Call("IPInfoJSON", {Value::String("1.2.3.4")});
  const bool loaded = WaitForReply(env, body, IsHangzhou);
  Figure f = Measure(env, "IPInfoJSON, a CN address, 16 conns", body, IsHangzhou, 0.80);
  if (!loaded) f.note += "; UNEXPECTED: the IP database was not loaded";
  return {f};
}

const bool kRegistered = Register({"HasBadWord", BadWord}) && Register({"IPInfoJSON", IPInfo}) &&
                         Register({"WriteKafka", Kafka});

}  // namespace
}  // namespace bench::methods
