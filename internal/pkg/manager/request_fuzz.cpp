// libFuzzer target for the management port's request reading (the request line, the header lines
// and the body, plain or chunked), through a listener on the loopback: each input is sent on a
// connection of its own, which is then half closed. Nothing may crash; an answer, when one comes,
// is an HTTP/1.1 status line and a short text.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "internal/pkg/manager/listener.h"

namespace {

kovo::manager::Listener& Served() {
  static kovo::manager::Listener* listener = [] {
    kovo::manager::ListenerSettings settings;
    settings.max_body = 4096;
    settings.max_header = 8192;
    settings.max_header_lines = 20;
    settings.deadline = std::chrono::milliseconds(2000);
    settings.write_deadline = std::chrono::milliseconds(2000);
    auto* l = new kovo::manager::Listener(
        settings,
        [](const kovo::manager::RequestHead& head) { return head.Field("token") != "no"; },
        [](const httplib::Request& req, httplib::Response& res) {
          res.set_content(std::to_string(req.body.size()) + " " + std::to_string(req.params.size()),
                          "text/plain");
        });
    if (!l->Open("0")) std::abort();
    std::thread([l] { l->Serve(); }).detach();
    return l;
  }();
  return *listener;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint16_t port = Served().port();
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return 0;
  }
  for (size_t at = 0; at < size;) {
    ssize_t n = send(fd, data + at, size - at, MSG_NOSIGNAL);
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  shutdown(fd, SHUT_WR);
  std::string answer;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // A listener that neither answers nor closes is reported by libFuzzer's own time-out.
    if (poll(&p, 1, -1) <= 0) continue;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  if (!answer.empty() && (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() > 4096)) {
    std::fprintf(stderr, "answer: %s\n", answer.c_str());
    std::abort();
  }
  return 0;
}
