/*
 * Plays the platform's side of registration: a serving thread accepts links, waits for the
 * registration frame, checks its bytes and answers as the options say. Waits on the network are
 * cut into 200 ms steps so that the stop flag is noticed soon after a destructor sets it. Links,
 * problems and progress are shared with the test's thread under one mutex, and a condition
 * variable wakes the WaitLink callers once a link has been served. Links stay owned by their fake
 * until it is destroyed, so the raw pointers handed out remain valid until then.
 */
#include "tests/fakes/platform/fake_center.h"

#include <cstring>

namespace tests::fakes::platform {

namespace {

// Sends a frame of the fake's own script. A link the service has closed meanwhile takes nothing
// more, which is not a fault of the fake: the tests see it through their own waits.
void Offer(PeerLink& link, const Outgoing& out) {
  if (!link.Send(out)) return;
}

Outgoing Out(uint16_t id, Bytes body) {
  Outgoing o;
  o.id = id;
  o.body = std::move(body);
  return o;
}
// Reads four bytes, low byte first. A field that would run past the end reads as 0 instead of
// touching memory outside the body.
uint32_t U32(const Bytes& b, size_t at) {
  if (at + 4 > b.size()) return 0;
  return uint32_t{b[at]} | (uint32_t{b[at + 1]} << 8) | (uint32_t{b[at + 2]} << 16) |
         (uint32_t{b[at + 3]} << 24);
}
// Low byte first: 9001 is 0x2329 and goes out as 29 23 00 00.
void Put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
// The text ends with a zero unit, not a length: "cmd" takes 8 bytes, three units and the
// terminator.
void PutText(Bytes& b, const std::string& s) {
  Bytes u = Utf16(s);
  b.insert(b.end(), u.begin(), u.end());
  Put16(b, 0);
}
// The fixed-width text field at `at` of `units` units, as bytes, padded with zeros.
Bytes Fixed(const std::string& s, size_t units) {
  // The resize also cuts a text that is too long, so 40 units give exactly 80 bytes and the result
  // can be compared with a whole field.
  Bytes u = Utf16(s);
  u.resize(units * 2, 0);
  return u;
}

// Problems of a registration frame, for the center (`center` true) or a gateway.
std::vector<std::string> CheckRegistration(const Frame& f, bool center) {
  std::vector<std::string> p;
  if (f.flag != 0x46 && f.flag != 0x4E) p.push_back("flag " + std::to_string(f.flag));
  if (f.offset != 8 || f.route) p.push_back("routed registration");
  // The checks below index up to offset 158, so a body of another size must return before them.
  if (f.body.size() != 159) {
    p.push_back("body size " + std::to_string(f.body.size()));
    return p;
  }
  if (f.len != 8 + 159) p.push_back("len " + std::to_string(f.len));
  if (U32(f.body, 136) != 4) p.push_back("server type");
  if (U32(f.body, 140) != 0) p.push_back("ip");
  // This is where the two kinds of peer differ: a center expects 1 at offset 154 and 0 at 155, a
  // gateway expects 0 and 1.
  if (f.body[154] != (center ? 1 : 0)) p.push_back("need server info");
  if (U32(f.body, 155) != (center ? 0u : 1u)) p.push_back("server flag");
  bool zero_guid = true;
  for (int i = 0; i < 16; ++i) zero_guid = zero_guid && f.body[i] == 0;
  if (zero_guid) p.push_back("zero guid");
  return p;
}

// A registration the peer can read at all: of its size and naming this service's server type.
// Frames packed with another substitution table than the peer's read as noise, and the platform
// does not answer noise: the service then runs into its registration time-out.
bool Readable(const Frame& f) { return f.body.size() == 159 && U32(f.body, 136) == 4; }

}  // namespace

Bytes ServerEntryBytes(const ServerEntry& s) {
  Bytes b;
  Put32(b, s.id);
  Put32(b, s.type);
  Put32(b, s.ip);
  Put16(b, s.port);
  return b;
}

Bytes Utf16(const std::string& s) {
  Bytes out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    uint32_t cp = c;
    size_t n = 1;
    // The lead byte gives the length of the sequence, and each bounds check keeps the reads inside
    // the text. Continuation bytes are masked but not verified, so the input has to be valid
    // UTF-8. For example C3 A9 gives (3 << 6) | 0x29 = 0xE9.
    if (c >= 0xF0 && i + 3 < s.size()) {
      cp = ((c & 7u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) |
           (s[i + 3] & 0x3Fu);
      n = 4;
    } else if (c >= 0xE0 && i + 2 < s.size()) {
      cp = ((c & 0xFu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
      n = 3;
    } else if (c >= 0xC0 && i + 1 < s.size()) {
      cp = ((c & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
      n = 2;
    }
    i += n;
    // Code points above 0xFFFF need a surrogate pair: 0x1F600 less 0x10000 is 0xF600, which gives
    // 0xD83D and 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      Put16(out, static_cast<uint16_t>(0xD800 + (cp >> 10)));
      Put16(out, static_cast<uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      Put16(out, static_cast<uint16_t>(cp));
    }
  }
  return out;
}

Bytes Zeros(size_t units) { return Bytes(units * 2, 0); }

FakeCenter::FakeCenter(CenterOptions options)
    : options_(std::move(options)), listener_(options_.port) {
  // Started in the body, not in the initializer list, because thread_ is declared before the
  // flags, mutex and condition variable that Serve uses.
  thread_ = std::thread([this] { Serve(); });
}

// The serving thread is joined first because it alone adds to workers_; after that the list is
// stable and can be joined too. The links go last, since the workers use them through raw
// pointers.
FakeCenter::~FakeCenter() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  for (auto& w : workers_) w.join();
  lib::sync::MutexLock lock(mu_);
  link_.reset();
  later_.clear();
}

// Compares the fields by wire offset: name at 16 to 95, password at 96 to 135, version at 144. The
// name is compared only when the options give one. Each call replaces the earlier problems, so
// with several links the latest registration is the one reported.
void FakeCenter::Check(const Frame& f) {
  std::vector<std::string> p = CheckRegistration(f, true);
  if (f.body.size() == 159) {
    Bytes name(f.body.begin() + 16, f.body.begin() + 96);
    if (!options_.expect_name.empty() && name != Fixed(options_.expect_name, 40)) {
      p.push_back("name");
    }
    Bytes pass(f.body.begin() + 96, f.body.begin() + 136);
    if (pass != Fixed(options_.expect_password, 20)) p.push_back("password");
    if (U32(f.body, 144) != options_.expect_version) p.push_back("version");
    lib::sync::MutexLock lock(mu_);
    sent_name_ = name;
  }
  // The lock taken above ended with its block, so mu_ is not held twice here.
  lib::sync::MutexLock lock(mu_);
  problems_ = std::move(p);
}

void FakeCenter::Serve() {
  while (!stop_) {
    auto accepted = listener_.Accept(Millis(200), options_.table, &events_);
    if (!accepted) continue;
    // Taken before the move below: ownership passes to link_ or later_, but the object itself
    // stays where it is.
    PeerLink* l = accepted->get();
    if (options_.journal_limit > 0) l->KeepLast(options_.journal_limit);
    {
      lib::sync::MutexLock lock(mu_);
      if (!link_) {
        link_ = std::move(*accepted);
      } else {
        later_.push_back(std::move(*accepted));
      }
    }
    // With a single link the serving thread does the work itself and then ends, so no further link
    // is accepted.
    if (!options_.serve_many) {
      ServeLink(l);
      return;
    }
    workers_.emplace_back([this, l] { ServeLink(l); });
  }
}

void FakeCenter::ServeLink(PeerLink* l) {
  std::expected<Frame, std::string> reg = std::unexpected("");
  // Up to 75 waits of 200 ms, 15 seconds in all, cut short by a registration or by the stop flag.
  for (int i = 0; i < 75 && !stop_ && !reg; ++i) reg = l->WaitForId(0x7000, Millis(200));
  if (reg) Check(*reg);
  // Worked out before reg is overwritten with an error, because announce has to tell an unreadable
  // registration from none at all: only the unreadable one silences the notices.
  const bool unreadable = reg && !Readable(*reg);
  if (unreadable) reg = std::unexpected("unreadable registration");
  auto announce = [&] {
    if (unreadable) return;  // a peer it cannot read hears nothing more
    if (options_.announce_user_server) {
      Offer(*l, Out(0x7009, ServerEntryBytes(options_.user_server)));
    }
    for (const ServerEntry& g : options_.gateways) {
      Offer(*l, Out(0x7009, ServerEntryBytes(g)));
    }
  };
  if (options_.handshakes_before_reply) announce();
  if (reg) {
    Bytes body(reg->body.begin(), reg->body.begin() + std::min<size_t>(16, reg->body.size()));
    body.resize(16, 0);
    // Flipping the same bits in each byte gives a GUID that differs from the sender's but can be
    // predicted from it: 0x01 becomes 0x5B.
    for (auto& b : body) b ^= 0x5A;  // a GUID of the center's own
    body.push_back(options_.result);
    if (options_.reply != CenterOptions::Reply::kShortBlock) {
      PutText(body, "cpass");
      PutText(body, "127.0.0.1");
      PutText(body, "127.0.0.2");
      PutText(body, "cmd");
      PutText(body, "dbpass");
      PutText(body, options_.parent_pass);
      Put32(body, 0);
      Put32(body, options_.server_id);
      Put32(body, 0);
      Put32(body, 30);
      Put16(body, 100);
      Put16(body, 7100);
      Put16(body, 3306);
      Put16(body, 7000);
      PutText(body, "127.0.0.3");
      Put16(body, 514);
    } else {
      // The short block stops here, at 25 bytes: 16 of GUID, 1 of result and two 32-bit values.
      Put32(body, 0);
      Put32(body, options_.server_id);
    }
    switch (options_.reply) {
      case CenterOptions::Reply::kNone:
        break;
      case CenterOptions::Reply::kClose:
        l->Close();
        break;
      default:
        // Set before the send, so that whoever already holds the reply also sees Replied() as
        // true.
        replied_ = true;
        Offer(*l, Out(0x7001, body));
    }
  }
  if (!options_.handshakes_before_reply && options_.reply != CenterOptions::Reply::kClose)
    announce();
  {
    lib::sync::MutexLock lock(mu_);
    // Means that the center has finished with a link, also when no registration came or it was
    // unreadable. Setting it under the mutex keeps a waiter from missing the wake-up between its
    // check and its sleep.
    ready_ = true;
  }
  cv_.NotifyAll();
}

std::expected<PeerLink*, std::string> FakeCenter::WaitLink(Millis timeout) {
  lib::sync::MutexLock lock(mu_);
  if (!cv_.WaitFor(mu_, timeout, [&]() REQUIRES(mu_) { return ready_; })) {
    return std::unexpected(link_ ? "the center link came but was not served in time"
                                 : "no center link came");
  }
  return link_.get();
}

std::vector<std::string> FakeCenter::RegistrationProblems() const {
  lib::sync::MutexLock lock(mu_);
  return problems_;
}
Bytes FakeCenter::SentName() const {
  lib::sync::MutexLock lock(mu_);
  return sent_name_;
}
// Closed links stay in place, so pointers from WaitLink remain valid and LinkCount does not go
// down.
void FakeCenter::CloseLink() {
  lib::sync::MutexLock lock(mu_);
  if (link_) link_->Close();
  for (auto& l : later_) l->Close();
}
void FakeCenter::SendToLinks(const Outgoing& out) {
  lib::sync::MutexLock lock(mu_);
  if (link_) Offer(*link_, out);
  for (auto& l : later_) Offer(*l, out);
}

size_t FakeCenter::LinkCount() const {
  lib::sync::MutexLock lock(mu_);
  return (link_ ? 1 : 0) + later_.size();
}

FakeGateway::FakeGateway(GatewayOptions options) : options_(std::move(options)) {
  thread_ = std::thread([this] { Serve(); });
}

FakeGateway::~FakeGateway() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  lib::sync::MutexLock lock(mu_);
  links_.clear();
}

// The check runs on the serving thread with mu_ held, so it should not call methods of this
// gateway that lock.
void FakeGateway::SetAcceptCheck(std::function<std::string()> check) {
  lib::sync::MutexLock lock(mu_);
  accept_check_ = std::move(check);
}

// Serves links strictly one after another. A link that sends no registration can therefore hold up
// the next one for 50 waits of 200 ms, 10 seconds.
void FakeGateway::Serve() {
  while (!stop_) {
    auto accepted = listener_.Accept(Millis(200), options_.table, &events_);
    if (!accepted) continue;
    PeerLink* l = accepted->get();
    {
      lib::sync::MutexLock lock(mu_);
      if (accept_check_) {
        std::string problem = accept_check_();
        if (!problem.empty()) problems_.push_back(problem);
      }
      links_.push_back(std::move(*accepted));
    }
    std::expected<Frame, std::string> reg = std::unexpected("");
    for (int i = 0; i < 50 && !stop_ && !reg; ++i) reg = l->WaitForId(0x7000, Millis(200));
    if (reg) {
      std::vector<std::string> p = CheckRegistration(*reg, false);
      if (reg->body.size() == 159) {
        Bytes name(reg->body.begin() + 16, reg->body.begin() + 96);
        if (options_.expect_name && name != options_.expect_name()) p.push_back("gateway name");
        Bytes pass(reg->body.begin() + 96, reg->body.begin() + 136);
        if (!options_.expect_password.empty() && pass != Fixed(options_.expect_password, 20)) {
          p.push_back("gateway password");
        }
      }
      int n;
      {
        lib::sync::MutexLock lock(mu_);
        problems_.insert(problems_.end(), p.begin(), p.end());
        // Counts from 0, and counts unreadable registrations too. With refuse_first 2 and
        // close_after_reply 1, registrations 0 and 1 are refused, 2 is accepted and closed, and 3
        // is accepted and kept.
        n = registrations_++;
      }
      if (!options_.no_reply && Readable(*reg)) {
        // Readable has established a body of 159 bytes, so the 16 GUID bytes are there to copy.
        Bytes body(reg->body.begin(), reg->body.begin() + 16);
        const bool accepted_registration = n >= options_.refuse_first;
        body.push_back(accepted_registration ? 0 : 1);
        Offer(*l, Out(0x7001, body));
        if (accepted_registration && n - options_.refuse_first < options_.close_after_reply) {
          l->Close();
        } else if (accepted_registration) {
          for (const ServerEntry& s : options_.serves) {
            Bytes m;
            Put32(m, s.id);
            Put32(m, s.type);
            Put32(m, 0);
            Offer(*l, Out(0x700B, m));
          }
        }
      }
    }
    {
      lib::sync::MutexLock lock(mu_);
      // Raised once for each link in the order of acceptance, whatever came of its registration,
      // so ready_ > n means that link n has been dealt with.
      ++ready_;
    }
    cv_.NotifyAll();
  }
}

std::expected<PeerLink*, std::string> FakeGateway::WaitLink(size_t n, Millis timeout) {
  lib::sync::MutexLock lock(mu_);
  if (!cv_.WaitFor(mu_, timeout, [&]() REQUIRES(mu_) { return ready_ > n; })) {
    return std::unexpected("gateway " + std::to_string(options_.id) + ": link " +
                           std::to_string(n) +
                           " not registered; links so far: " + std::to_string(links_.size()));
  }
  // Growth of the vector moves the owning pointers, not the links, so this address survives later
  // accepts.
  return links_[n].get();
}

size_t FakeGateway::LinkCount() const {
  lib::sync::MutexLock lock(mu_);
  return links_.size();
}

std::vector<std::string> FakeGateway::RegistrationProblems() const {
  lib::sync::MutexLock lock(mu_);
  return problems_;
}

}  // namespace tests::fakes::platform
