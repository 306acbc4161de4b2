// The call-gate benchmark: signed AesEncryptStr calls per second through the service's whole gate
// (before-filter with its prefix check, invoke handler with its rights check, counters; call log
// off) beside the same method bound on a bare Hprose server.
//
//   bench_gate serve gate|bare         serves on 127.0.0.1, prints "PORT n", ends when stdin closes
//   bench_gate load PORT CONNS SECONDS signed|plain
//                                      that many connections, one thread each, half duplex, for
//                                      SECONDS, each request with the application prefix or
//                                      without (the bare server has no gate to take it off);
//                                      prints "calls N seconds S rate R"
//
// run.sh pins the server and the load generator to separate cores and prints the ratio.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "internal/app/server/server.h"
#include "internal/pkg/cfg/cfg.h"
#include "internal/pkg/crypto/crypto.h"
#include "internal/pkg/funcs/auth.h"
#include "lib/hprose/client.h"
#include "lib/hprose/server.h"
#include "shared/utils/utils.h"

namespace {

constexpr char kApp[] = "bench";
constexpr char kKey[] = "bench-app-key";
constexpr char kContent[] = "hello, benchmark";
constexpr char kAesKey[] = "0123456789abcdef";

std::tuple<std::string, std::string> AesEncryptText(std::string content, std::string key) {
  auto [text, msg] = kovo::crypto::AesEncryptStr(content, key);
  return {std::move(text), std::move(msg)};
}

// The snapshot of the gate: one application allowed every method; call log and slow log off.
void StoreBenchConfig() {
  auto config = std::make_shared<kovo::cfg::Config>();
  kovo::app::App app;
  app.Name = "Bench";
  app.Key = kKey;
  app.Actions = {"all"};
  config->Apps[kApp] = app;
  config->Server.Port = "0";
  config->Server.SlowAPILimit = 1000;
  config->Server.DisplaySlowLog = false;
  config->Server.SaveCallLog = false;
  kovo::cfg::Store(config);
}

int Serve(const std::string& mode) {
  lib::hprose::Server server("tcp4://127.0.0.1:0");
  if (mode == "gate") {
    StoreBenchConfig();
    // As start-up sets the RPC server up.
    server.AddInvokeHandler(kovo::funcs::AuthInvokeHandler);
    server.AddBeforeFilter(kovo::funcs::APITimeStat);
    server.SetErrorDelay(std::chrono::milliseconds(0));
    server.OnAccept(kovo::funcs::ServerEvent::OnAccept);
    server.OnClose(kovo::funcs::ServerEvent::OnClose);
    kovo::server::bindAPI(server);
  } else if (mode == "bare") {
    server.Bind("AesEncryptStr", AesEncryptText);
  } else {
    std::cerr << "serve gate|bare\n";
    return 2;
  }
  if (auto ok = server.Open(); !ok) {
    std::cerr << ok.error().text() << "\n";
    return 1;
  }
  std::cout << "PORT " << server.port() << std::endl;
  char c;
  while (read(0, &c, 1) > 0) {
  }
  return 0;
}

int Load(uint16_t port, int conns, double seconds, bool signed_calls) {
  const std::string ts = "1700000000";
  const std::string prefix = std::string(kApp) + "|" + ts + "|" +
                             shared::utils::Md5Sum(std::string(kApp) + "&" + ts + "&" + kKey) +
                             std::string(1, '\0');
  const std::string request =
      (signed_calls ? prefix : std::string()) +
      lib::hprose::EncodeCall("AesEncryptStr", {lib::hprose::Value::String(kContent),
                                                lib::hprose::Value::String(kAesKey)});
  // One checked call first: both servers must answer the same list.
  {
    auto client = lib::hprose::Client::Dial("127.0.0.1", port);
    if (!client) {
      std::cerr << client.error().text() << "\n";
      return 1;
    }
    auto reply = client->RoundTrip(request);
    auto items = reply ? lib::hprose::DecodeReply(*reply)
                       : std::expected<std::vector<lib::hprose::ReplyItem>, lib::Error>(
                             std::unexpected(reply.error()));
    if (!items || items->size() != 1 || !(*items)[0].ok) {
      std::cerr << "bad reply: " << (reply ? *reply : reply.error().text()) << "\n";
      return 1;
    }
  }
  std::atomic<bool> failed{false};
  std::atomic<int64_t> total{0};
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (int i = 0; i < conns; ++i) {
    threads.emplace_back([&] {
      auto client = lib::hprose::Client::Dial("127.0.0.1", port);
      if (!client) {
        failed = true;
        return;
      }
      int64_t n = 0;
      while (std::chrono::steady_clock::now() < end) {
        auto reply = client->RoundTrip(request);
        if (!reply || reply->empty() || (*reply)[0] != 'R') {
          failed = true;
          return;
        }
        ++n;
      }
      total += n;
    });
  }
  for (auto& t : threads) t.join();
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failed) {
    std::cerr << "a call failed\n";
    return 1;
  }
  std::printf("calls %lld seconds %.2f rate %.0f\n", static_cast<long long>(total.load()), took,
              total.load() / took);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "serve") return Serve(args[1]);
  if (args.size() == 5 && args[0] == "load" && (args[4] == "signed" || args[4] == "plain")) {
    return Load(static_cast<uint16_t>(std::atoi(args[1].c_str())), std::atoi(args[2].c_str()),
                std::atof(args[3].c_str()), args[4] == "signed");
  }
  std::cerr << "usage: bench_gate serve gate|bare | bench_gate load PORT CONNS SECONDS "
               "signed|plain\n";
  return 2;
}
