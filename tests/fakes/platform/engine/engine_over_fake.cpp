/*
 * Connects a request engine to a FakePlatform over one TCP connection. Start dials the fake, lets
 * it accept, wraps the descriptor in a socket with a reader thread of its own, and gives that
 * socket to the engine through OneGateway, which answers every socket lookup with it. The socket
 * and the engine share one message table.
 */
#include "tests/fakes/platform/engine/engine_over_fake.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "pkg/platformsdk/define/define.h"
#include "tests/fakes/platform/link.h"

namespace tests::fakes::platform {
namespace {

namespace gp = shared::gprotocol;
namespace handler = kovo::platformsdk::handler;

// Every request, the center's included, goes out on the one gateway link.
class OneGateway : public handler::Links {
 public:
  explicit OneGateway(gp::SocketPtr gateway) : gateway_(std::move(gateway)) {}
  uint32_t ServerID() const override { return EngineOverFake::kServerID; }
  [[nodiscard]] std::expected<gp::MsgBaseRoute, lib::Error> UserRoute() const override {
    return handler::Engine::GetRouteData(EngineOverFake::kServerID, 3001, 3, 0);
  }
  gp::SocketPtr CenterSocket() const override { return gateway_; }
  gp::SocketPtr GatewaySocket(uint32_t) const override { return gateway_; }
  [[nodiscard]] std::expected<void, lib::Error> Broadcast(gp::Message msg) const override {
    (void)gateway_->PostByte(msg.Encode());
    return {};
  }

 private:
  gp::SocketPtr gateway_;
};

}  // namespace

std::expected<std::unique_ptr<EngineOverFake>, std::string> EngineOverFake::Start(
    FakePlatform& fake, std::chrono::milliseconds req_timeout) {
  auto fd = Dial(fake.port());
  if (!fd) return std::unexpected("dial the fake platform: " + fd.error());
  auto accepted = fake.AcceptLink();
  if (!accepted) {
    // No Socket owns the descriptor yet, so this path has to close it by hand.
    close(*fd);
    return std::unexpected("the fake platform accepts no link: " + accepted.error());
  }
  int one = 1;
  setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The constructor is private, which rules out std::make_unique here.
  std::unique_ptr<EngineOverFake> self(new EngineOverFake());
  auto messages = std::make_shared<gp::MessageTable>();
  self->socket_ = gp::Socket::NewSocket(*fd, messages);
  self->socket_->SetHeartbeatInterval(std::chrono::milliseconds(0));
  self->socket_->SetFilter(std::make_shared<kovo::platformsdk::define::Filter>());
  // The thread holds its own reference to the socket, so the socket lives at least as long as Run
  // does.
  self->reader_ = std::thread([s = self->socket_] { s->Run(); });
  handler::Settings settings;
  settings.req_timeout = req_timeout;
  self->engine_ = std::make_shared<handler::Engine>(std::make_shared<OneGateway>(self->socket_),
                                                    settings, std::move(messages));
  self->engine_->RegisterAll();
  kovo::platformsdk::define::TagLink(*self->socket_, self->engine_->Replies(), 1);
  return self;
}

EngineOverFake::~EngineOverFake() {
  // Closing comes first because it is what ends the reader's Run; a join before it would wait on a
  // link that is still open.
  if (socket_) socket_->Close();
  if (reader_.joinable()) reader_.join();
}

}  // namespace tests::fakes::platform
