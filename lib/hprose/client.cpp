/*
 * Builds Hprose request bodies, sends them in frames over one TCP socket and turns the reply bytes
 * back into values. A call runs from encoding through framing and sending to a wait for the next
 * whole frame, whose body is then decoded into answers. The socket and the frame parser live and
 * move together, because the parser may hold bytes already read from that socket. Failures come
 * back as error values, including decode errors, which are caught here.
 */
#include "lib/hprose/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/hprose/reader.h"
#include "lib/hprose/writer.h"

namespace lib::hprose {

// Tags are appended straight to the string the writer also fills, so statement order is byte
// order. Two calls without arguments give C, name, C, name, z; `by_ref` has no effect unless the
// arguments are sent.
std::string EncodeCalls(const std::vector<CallSpec>& calls) {
  std::string out;
  Writer w(out);
  for (const CallSpec& c : calls) {
    out += 'C';
    w.WriteString(c.name);
    if (c.send_args) {
      w.WriteListStart(c.args.size());
      for (const Value& v : c.args) w.WriteValue(v);
      w.WriteEnd();
      if (c.by_ref) out += 't';
    }
  }
  out += 'z';
  return out;
}

std::string EncodeCall(std::string_view name, const std::vector<Value>& args) {
  return EncodeCalls({CallSpec{std::string(name), args}});
}

// A body of just `z` gives an empty list, and anything after the `z` is ignored. One bad item
// fails the whole reply, dropping the answers decoded before it.
std::expected<std::vector<ReplyItem>, lib::Error> DecodeReply(std::string_view body) {
  std::vector<ReplyItem> out;
  try {
    Reader r(body);
    for (;;) {
      char tag = r.Next();
      if (tag == 'z') return out;
      r.Reset();
      if (tag == 'R') {
        ReplyItem item;
        item.ok = true;
        item.result = r.Read();
        // The argument list is optional, so the tag is only peeked at; any other tag is left for
        // the next turn of the loop.
        if (r.Peek() == 'A') {
          r.Next();
          r.Reset();
          item.args = r.Read();
        }
        out.push_back(std::move(item));
      } else if (tag == 'E') {
        ReplyItem item;
        Value v = r.Read();
        item.error = v.text();
        out.push_back(std::move(item));
      } else if (tag == 'F') {
        ReplyItem item;
        item.ok = true;
        item.result = r.Read();
        out.push_back(std::move(item));
      } else {
        return std::unexpected(lib::Error(std::string("unexpected reply tag '") + tag + "'"));
      }
    }
  } catch (const DecodeError& e) {
    return std::unexpected(lib::Error(e.what()));
  }
}

std::expected<Client, lib::Error> Client::Dial(const std::string& host, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(lib::Error(std::string("socket: ") + std::strerror(errno)));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  // Only a numeric IPv4 address passes; a name such as localhost is refused because nothing is
  // looked up.
  if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) {
    close(fd);
    return std::unexpected(lib::Error("bad host " + host));
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // The text is built before `close`, which may overwrite `errno`.
    std::string e = std::string("connect: ") + std::strerror(errno);
    close(fd);
    return std::unexpected(lib::Error(e));
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return Client(fd);
}

// The source gives up its descriptor, so only one of the two objects closes it.
Client::Client(Client&& o) noexcept : fd_(o.fd_), parser_(std::move(o.parser_)) { o.fd_ = -1; }

Client& Client::operator=(Client&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = o.fd_;
    parser_ = std::move(o.parser_);
    o.fd_ = -1;
  }
  return *this;
}

Client::~Client() { Close(); }

void Client::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

std::expected<void, lib::Error> Client::SendRaw(std::string_view bytes) {
  while (!bytes.empty()) {
    // The kernel may take only part: if 4 of 10 bytes go out, the loop sends the other 6.
    // MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE that would end the
    // process.
    ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(lib::Error(std::string("send: ") + std::strerror(errno)));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::expected<void, lib::Error> Client::Send(std::string_view body, std::optional<uint32_t> id) {
  std::string frame = FrameHeader(body.size(), id.has_value(), id.value_or(0));
  frame += body;
  return SendRaw(frame);
}

std::expected<Frame, lib::Error> Client::Receive(std::chrono::milliseconds timeout) {
  Frame f;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The parser is asked before the socket, since one read can bring several frames and the later
    // ones would otherwise wait for new data.
    if (parser_.Next(&f) == FrameParser::Status::kFrame) return f;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The cast drops fractions of a millisecond, so a deadline passed by 0.4 ms counts as 0 and
    // still gets one poll that doesn't wait.
    if (left.count() < 0) return std::unexpected(lib::Error("timeout"));
    pollfd p{fd_, POLLIN, 0};
    int pr = poll(&p, 1, static_cast<int>(left.count()));
    if (pr < 0 && errno == EINTR) continue;
    if (pr == 0) return std::unexpected(lib::Error("timeout"));
    char* buf = parser_.Prepare(65536);
    ssize_t n = recv(fd_, buf, 65536, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(lib::Error("connection closed"));
    parser_.Commit(static_cast<size_t>(n));
  }
}

std::expected<std::string, lib::Error> Client::RoundTrip(std::string_view body) {
  if (auto s = Send(body); !s) return std::unexpected(s.error());
  // The next frame is taken as the answer without checking its id, so replies to earlier sends
  // must be received first.
  auto f = Receive();
  if (!f) return std::unexpected(f.error());
  return std::move(f->body);
}

std::expected<Value, lib::Error> Client::Invoke(std::string_view name,
                                                const std::vector<Value>& args) {
  auto body = RoundTrip(EncodeCall(name, args));
  if (!body) return std::unexpected(body.error());
  auto items = DecodeReply(*body);
  if (!items) return std::unexpected(items.error());
  if (items->size() != 1) return std::unexpected(lib::Error("not one answer in the reply"));
  if (!(*items)[0].ok) return std::unexpected(lib::Error((*items)[0].error));
  return (*items)[0].result;
}

// Data that arrives meanwhile is read and thrown away, never reaching the parser, so a later
// `Receive` can't return it.
bool Client::WaitClosed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int pr = poll(&p, 1, static_cast<int>(left.count()));
    if (pr < 0 && errno == EINTR) continue;
    if (pr == 0) return false;
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0 && errno != EINTR) return true;  // reset
  }
}

}  // namespace lib::hprose
