/*
 * Carries TCP streams over POSIX sockets: Dial or Accept yields a connected descriptor, and reads
 * and writes then go through one shared loop each, with a flag choosing whether to wait. Closing
 * has two steps: Close sets an atomic flag and shuts the descriptor down, and the destructor
 * releases it. The other methods check that flag after a failed call, so a local close is reported
 * as such and not as an end of stream or a system error. Addresses are read once per connection,
 * for use in error texts.
 */
#include "shared/vendra/transport/socket/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace shared::vendra::transport::socket {

namespace {

// The system's text of an errno in Go's form ("connection refused").
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  // The cast matters where char is signed: a byte above 127 would reach tolower as a negative
  // number, which is undefined.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Splits "host:port" at its last colon; a bracketed IPv6 host loses its brackets.
bool SplitHostPort(const std::string& address, std::string& host, std::string& port) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return true;
}

// Callers check KnownNetwork first, so only "tcp" reaches the last return, which leaves the choice
// of family to getaddrinfo.
int FamilyOf(const std::string& network) {
  if (network == "tcp4") return AF_INET;
  if (network == "tcp6") return AF_INET6;
  return AF_UNSPEC;
}

bool KnownNetwork(const std::string& network) {
  return network == "tcp" || network == "tcp4" || network == "tcp6";
}

// The peer's or the local address of fd; "" without a descriptor or when the system call fails.
std::string SockName(int fd, bool peer) {
  if (fd < 0) return "";
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  const int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                      : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return "";
  return AddrText(reinterpret_cast<const sockaddr*>(&ss));
}

// Turns off the delay that gathers small writes into larger packets, so a short message leaves at
// once. The result is ignored, as the connection works without the option.
void SetNoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

std::string AddrText(const ::sockaddr* sa) {
  // The IPv6 length is the larger of the two, so the buffer fits either family with its closing
  // zero.
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    // The brackets keep the port's colon apart from those of the address, so SplitHostPort can
    // take the text apart again.
    std::string out = "[";
    out += buf;
    out += "]:";
    out += std::to_string(ntohs(in6->sin6_port));
    return out;
  }
  return "";
}

// Accept copies this answer into AcceptError::temporary. An errno not listed counts as lasting.
bool IsTemporaryAcceptErrno(int err) {
  switch (err) {
    case EINTR:
    case ECONNABORTED:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EAGAIN:
      return true;
    default:
      return false;
  }
}

// ---- Socket ----

Socket::Socket(int fd) : fd_(fd) {
  // The descriptor must already be connected, because the peer's address is read here and not
  // again.
  SetNoDelay(fd);
  cacheAddrs();
}

// Needs fd_ to be set. The strings have no lock, so this must run before another thread can see
// the socket.
void Socket::cacheAddrs() {
  local_ = SockName(fd_.load(), false);
  remote_ = SockName(fd_.load(), true);
}

Socket::~Socket() {
  const int fd = fd_.load();
  if (fd >= 0) ::close(fd);
}

Error Socket::closedError(const char* op) const {
  return Error(std::string(op) + " tcp " + LocalAddr() + "->" + RemoteAddr() +
               ": use of closed network connection");
}

std::expected<void, Error> Socket::Close() {
  const int fd = fd_.load();
  // A socket without a connection is not marked closed, so it can still be dialed afterwards.
  if (fd < 0) return {};
  // The flag must be set before the shutdown: a reader woken by it looks at the flag to tell a
  // local close from the peer's end of stream. A second Close finds it set and succeeds without
  // doing anything.
  if (closed_.exchange(true)) return {};
  ::shutdown(fd, SHUT_RDWR);
  return {};
}

std::expected<void, Error> Socket::Dial(const std::string& network, const std::string& address) {
  const std::string what = "dial " + network + " " + address + ": ";
  if (!KnownNetwork(network)) return std::unexpected(Error(what + "unknown network " + network));
  // Also refuses a socket that was connected and then closed, since it holds its descriptor until
  // destruction. One object serves one connection.
  if (fd_.load() >= 0) return std::unexpected(Error(what + "socket already connected"));
  std::string host, port;
  if (!SplitHostPort(address, host, port)) {
    return std::unexpected(Error(what + "address " + address + ": missing port in address"));
  }
  addrinfo hints{};
  hints.ai_family = FamilyOf(network);
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  // An empty host becomes a null pointer, which without AI_PASSIVE means the loopback address:
  // ":80" dials this machine.
  const int gai = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list);
  if (gai != 0) return std::unexpected(Error(what + gai_strerror(gai)));
  // One deadline covers all the addresses together. The name lookup above is not counted in it.
  const auto deadline = std::chrono::steady_clock::now() + kDialTimeout;
  std::string last = "no address";
  int connected = -1;
  // Tries the addresses in order until one connects; if none does, the reason of the last failure
  // is the one returned.
  for (addrinfo* a = list; a && connected < 0; a = a->ai_next) {
    const int fd =
        ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      last = "socket: " + ErrnoText(errno);
      continue;
    }
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    // The socket is non-blocking, so connect normally returns at once with EINPROGRESS, and poll
    // can then bound the wait.
    if (rc != 0 && errno == EINPROGRESS) {
      for (;;) {
        // Rounded up, so that the dial never gives up before its deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The time left is worked out anew on each pass, so a signal does not restart the wait:
        // interrupted after 2 of the 5 seconds, the next poll gets at most 3000 ms.
        if (left.count() <= 0) {
          errno = ETIMEDOUT;
          rc = -1;
          break;
        }
        pollfd p{fd, POLLOUT, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          if (n == 0) errno = ETIMEDOUT;
          rc = -1;
          break;
        }
        // POLLOUT only says that the attempt has ended, well or badly; SO_ERROR holds the outcome,
        // and 0 means connected.
        int soerr = 0;
        socklen_t len = sizeof soerr;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
        errno = soerr;
        rc = soerr == 0 ? 0 : -1;
        break;
      }
    }
    if (rc != 0) {
      // Each failing path above leaves its reason in errno, which has to be read before close can
      // change it.
      last = errno == ETIMEDOUT ? std::string("i/o timeout") : "connect: " + ErrnoText(errno);
      ::close(fd);
      continue;
    }
    // Back to blocking mode, which Read and Write rely on to wait; the Try variants ask for no
    // waiting on each call.
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    connected = fd;
  }
  freeaddrinfo(list);
  if (connected < 0) return std::unexpected(Error(what + last));
  SetNoDelay(connected);
  // Must come before cacheAddrs, which reads the descriptor from fd_.
  fd_.store(connected);
  cacheAddrs();
  return {};
}

std::string Socket::LocalAddr() const { return local_; }
std::string Socket::RemoteAddr() const { return remote_; }

std::expected<size_t, Error> Socket::Read(std::span<uint8_t> buf) { return readOnce(buf, true); }

std::expected<size_t, Error> Socket::TryRead(std::span<uint8_t> buf) {
  return readOnce(buf, false);
}

// buf must not be empty: a recv result of 0 is taken as the end of the stream.
std::expected<size_t, Error> Socket::readOnce(std::span<uint8_t> buf, bool wait) {
  const int fd = fd_.load();
  if (fd < 0) return std::unexpected(Error("read tcp: not connected"));
  if (closed_.load()) return std::unexpected(closedError("read"));
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), wait ? 0 : MSG_DONTWAIT);
    if (n > 0) return static_cast<size_t>(n);
    if (n < 0 && errno == EINTR) continue;
    // For TryRead, nothing there yet is a plain 0, distinct from the end of the stream, which is
    // ErrEOF.
    if (!wait && n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return size_t{0};
    // A shutdown here reads as the end of the stream: tell it apart by the flag.
    if (closed_.load()) return std::unexpected(closedError("read"));
    if (n == 0) return std::unexpected(ErrEOF());
    return std::unexpected(
        Error("read tcp " + LocalAddr() + "->" + RemoteAddr() + ": " + ErrnoText(errno)));
  }
}

std::expected<size_t, Error> Socket::Write(std::span<const uint8_t> buf) {
  return writeLoop(buf, true);
}

std::expected<size_t, Error> Socket::TryWrite(std::span<const uint8_t> buf) {
  return writeLoop(buf, false);
}

std::expected<size_t, Error> Socket::writeLoop(std::span<const uint8_t> buf, bool wait) {
  const int fd = fd_.load();
  if (fd < 0) return std::unexpected(Error("write tcp: not connected"));
  // MSG_NOSIGNAL makes a write to a broken connection fail with EPIPE instead of raising SIGPIPE,
  // which by default ends the process.
  const int flags = wait ? MSG_NOSIGNAL : MSG_NOSIGNAL | MSG_DONTWAIT;
  // Held over the whole loop, so the parts of one call are not mixed with another's. Close does
  // not take this lock and can therefore interrupt a Write blocked in send.
  lib::sync::MutexLock lock(write_mu_);
  size_t done = 0;
  while (done < buf.size()) {
    if (closed_.load()) return std::unexpected(closedError("write"));
    // send may take only a part: if 6 of 10 bytes go out, the next pass sends the 4 from offset 6.
    const ssize_t n = ::send(fd, buf.data() + done, buf.size() - done, flags);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (!wait && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      return std::unexpected(writeError(errno));
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

// A local Close makes a blocked send fail too, so the flag is checked before the errno is
// believed.
Error Socket::writeError(int err) const {
  if (closed_.load()) return closedError("write");
  return Error("write tcp " + LocalAddr() + "->" + RemoteAddr() + ": " + ErrnoText(err));
}

// ---- ServerSocket ----

ServerSocket::~ServerSocket() {
  const int fd = fd_.load();
  if (fd >= 0) ::close(fd);
}

std::expected<void, Error> ServerSocket::Listen(const std::string& network,
                                                const std::string& address) {
  const std::string what = "listen " + network + " " + address + ": ";
  if (!KnownNetwork(network)) return std::unexpected(Error(what + "unknown network " + network));
  if (fd_.load() >= 0) return std::unexpected(Error(what + "already listening"));
  std::string host, port;
  if (!SplitHostPort(address, host, port)) {
    return std::unexpected(Error(what + "address " + address + ": missing port in address"));
  }
  // Treated like an empty host: getaddrinfo then gets a null pointer and, with AI_PASSIVE, returns
  // the wildcard address.
  if (host == "0.0.0.0") host.clear();
  addrinfo hints{};
  hints.ai_family = FamilyOf(network);
  // Plain "tcp" without a host listens on IPv4; "tcp6" keeps its own family.
  if (host.empty() && hints.ai_family == AF_UNSPEC) hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* list = nullptr;
  const int gai = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list);
  if (gai != 0) return std::unexpected(Error(what + gai_strerror(gai)));
  std::string last = "no address";
  int bound = -1;
  for (addrinfo* a = list; a && bound < 0; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last = "socket: " + ErrnoText(errno);
      continue;
    }
    int one = 1;
    // Lets a restarted server bind its port while old connections on it are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0) {
      last = "bind: " + ErrnoText(errno);
      ::close(fd);
      continue;
    }
    if (::listen(fd, SOMAXCONN) != 0) {
      last = "listen: " + ErrnoText(errno);
      ::close(fd);
      continue;
    }
    bound = fd;
  }
  freeaddrinfo(list);
  if (bound < 0) return std::unexpected(Error(what + last));
  fd_.store(bound);
  return {};
}

std::expected<std::shared_ptr<Transporter>, AcceptError> ServerSocket::Accept() {
  const int fd = fd_.load();
  if (fd < 0) return std::unexpected(AcceptError{Error("accept tcp: not listening"), false});
  // Marked not temporary, so that a caller that retries temporary failures stops once the listener
  // is closed.
  auto closed = [&] {
    return AcceptError{Error("accept tcp " + Addr() + ": use of closed network connection"), false};
  };
  if (closed_.load()) return std::unexpected(closed());
  const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) {
    // Saved at once, because Addr makes a system call of its own that can overwrite errno.
    const int err = errno;
    if (closed_.load()) return std::unexpected(closed());
    return std::unexpected(AcceptError{Error("accept tcp " + Addr() + ": " + ErrnoText(err)),
                                       IsTemporaryAcceptErrno(err)});
  }
  // Close may run just as a connection arrives; that connection is dropped, so none is handed out
  // once the flag is seen.
  if (closed_.load()) {
    ::close(c);
    return std::unexpected(closed());
  }
  return std::make_shared<Socket>(c);
}

std::expected<void, Error> ServerSocket::Close() {
  const int fd = fd_.load();
  if (fd < 0) return {};
  // Set before the shutdown, so the woken Accept finds the flag and reports the close.
  if (closed_.exchange(true)) return {};
  // shutdown, not close, wakes an accept blocked in another thread.
  ::shutdown(fd, SHUT_RDWR);
  return {};
}

// Asks the system on each call, unlike Socket, which keeps copies.
std::string ServerSocket::Addr() const { return SockName(fd_.load(), false); }

}  // namespace shared::vendra::transport::socket
