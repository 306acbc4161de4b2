// The hall, user and game servers of the platform as the service's requests reach them through
// gateway links: each request body is parsed with this file's own reading of the formats, the
// parsed fields are recorded, and the reply goes back on the same link with the request's GUID.
// Fault switches per request id make replies go missing, late, twice, under another GUID,
// echoed, short, or through another link, or close the link instead.
//
// The hall server keeps its online users' profiles: "/user/face" sets the nick, the sex and (when
// it carries one) the avatar address of the live record, an "/user/setcity" answered with result
// 0 sets its city. A request that the script gives back (echo) or meets with a closed link
// changes nothing; one whose reply goes missing or comes late has been taken.
//
// Links are accepted on 127.0.0.1 at an ephemeral port. Thread-safe; waits are bounded.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/sync/mutex.h"
#include "tests/fakes/platform/frame.h"
#include "tests/fakes/platform/link.h"

namespace tests::fakes::platform {

// One request as a server read it. `fields` hold the body's fields by their wire names as
// decimal or plain text (GUIDs and passwords as lower-case hex); "size" is the body length and
// "error" says what did not parse.
struct ParsedRequest {
  int link = 0;
  Frame frame;
  std::map<std::string, std::string> fields;
};

enum class Fault {
  kNone,
  kNoReply,
  kLate,         // the reply after `delay`
  kHeld,         // the reply once the test releases it (ReleaseHeld), in arrival order
  kDuplicate,    // the reply twice
  kUnknownGuid,  // the reply under a GUID nobody sent
  kEcho,         // the request given back with its own id (an undelivered message)
  kClose,        // the link closes instead of a reply; nothing read behind it is served
  kShort,        // the reply body cut to `short_len` bytes
  kOtherLink,    // the reply on the next link
};

// How the servers answer one request id.
struct Script {
  Fault fault = Fault::kNone;
  Millis delay{0};
  size_t short_len = 0;
  uint8_t flag = 0x0E;               // packing of the reply: 0x0E, 0x88 (0x08 compresses)
  size_t pad = 0;                    // bytes of padding behind the reply record
  std::optional<Bytes> body;         // replaces the reply body
  std::optional<uint16_t> reply_id;  // replaces the reply id
  uint32_t result = 0;               // result code of prop and region replies
  std::optional<uint32_t> count;     // the entry count a prop reply claims
  size_t save_time_bytes = 16;       // bytes behind the entries of a "/user/opdataex" reply
};

struct FakeUser {
  uint32_t id = 0;
  std::array<uint8_t, 16> session{};
  uint16_t hall = 0;
  std::string nick;  // UTF-8; sent as UTF-16 units
  std::map<uint32_t, int64_t> props;
  uint32_t room = 0;  // the money room the user is locked in (0: none)
  uint8_t sex = 0;
  std::string face;  // the avatar address (UTF-8 bytes, at most 128 go into the live record)
  uint32_t city = 4403;
};

// A server that a gateway announces as served by it (0x700B).
struct ServedServer {
  uint32_t id = 0;
  uint32_t type = 0;
};

struct PlatformOptions {
  uint16_t port = 0;                   // 0: an ephemeral port
  MixTable table = DefaultMixTable();  // the substitution table of its frames
  // Acting as a gateway: this many links are closed right after their registration reply,
  // before the servers are announced.
  int close_after_reply = 0;
  // Requests the record keeps, the latest (0: every one), so that a run of days holds a bounded
  // window; counts and waits look only at what the window holds.
  size_t record_limit = 0;
};

class FakePlatform {
 public:
  // Listens on 127.0.0.1:`options.port`.
  explicit FakePlatform(PlatformOptions options);
  // Listens on 127.0.0.1:`port` (0: an ephemeral port) with the default options.
  explicit FakePlatform(uint16_t port = 0);
  ~FakePlatform();  // closes every link and joins its threads
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  uint16_t port() const { return listener_.port(); }
  // Accepts the next link; its index, from 0.
  [[nodiscard]] std::expected<int, std::string> AcceptLink(Millis timeout = kWait);
  // Accepts every link that comes, on a thread of its own, until destruction.
  void AcceptInBackground();
  void CloseLink(int link);
  // Sends `out` on every link accepted so far that is still open.
  void SendToLinks(const Outgoing& out);
  // The servers also act as the gateway in front of them: a registration (0x7000) on a link is
  // answered 0x7001 with its GUID and Result 0, then 0x700B announces each of `serves`. Set before
  // the links come.
  void ActAsGateway(std::vector<ServedServer> serves);

  // Adds `u`, or replaces the user of that id: the user is online from now on.
  void AddUser(const FakeUser& u);
  FakeUser User(uint32_t id) const;  // id 0 when the user is not online
  std::vector<FakeUser> Users() const;
  // Takes the user offline; false when the user was not online.
  bool RemoveUser(uint32_t id);
  // Runs `change` on the online user `id` under the servers' lock, so that no prop operation
  // comes in between; false (nothing run) when the user is not online. `change` must not call
  // back into this object.
  bool UpdateUser(uint32_t id, const std::function<void(FakeUser&)>& change);
  // The script for requests of `request_id` from now on.
  void SetScript(uint16_t request_id, const Script& s);
  void ClearScripts();
  void ClearScript(uint16_t request_id);

  std::vector<ParsedRequest> Requests() const;
  // Forgets the recorded requests; places count from 0 again.
  void ClearRequests();
  // A recorded request with its place in the record: counted from the first one recorded (or
  // the last clear), those that fell out of the window included.
  struct Placed {
    size_t seq = 0;
    ParsedRequest request;
  };
  // Waits until `done` holds for the recorded requests; false when `timeout` passed first.
  bool WaitRequests(const std::function<bool(const std::deque<ParsedRequest>&)>& done,
                    Millis timeout = kWait);
  // The recorded requests for which `match` holds, copied alone. With `min` > 0 it waits first
  // until that many match, `give_up()` holds (checked at every wake) or `timeout` passes.
  std::vector<Placed> Matching(const std::function<bool(const ParsedRequest&)>& match,
                               size_t min = 0, Millis timeout = kWait,
                               const std::function<bool()>& give_up = nullptr);
  // The first recorded request of `id` (counting from the `skip`-th one).
  [[nodiscard]] std::expected<ParsedRequest, std::string> WaitRequest(uint16_t id,
                                                                      Millis timeout = kWait,
                                                                      size_t skip = 0);
  // How many requests of `id` have come in (while `record` is on).
  size_t CountRequests(uint16_t id) const;
  // Lets `n` more held replies (Fault::kHeld) go, the earliest first; a release may come before
  // the reply it lets go.
  void ReleaseHeld(size_t n = 1);
  // Registrations, requests and closed links, counted also while `record` is off.
  const EventCounter& events() const { return events_; }

  // Parses one request body by its id; exposed for the benchmark's bare client.
  static std::map<std::string, std::string> Parse(uint16_t id, const Bytes& body);

 private:
  struct Link;
  void ReadLoop(std::shared_ptr<Link> link);
  void OnRequest(int link, Frame frame);
  std::optional<std::pair<uint16_t, Bytes>> Answer(const Frame& f, const Script& s,
                                                   const std::map<std::string, std::string>& p);
  void SendOn(int link, const Outgoing& out);
  // What the hall server keeps of a profile or region request for an online user.
  void TakeProfile(uint16_t id, const Script& s, const std::map<std::string, std::string>& p)
      REQUIRES(mu_);

  const PlatformOptions options_;
  EventCounter events_;
  Listener listener_;
  mutable lib::sync::Mutex mu_;
  lib::sync::CondVar cv_;
  std::vector<std::shared_ptr<Link>> links_ GUARDED_BY(mu_);
  std::map<uint32_t, FakeUser> users_ GUARDED_BY(mu_);
  std::map<uint16_t, Script> scripts_ GUARDED_BY(mu_);
  std::deque<ParsedRequest> requests_ GUARDED_BY(mu_);
  size_t forgotten_ GUARDED_BY(mu_) = 0;  // requests that fell out of the window
  std::vector<std::thread> late_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  size_t held_ GUARDED_BY(mu_) = 0;      // held replies so far
  size_t released_ GUARDED_BY(mu_) = 0;  // of which the test let this many go
  std::optional<std::vector<ServedServer>> gateway_ GUARDED_BY(mu_);
  int closed_after_reply_ GUARDED_BY(mu_) = 0;
  std::thread acceptor_;
  // Keeps parsed requests when false (the benchmark turns the record off).
 public:
  std::atomic<bool> record{true};
};

}  // namespace tests::fakes::platform
