/*
 * Plays the platform's servers towards a service: takes its links, records its requests and
 * answers them as scripted. Each link has a reader thread that hands whole frames to OnRequest,
 * which parses the body into named text fields, looks up the script for the request id, applies
 * profile changes, records the request and then sends the reply. mu_ guards the users, scripts,
 * record and link list and is let go before a socket write; each link's send_mu keeps its frames
 * whole. Replies that must wait run on threads in late_, which wake on cv_ for a release, a delay
 * or the destructor.
 */
#include "tests/fakes/platform/servers.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>

namespace tests::fakes::platform {

namespace {

// Little-endian number of `width` bytes, at most 8: bytes 13 50 give 0x5013. A field that reaches
// past the end reads as 0, so callers that care check the length first.
uint64_t LE(const Bytes& b, size_t at, size_t width) {
  if (at + width > b.size()) return 0;
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v |= uint64_t{b[at + i]} << (8 * i);
  return v;
}
std::string U(const Bytes& b, size_t at, size_t width) { return std::to_string(LE(b, at, width)); }
// The cast brings back the sign: FF FF FF FF gives "-1", where U would give "4294967295".
std::string I32(const Bytes& b, size_t at) {
  return std::to_string(static_cast<int32_t>(LE(b, at, 4)));
}
std::string I64(const Bytes& b, size_t at) {
  return std::to_string(static_cast<int64_t>(LE(b, at, 8)));
}
// Lower-case digits, two to a byte; where the body ends early the text is shorter than 2 * n.
std::string Hex(const Bytes& b, size_t at, size_t n) {
  std::string s;
  char buf[3];
  for (size_t i = at; i < at + n && i < b.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%02x", b[i]);
    s += buf;
  }
  return s;
}
// Bytes from `at` up to a zero byte (or `max`, or the end); `used` counts the zero byte.
std::string ZText(const Bytes& b, size_t at, size_t max, size_t* used = nullptr) {
  std::string s;
  size_t i = at;
  for (; i < b.size() && i < at + max && b[i] != 0; ++i) s.push_back(static_cast<char>(b[i]));
  // For "ab" and a zero byte this is 3, the distance to the next field; a field that fills `max`
  // has no zero to count.
  if (used) *used = i - at + (i < b.size() && i < at + max ? 1 : 0);
  return s;
}
// Splits the code point into groups of six bits from the low end: 0xE9 becomes C3 A9. An unpaired
// surrogate is written as three bytes like any other value below 0x10000.
void PutUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}
// UTF-16LE units from `at` up to a zero unit (or `max_units`, or the end) as UTF-8.
std::string WText(const Bytes& b, size_t at, size_t max_units, size_t* used = nullptr) {
  std::string s;
  size_t k = 0;
  bool ended = false;
  for (; k < max_units && at + 2 * k + 1 < b.size(); ++k) {
    uint32_t u = static_cast<uint32_t>(LE(b, at + 2 * k, 2));
    if (u == 0) {
      ended = true;
      break;
    }
    // A high surrogate joins with a low one behind it: D83D DE00 gives 0x10000 + (0x3D << 10) +
    // 0x200 = 0x1F600. At the end of the body LE gives 0, which is no low surrogate, so the unit
    // stands alone.
    if (u >= 0xD800 && u < 0xDC00 && k + 1 < max_units) {
      uint32_t lo = static_cast<uint32_t>(LE(b, at + 2 * k + 2, 2));
      if (lo >= 0xDC00 && lo < 0xE000) {
        PutUTF8(s, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        ++k;
        continue;
      }
    }
    PutUTF8(s, u);
  }
  // In bytes, not units: "AB" with its zero unit uses 6.
  if (used) *used = 2 * k + (ended ? 2 : 0);
  return s;
}
// UTF-8 text as UTF-16 units; a byte that does not start a well-formed sequence stands for itself.
std::vector<uint16_t> UTF16(const std::string& text) {
  std::vector<uint16_t> out;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    uint32_t cp = p[i];
    // The lead byte's top bits tell the length; 0 marks a continuation byte or another value that
    // cannot lead.
    size_t len = cp < 0x80           ? 1
                 : (cp >> 5) == 0x6  ? 2
                 : (cp >> 4) == 0xE  ? 3
                 : (cp >> 3) == 0x1E ? 4
                                     : 0;
    bool ok = len > 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) ok = (p[i + k] & 0xC0) == 0x80;
    if (!ok) {
      out.push_back(static_cast<uint16_t>(p[i++]));
      continue;
    }
    if (len > 1) {
      // Strips the length bits from the lead byte. For C3 A9 the mask is 0x7F >> 2 = 0x1F, leaving
      // 3, and (3 << 6) | 0x29 = 0xE9.
      cp &= 0x7F >> len;
      for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    i += len;
    if (cp >= 0x10000) {
      // Above 0xFFFF a pair is needed: 0x1F600 less 0x10000 is 0xF600, giving D83D and DE00.
      cp -= 0x10000;
      out.push_back(static_cast<uint16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<uint16_t>(cp));
    }
  }
  return out;
}
void Put(Bytes& b, uint64_t v, size_t width) {
  for (size_t i = 0; i < width; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Writes exactly `width` 16-bit units, one per byte of the text: longer text is cut, shorter text
// padded with zero units. The cast keeps a byte above 0x7F from being sign-extended.
void PutUnits(Bytes& b, const std::string& ascii, size_t width) {
  for (size_t k = 0; k < width; ++k) Put(b, k < ascii.size() ? uint8_t(ascii[k]) : 0, 2);
}

}  // namespace

// Held by shared_ptr, so a sender or reader can go on using a link after it has let go of mu_.
// `closed` is atomic because the reader, CloseLink and SendToLinks use it without a common lock.
struct FakePlatform::Link {
  explicit Link(const MixTable& table) : writer(table) {}
  int index = 0;
  int fd = -1;
  lib::sync::Mutex send_mu;
  FrameWriter writer GUARDED_BY(send_mu);
  std::thread reader;
  std::atomic<bool> closed{false};
};

// listener_ is opened from options_.port, after the parameter has been moved from, so options_
// must be initialised before it.
FakePlatform::FakePlatform(PlatformOptions options)
    : options_(std::move(options)), listener_(options_.port) {}

FakePlatform::FakePlatform(uint16_t port) : FakePlatform(PlatformOptions{.port = port}) {}

// Stops in stages. The acceptor goes first so that no link is added, then the delayed replies,
// then the readers, and each descriptor is closed once its reader has ended.
FakePlatform::~FakePlatform() {
  {
    lib::sync::MutexLock lock(mu_);
    stopping_ = true;
  }
  cv_.NotifyAll();
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::shared_ptr<Link>> links;
  std::vector<std::thread> late;
  {
    lib::sync::MutexLock lock(mu_);
    links = links_;
    // Swapped out under the lock but joined outside it, since these threads need mu_ to wake up.
    // None is added later: OnRequest looks at stopping_ under the same lock.
    late.swap(late_);
  }
  for (auto& t : late) t.join();
  for (auto& l : links) ::shutdown(l->fd, SHUT_RDWR);
  for (auto& l : links) {
    if (l->reader.joinable()) l->reader.join();
    ::close(l->fd);
  }
}

std::expected<int, std::string> FakePlatform::AcceptLink(Millis timeout) {
  auto fd = listener_.AcceptFd(timeout);
  if (!fd) return std::unexpected(fd.error());
  auto link = std::make_shared<Link>(options_.table);
  link->fd = *fd;
  int one = 1;
  ::setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Held while the reader starts, so the link has its index and its place in links_ before any
  // request from it is handled.
  lib::sync::MutexLock lock(mu_);
  // The index is the link's place in links_. Closed links stay in the list, so an index keeps
  // meaning the same link.
  link->index = static_cast<int>(links_.size());
  links_.push_back(link);
  link->reader = std::thread([this, link] { ReadLoop(link); });
  return link->index;
}

void FakePlatform::AcceptInBackground() {
  acceptor_ = std::thread([this] {
    for (;;) {
      {
        // Looked at between accepts, each bounded to 200 ms, so the destructor's join is not left
        // waiting for a connection that never comes.
        lib::sync::MutexLock lock(mu_);
        if (stopping_) return;
      }
      (void)AcceptLink(Millis(200));
    }
  });
}

// From here on OnRequest answers registrations itself. An empty list still gets them answered,
// with no 0x700B frames behind the reply.
void FakePlatform::ActAsGateway(std::vector<ServedServer> serves) {
  lib::sync::MutexLock lock(mu_);
  gateway_ = std::move(serves);
}

void FakePlatform::CloseLink(int index) {
  std::shared_ptr<Link> link;
  {
    lib::sync::MutexLock lock(mu_);
    if (index < 0 || index >= static_cast<int>(links_.size())) return;
    link = links_[index];
  }
  // Set before the shutdown, so the reader also drops requests it has received but not yet served.
  // The descriptor stays open until the destructor.
  link->closed = true;
  ::shutdown(link->fd, SHUT_RDWR);
}

void FakePlatform::SendToLinks(const Outgoing& out) {
  std::vector<std::shared_ptr<Link>> links;
  {
    lib::sync::MutexLock lock(mu_);
    // Works on a copy, because SendOn takes mu_ itself and a slow peer must not block the whole
    // fake.
    links = links_;
  }
  for (const auto& l : links) {
    if (!l->closed) SendOn(l->index, out);
  }
}

void FakePlatform::AddUser(const FakeUser& u) {
  lib::sync::MutexLock lock(mu_);
  users_[u.id] = u;
}

// An unknown id gives a default FakeUser, not an error; the live record of such a user is answered
// from it.
FakeUser FakePlatform::User(uint32_t id) const {
  lib::sync::MutexLock lock(mu_);
  auto it = users_.find(id);
  return it == users_.end() ? FakeUser{} : it->second;
}

std::vector<FakeUser> FakePlatform::Users() const {
  lib::sync::MutexLock lock(mu_);
  std::vector<FakeUser> out;
  for (const auto& [id, u] : users_) out.push_back(u);
  return out;
}

// `change` runs under mu_, so it must not call methods of the fake that take the lock.
bool FakePlatform::UpdateUser(uint32_t id, const std::function<void(FakeUser&)>& change) {
  lib::sync::MutexLock lock(mu_);
  auto it = users_.find(id);
  if (it == users_.end()) return false;
  change(it->second);
  return true;
}

bool FakePlatform::RemoveUser(uint32_t id) {
  lib::sync::MutexLock lock(mu_);
  return users_.erase(id) > 0;
}

// The script holds for each later request of this id until it is replaced or cleared. OnRequest
// takes a copy, so replies already under way keep the old one.
void FakePlatform::SetScript(uint16_t request_id, const Script& s) {
  lib::sync::MutexLock lock(mu_);
  scripts_[request_id] = s;
}

void FakePlatform::ClearScripts() {
  lib::sync::MutexLock lock(mu_);
  scripts_.clear();
}

void FakePlatform::ClearScript(uint16_t request_id) {
  lib::sync::MutexLock lock(mu_);
  scripts_.erase(request_id);
}

std::vector<ParsedRequest> FakePlatform::Requests() const {
  lib::sync::MutexLock lock(mu_);
  return {requests_.begin(), requests_.end()};
}

void FakePlatform::ClearRequests() {
  lib::sync::MutexLock lock(mu_);
  requests_.clear();
  // Places start again from 0, so those handed out by Matching before this call do not compare
  // with later ones.
  forgotten_ = 0;
}

bool FakePlatform::WaitRequests(const std::function<bool(const std::deque<ParsedRequest>&)>& done,
                                Millis timeout) {
  lib::sync::MutexLock lock(mu_);
  return cv_.WaitFor(mu_, timeout, [&]() REQUIRES(mu_) { return done(requests_); });
}

// Waits for at least `min` matches, then returns whatever matches, even fewer after a timeout or
// when `give_up` holds. With `min` 0 it does not wait. Both callbacks run under mu_.
std::vector<FakePlatform::Placed> FakePlatform::Matching(
    const std::function<bool(const ParsedRequest&)>& match, size_t min, Millis timeout,
    const std::function<bool()>& give_up) {
  lib::sync::MutexLock lock(mu_);
  if (min > 0) {
    (void)cv_.WaitFor(mu_, timeout, [&]() REQUIRES(mu_) {
      return (give_up && give_up()) ||
             static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(), match)) >= min;
    });
  }
  std::vector<Placed> out;
  for (size_t i = 0; i < requests_.size(); ++i) {
    // The place counts dropped requests too, so it stays the same as the record moves on: with a
    // limit of 100, after 130 requests forgotten_ is 30 and the first one held has place 30.
    if (match(requests_[i])) out.push_back(Placed{forgotten_ + i, requests_[i]});
  }
  return out;
}

std::expected<ParsedRequest, std::string> FakePlatform::WaitRequest(uint16_t id, Millis timeout,
                                                                    size_t skip) {
  lib::sync::MutexLock lock(mu_);
  std::optional<ParsedRequest> found;
  auto find = [&]() REQUIRES(mu_) {
    size_t seen = 0;
    for (const auto& r : requests_) {
      // seen++ runs only when the id matches, so `skip` counts requests of this id alone: 0 takes
      // the first, 1 the second.
      if (r.frame.id == id && seen++ == skip) {
        found = r;
        return true;
      }
    }
    return false;
  };
  if (!cv_.WaitFor(mu_, timeout, find)) {
    return std::unexpected("no request " + std::to_string(id) + " came in; " +
                           std::to_string(requests_.size()) + " others did");
  }
  return *found;
}

// Counts what the record still holds; requests dropped by record_limit are not in it.
size_t FakePlatform::CountRequests(uint16_t id) const {
  lib::sync::MutexLock lock(mu_);
  size_t n = 0;
  for (const auto& r : requests_) n += r.frame.id == id;
  return n;
}

void FakePlatform::ReleaseHeld(size_t n) {
  lib::sync::MutexLock lock(mu_);
  // A running total, compared with each held reply's number. With replies 1, 2 and 3 held,
  // ReleaseHeld(2) lets 1 and 2 go. A release made in advance counts for a reply held later.
  released_ += n;
  cv_.NotifyAll();
}

void FakePlatform::ReadLoop(std::shared_ptr<Link> link) {
  FrameReader reader(options_.table);
  std::vector<uint8_t> area(65536);
  for (;;) {
    ssize_t n = ::recv(link->fd, area.data(), area.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reader.Feed(area.data(), static_cast<size_t>(n));
    // A link closed by a request's script serves nothing that came behind that request.
    while (!link->closed) {
      auto f = reader.Next();
      if (!f) break;
      // Heartbeats are neither counted, recorded nor answered.
      if (f->id == 0xFFFF) continue;  // heartbeats
      if (f->id == 0x7000) {
        events_.CountRegistration();
      } else {
        events_.CountRequest();
      }
      // Runs on the reader thread, so requests of one link are handled in order; only held and
      // late replies can be overtaken.
      OnRequest(link->index, std::move(*f));
    }
    if (link->closed) break;
    if (!reader.error().empty()) {
      std::fprintf(stderr, "fake platform: link %d: %s\n", link->index, reader.error().c_str());
      break;
    }
  }
  link->closed = true;
  events_.CountLinkClosed();
}

// Turns a body into text fields by request id. A bad body does not throw: "error" is set, the
// fields read so far are kept, and the request is still recorded for a test to look at.
std::map<std::string, std::string> FakePlatform::Parse(uint16_t id, const Bytes& b) {
  std::map<std::string, std::string> f;
  f["size"] = std::to_string(b.size());
  auto need = [&](size_t n) {
    if (b.size() >= n) return true;
    f["error"] = "short body";
    return false;
  };
  switch (id) {
    case 0x562C:  // a user's live record
      if (!need(25)) break;
      f["UserID"] = U(b, 0, 4);
      f["CacheTime"] = U(b, 4, 4);
      f["GUID"] = Hex(b, 8, 16);
      f["Flag"] = U(b, 24, 1);
      break;
    case 0x54F3:  // login state by id (4 bytes) or session (16 bytes)
      if (b.size() == 4) {
        f["ID"] = U(b, 0, 4);
      } else if (b.size() == 16) {
        f["Session"] = Hex(b, 0, 16);
      } else {
        f["error"] = "neither id nor session";
      }
      break;
    case 0x562E:
    case 0x5632: {  // prop operations
      const bool ex = id == 0x5632;
      // The fixed part is 4 + 4 + 16 + 36 = 60 bytes; the longer form adds 4 for GameID and 4 for
      // Daily, giving 68.
      const size_t head = ex ? 68 : 60;
      if (!need(head)) break;
      f["UserID"] = U(b, 0, 4);
      f["OpDataCount"] = U(b, 4, 4);
      size_t at = 8;
      if (ex) {
        f["GameID"] = U(b, 8, 4);
        at = 12;
      }
      f["GUID"] = Hex(b, at, 16);
      f["Key"] = ZText(b, at + 16, 36);
      if (ex) f["Daily"] = I32(b, 64);
      const uint64_t count = LE(b, 4, 4);
      // Each entry is a 4-byte id and an 8-byte signed amount, so two entries in the short form
      // make 60 + 24 = 84 bytes.
      if (b.size() != head + 12 * count) f["error"] = "entries do not match the count";
      for (size_t off = head; off + 12 <= b.size(); off += 12) {
        f["entry." + U(b, off, 4)] = I64(b, off + 4);
      }
      break;
    }
    case 0x5010: {  // profile: id, url\0, nick (UTF-16) 00 00, sex, [hdurl\0]
      if (!need(4)) break;
      f["UserID"] = U(b, 0, 4);
      // The fields have no fixed offsets, so `used` carries the walk. Url "u" takes 4 to 5, nick
      // "A" 6 to 9, sex is at 10, and hdurl exists only if bytes remain from 11.
      size_t at = 4, used = 0;
      f["url"] = ZText(b, at, b.size(), &used);
      at += used;
      f["nick"] = WText(b, at, b.size(), &used);
      at += used;
      f["sex"] = U(b, at, 1);
      at += 1;
      if (at < b.size()) f["hdurl"] = ZText(b, at, b.size());
      break;
    }
    case 0x5013:  // region
      if (!need(20)) break;
      f["Zero"] = U(b, 0, 4);
      f["Tag"] = ZText(b, 4, 8);
      f["UserID"] = U(b, 12, 4);
      f["City"] = U(b, 16, 4);
      break;
    case 0x5630:  // account type
      // 4 for the id, 36 units or 72 bytes for the name, 16 for Pwd and two 2-byte types: 96.
      if (!need(96)) break;
      f["UserID"] = U(b, 0, 4);
      f["UserName"] = WText(b, 4, 36);
      f["Pwd"] = Hex(b, 76, 16);
      f["UserType"] = U(b, 92, 2);
      f["ClientType"] = U(b, 94, 2);
      break;
    case 0x500C:  // lock state
      if (!need(9)) break;
      f["UserID"] = U(b, 0, 4);
      f["State"] = I32(b, 4);
      f["Kick"] = U(b, 8, 1);
      break;
    case 0x500D:  // room dissolving
      if (!need(8)) break;
      f["UserID"] = U(b, 0, 4);
      f["RoomID"] = U(b, 4, 4);
      break;
    case 0x5005: {  // system message
      // The text starts at 30 + 2 * 36 = 102 and takes 1024 units, so the body has at least 102 +
      // 2048 = 2150 bytes.
      if (!need(2150)) break;
      f["FromUser"] = U(b, 0, 4);
      f["ToUser"] = U(b, 4, 4);
      f["MsgType"] = U(b, 8, 4);
      // Room enough: eight 16-bit numbers of at most five digits, eight separator characters and
      // the final zero need 49.
      char t[64];
      std::snprintf(t, sizeof t, "%llu-%llu-%llu w%llu %llu:%llu:%llu.%llu",
                    (unsigned long long)LE(b, 12, 2), (unsigned long long)LE(b, 14, 2),
                    (unsigned long long)LE(b, 18, 2), (unsigned long long)LE(b, 16, 2),
                    (unsigned long long)LE(b, 20, 2), (unsigned long long)LE(b, 22, 2),
                    (unsigned long long)LE(b, 24, 2), (unsigned long long)LE(b, 26, 2));
      f["CreateTime"] = t;
      f["ClientType"] = U(b, 28, 2);
      f["NickFrom"] = WText(b, 30, 36);
      f["Msg"] = WText(b, 102, 1024);
      break;
    }
    case 0x5634: {  // client command
      if (!need(7)) break;
      f["UserID"] = U(b, 0, 4);
      f["ClientType"] = U(b, 4, 2);
      size_t used = 0;
      f["Cmd"] = ZText(b, 6, b.size(), &used);
      // The zero must be the last byte: "ab" needs 6 + 3 = 9 bytes, and anything behind the zero
      // is an error as well. b.back() is sound because need(7) has passed.
      if (6 + used != b.size() || b.back() != 0) f["error"] = "command not zero-ended";
      break;
    }
    case 0x5002: {  // server command
      if (!need(2)) break;
      f["ServerID"] = U(b, 0, 2);
      size_t used = 0;
      f["Cmd"] = WText(b, 2, b.size(), &used);
      // The switch follows the text's zero unit: with an empty command `used` is 2 and the switch
      // lies at 4.
      f["Switch"] = U(b, 2 + used, 2);
      break;
    }
    case 0x54F8: {  // user lock
      if (!need(10)) break;
      f["UserID"] = U(b, 0, 4);
      f["Time"] = U(b, 4, 4);
      f["Lock"] = U(b, 8, 1);
      f["Key"] = ZText(b, 9, b.size());
      if (b.back() != 0) f["error"] = "key not zero-ended";
      break;
    }
    case 0x54F6:  // online counts
      break;
    case 0x500A:  // room locks
      if (!need(6)) break;
      f["RoomID"] = U(b, 0, 4);
      f["LockJoin"] = U(b, 4, 1);
      f["LockStartGame"] = U(b, 5, 1);
      break;
    default:
      f["error"] = "unknown request";
  }
  return f;
}

// Builds the reply's id and body, or nothing where the request gets no answer. Must be called
// without mu_, which it takes itself for the users.
std::optional<std::pair<uint16_t, Bytes>> FakePlatform::Answer(
    const Frame& req, const Script& s, const std::map<std::string, std::string>& p) {
  // A field that Parse did not set counts as 0, so a request with a short body still gets an
  // answer.
  auto num = [&](const char* k) -> uint64_t {
    auto it = p.find(k);
    return it == p.end() ? 0 : std::stoull(it->second);
  };
  Bytes out;
  uint16_t id = 0;
  switch (req.id) {
    case 0x54F3: {
      id = 0x54F4;
      std::optional<FakeUser> u;
      {
        lib::sync::MutexLock lock(mu_);
        for (const auto& [uid, user] : users_) {
          if ((p.count("ID") && uid == num("ID")) ||
              (p.count("Session") &&
               Hex(Bytes(user.session.begin(), user.session.end()), 0, 16) == p.at("Session"))) {
            // Copied under the lock, so the reply is built from one state of the user after mu_ is
            // released.
            u = user;
          }
        }
      }
      // For an unknown user the reply is four zero bytes and nothing more.
      if (!u) {
        Put(out, 0, 4);
        break;
      }
      Put(out, u->id, 4);
      Put(out, 0x7F000001, 4);
      out.insert(out.end(), u->session.begin(), u->session.end());
      Put(out, 0x0001000200030004ull, 8);
      Put(out, 11, 4);  // AppID
      Put(out, 22, 4);  // ChannelID
      Put(out, 9001, 2);
      Put(out, u->hall, 2);
      Put(out, 3, 2);
      break;
    }
    case 0x562C: {
      id = 0x562D;
      FakeUser u = User(static_cast<uint32_t>(num("UserID")));
      out.assign(534, 0);
      // Writes into the fixed 534-byte record in little-endian order. It checks no bounds, so off
      // + w must stay within 534.
      auto at = [&](size_t off, uint64_t v, size_t w) {
        for (size_t i = 0; i < w; ++i) out[off + i] = static_cast<uint8_t>(v >> (8 * i));
      };
      at(0, static_cast<uint64_t>(u.props.count(14) ? u.props.at(14) : 0), 8);
      at(16, u.id, 4);
      const std::vector<uint16_t> nick = UTF16(u.nick);
      // At most 36 units, offsets 60 to 131; a nick of 36 or more fills the field with no zero at
      // its end.
      for (size_t k = 0; k < nick.size() && k < 36; ++k) at(60 + 2 * k, nick[k], 2);
      at(56, u.sex, 1);
      for (size_t k = 0; k < u.face.size() && k < 128; ++k) at(232 + k, uint8_t(u.face[k]), 1);
      at(384, u.room, 4);  // MoneyRoomID
      at(526, u.city, 4);  // CityID, unaligned
      at(533, 1, 1);
      Put(out, 33, 4);  // ping behind the record
      // `pad` lengthens the reply past its 534 + 4 = 538 bytes, so a test can see how the service
      // takes extra bytes at the end.
      out.resize(out.size() + s.pad, 0xAB);
      break;
    }
    case 0x562E:
    case 0x5632: {
      const bool ex = req.id == 0x5632;
      id = ex ? 0x5633 : 0x562F;
      const uint32_t uid = static_cast<uint32_t>(num("UserID"));
      std::vector<std::pair<uint32_t, int64_t>> entries;
      {
        lib::sync::MutexLock lock(mu_);
        // An unknown user id gets an entry here, so it shows up in Users afterwards.
        FakeUser& u = users_[uid];
        // The map sorts by text, so the reply lists "entry.14" before "entry.2", whatever order
        // the request had.
        for (const auto& [k, v] : p) {
          if (k.rfind("entry.", 0) != 0) continue;
          uint32_t data_id = static_cast<uint32_t>(std::stoul(k.substr(6)));
          // A scripted failure leaves the amounts alone, and the reply then reports the old ones.
          // With 100 held, an entry of -30 gives 70 on success and 100 on failure.
          if (s.result == 0) u.props[data_id] += std::stoll(v);
          entries.emplace_back(data_id, u.props[data_id]);
        }
      }
      Put(out, uid, 4);
      // `count` can be scripted to disagree with the entries that follow.
      Put(out, s.count.value_or(static_cast<uint32_t>(entries.size())), 4);
      if (ex) {
        Put(out, num("GameID"), 4);
        // Daily is signed text, but stoull wraps "-1" around, and its low four bytes are FF FF FF
        // FF, the same -1.
        Put(out, num("Daily"), 4);
      }
      std::string key = p.count("Key") ? p.at("Key") : "";
      for (size_t k = 0; k < 36; ++k) out.push_back(k < key.size() ? key[k] : 0);
      out.push_back(static_cast<uint8_t>(s.result));
      for (auto [data_id, v] : entries) {
        Put(out, data_id, 4);
        Put(out, 0, 8);
        Put(out, static_cast<uint64_t>(v), 8);
      }
      if (ex) {
        Bytes save;
        for (uint16_t v : {2024, 5, 3, 17, 12, 30, 45, 0}) Put(save, v, 2);
        // The time takes 16 bytes; `save_time_bytes` cuts it or pads it with zeros.
        save.resize(s.save_time_bytes, 0);
        out.insert(out.end(), save.begin(), save.end());
      }
      break;
    }
    case 0x5013:
      id = 0x5014;
      Put(out, s.result, 4);
      break;
    case 0x54F8:
      // Only setting a lock is answered; lifting one gets no reply.
      if (num("Lock") == 0) return std::nullopt;
      id = 0x54F9;
      Put(out, 0, 4);
      break;
    case 0x54F6:
      id = 0x54F7;
      // Ten distinct values, 101, 202 and so on up to 1010, so a field read from the wrong place
      // shows.
      for (uint32_t v = 1; v <= 10; ++v) Put(out, v * 100 + v, 4);
      break;
    case 0x5002: {
      if (num("Switch") != 32) return std::nullopt;
      id = 0x500E;
      Put(out, num("ServerID"), 2);
      PutUnits(out, "done: " + (p.count("Cmd") ? p.at("Cmd") : ""), 256);
      break;
    }
    default:
      return std::nullopt;
  }
  // Scripted overrides come after the built reply, and the cut after both, so kShort also shortens
  // a scripted body. A request that returned nothing above is not reached by them.
  if (s.body) out = *s.body;
  if (s.reply_id) id = *s.reply_id;
  if (s.fault == Fault::kShort && out.size() > s.short_len) out.resize(s.short_len);
  return std::pair{id, std::move(out)};
}

// Stores what a profile or region request changes. The caller holds mu_. An unreadable request or
// an unknown user changes nothing, and no user is made.
void FakePlatform::TakeProfile(uint16_t id, const Script& s,
                               const std::map<std::string, std::string>& p) {
  if ((id != 0x5010 && id != 0x5013) || p.count("error")) return;
  auto user = users_.find(static_cast<uint32_t>(std::stoull(p.at("UserID"))));
  if (user == users_.end()) return;
  FakeUser& u = user->second;
  if (id == 0x5010) {
    u.nick = p.at("nick");
    u.sex = static_cast<uint8_t>(std::stoul(p.at("sex")));
    // An empty url means "no change" for the face, while nick and sex are overwritten in any case.
    if (!p.at("url").empty()) u.face = p.at("url");
  } else if (s.result == 0) {
    u.city = static_cast<uint32_t>(std::stoull(p.at("City")));
  }
}

void FakePlatform::SendOn(int index, const Outgoing& out) {
  std::shared_ptr<Link> link;
  {
    lib::sync::MutexLock lock(mu_);
    if (links_.empty()) return;
    // The index wraps round, so kOtherLink on the last link goes to link 0; with a single link it
    // comes back to the same one.
    link = links_[static_cast<size_t>(index) % links_.size()];
  }
  // Taken after mu_ is released: a peer that does not read blocks senders on this link only.
  lib::sync::MutexLock lock(link->send_mu);
  const Bytes bytes = link->writer.Write(out);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(link->fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A failed send is dropped without a word; the link's reader notices the end of the connection
    // itself.
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void FakePlatform::OnRequest(int index, Frame frame) {
  if (frame.id == 0x7000) {
    // A registration that does not read as one (packed with another table, say) gets no answer.
    const bool readable = frame.body.size() == 159 && LE(frame.body, 136, 4) == 4;
    std::optional<std::vector<ServedServer>> serves;
    bool close = false;
    {
      lib::sync::MutexLock lock(mu_);
      serves = gateway_;
      // Only the first close_after_reply readable registrations, counted over all links, are
      // closed: with 2, the third stays open and gets its 0x700B frames.
      if (serves && readable && closed_after_reply_ < options_.close_after_reply) {
        ++closed_after_reply_;
        close = true;
      }
    }
    // Not recorded either: in gateway mode a registration ends here or below and never reaches the
    // record.
    if (serves && !readable) return;
    if (serves) {
      Outgoing reply;
      reply.id = 0x7001;
      // The first 16 bytes of the registration come back, followed by a zero byte: 17 bytes in
      // all.
      reply.body.assign(frame.body.begin(),
                        frame.body.begin() + std::min<size_t>(16, frame.body.size()));
      reply.body.resize(16, 0);
      reply.body.push_back(0);
      SendOn(index, reply);
      if (close) {
        CloseLink(index);
        return;
      }
      for (const ServedServer& served : *serves) {
        Outgoing managed;
        managed.id = 0x700B;
        Put(managed.body, served.id, 4);
        Put(managed.body, served.type, 4);
        Put(managed.body, 0, 4);
        SendOn(index, managed);
      }
      return;
    }
  }
  // Registrations come here too when no gateway is set; Parse then marks them as an unknown
  // request, but they are recorded.
  auto fields = Parse(frame.id, frame.body);
  Script s;
  {
    lib::sync::MutexLock lock(mu_);
    if (auto it = scripts_.find(frame.id); it != scripts_.end()) s = it->second;
    // The change is in place before the request shows in the record.
    if (s.fault != Fault::kEcho && s.fault != Fault::kClose) TakeProfile(frame.id, s, fields);
    if (record) {
      requests_.push_back(ParsedRequest{index, frame, fields});
      // Each request dropped adds one to forgotten_, which keeps the places of the others fixed. A
      // limit of 0 keeps them all.
      for (; options_.record_limit > 0 && requests_.size() > options_.record_limit; ++forgotten_) {
        requests_.pop_front();
      }
    }
  }
  cv_.NotifyAll();
  // The request is already recorded and a profile change stored; only the answer is left out.
  if (s.fault == Fault::kNoReply) return;
  if (s.fault == Fault::kClose) {
    CloseLink(index);
    return;
  }
  Outgoing out;
  out.flag = s.flag;
  Route r;
  if (frame.route) r = *frame.route;
  // The way back: the guid is kept, so the sender can pair the reply with its request, and the two
  // server ids change places. Without a route in the request they are zeros.
  out.route = Route{r.guid, r.to, r.from, 4, 0};
  // An echo skips Answer, so prop amounts stay as they were.
  if (s.fault == Fault::kEcho) {
    out.id = frame.id;
    out.body = frame.body;
  } else {
    auto answer = Answer(frame, s, fields);
    if (!answer) return;
    out.id = answer->first;
    out.body = std::move(answer->second);
  }
  if (s.fault == Fault::kUnknownGuid) {
    std::mt19937 rng(std::random_device{}());
    for (auto& g : out.route->guid) g = static_cast<uint8_t>(rng());
  }
  int target = s.fault == Fault::kOtherLink ? index + 1 : index;
  if (s.fault == Fault::kHeld) {
    lib::sync::MutexLock lock(mu_);
    if (stopping_) return;
    // The number is drawn under mu_, so held replies are numbered in the order they are held.
    // `out` is copied, since this call returns before the reply goes.
    late_.emplace_back([this, target, out, turn = ++held_] {
      lib::sync::MutexLock lock(mu_);
      cv_.Wait(mu_, [this, turn]() REQUIRES(mu_) { return stopping_ || released_ >= turn; });
      if (stopping_) return;
      // SendOn takes mu_ itself, so it has to be free by now.
      lock.Unlock();
      SendOn(target, out);
    });
    return;
  }
  if (s.fault == Fault::kLate) {
    lib::sync::MutexLock lock(mu_);
    if (stopping_) return;
    late_.emplace_back([this, target, out, delay = s.delay] {
      lib::sync::MutexLock lock(mu_);
      // True means stopping_ was set before the delay ran out, and the reply is dropped; false
      // means the delay has passed.
      if (cv_.WaitFor(mu_, delay, [this]() REQUIRES(mu_) { return stopping_; })) return;
      lock.Unlock();
      SendOn(target, out);
    });
    return;
  }
  SendOn(target, out);
  // The same reply again, with the same guid, as a second message on the same link.
  if (s.fault == Fault::kDuplicate) SendOn(target, out);
}

}  // namespace tests::fakes::platform
