// The floor for the Hprose benchmark: the same framing (both modes, read with the same frame
// reader, one task per connection) and no Hprose work. A body starting with "#N" is answered with
// N bytes, any other body with itself. Prints "PORT <n>" once listening on 127.0.0.1; runs until
// killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "lib/hprose/frame.h"

namespace {

bool WriteAll(int fd, const std::string& head, const std::string& body) {
  iovec iov[2] = {{const_cast<char*>(head.data()), head.size()},
                  {const_cast<char*>(body.data()), body.size()}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = 2;
  size_t want = head.size() + body.size();
  ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL);
  if (n == static_cast<ssize_t>(want)) return true;
  if (n < 0) return false;
  std::string rest = (head + body).substr(static_cast<size_t>(n));
  while (!rest.empty()) {
    ssize_t m = send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (m <= 0) return false;
    rest.erase(0, static_cast<size_t>(m));
  }
  return true;
}

void Serve(int fd) {
  lib::hprose::FrameParser parser;
  lib::hprose::Frame frame;
  std::string sized;
  for (;;) {
    auto st = parser.Next(&frame);
    if (st == lib::hprose::FrameParser::Status::kTooLarge) break;
    if (st == lib::hprose::FrameParser::Status::kNeedMore) {
      char* p = parser.Prepare(8192);
      ssize_t n = recv(fd, p, 8192, 0);
      if (n <= 0) break;
      parser.Commit(static_cast<size_t>(n));
      continue;
    }
    const std::string* reply = &frame.body;
    if (!frame.body.empty() && frame.body[0] == '#') {
      sized.assign(static_cast<size_t>(std::atoi(frame.body.c_str() + 1)), 'x');
      reply = &sized;
    }
    std::string head = lib::hprose::FrameHeader(reply->size(), frame.full_duplex, frame.id);
    if (!WriteAll(fd, head, *reply)) break;
  }
  close(fd);
}

}  // namespace

int main() {
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(lfd, 1024) != 0) {
    perror("listen");
    return 1;
  }
  socklen_t len = sizeof sa;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  printf("PORT %d\n", ntohs(sa.sin_port));
  fflush(stdout);
  for (;;) {
    int fd = accept(lfd, nullptr, nullptr);
    if (fd < 0) continue;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread(Serve, fd).detach();
  }
}
