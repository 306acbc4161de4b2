// The control port of the fake platform: plain HTTP/1.1 on 127.0.0.1, JSON bodies
// ("Content-Type: application/json"), JSON answers. Every answer that is not 200 carries
// {"error": "<what went wrong>"}: 400 for a body or parameter that does not read, 404 for an
// unknown path or a user that is not online.
//
// Users, online at the fake hall and user servers (the user server answers "/user/getinfo" by id
// and by session for them, the hall server "/user", "/user/opdata" and "/user/opdataex"):
//
//   GET    /users            -> [user, ...] in id order
//   GET    /users/ID         -> user
//   POST   /users   user     -> user: brings the user online; an id already online is replaced
//                               whole (fields left out take their defaults)
//   PATCH  /users/ID fields  -> user: changes only the fields given of an online user ("props"
//                               given replace the whole prop map)
//   DELETE /users/ID         -> {"offline": true}, or {"offline": false} when it was not online
//
//   user = {"id": 10001, "session": "<32 hex digits>", "hall": 5001, "nick": "alice",
//           "props": {"14": 1000}, "room": 0, "sex": 0, "face": "", "city": 4403}
//   "id" (1 .. 4294967295) is required by POST and cannot be changed by PATCH. Defaults: the
//   session is the four bytes of the id, little-endian, four times; hall 5001; nick ""; no props;
//   room 0; sex 0; face ""; city 4403. "props" maps data ids (decimal texts) to values; a value
//   is a JSON integer or, past 2^53, a decimal text; answers give them as JSON integers. Prop 14
//   is the money of the user's live record ("/user"); "/user/opdata" and "/user/opdataex" add
//   their amounts to the props. "room" is the money room the user is locked in (the record's
//   MoneyRoomID); "nick" is UTF-8. "nick", "sex", "face" (the avatar address) and "city" are the
//   record's profile: "/user/face" sets the first three (the face only when it carries one), an
//   "/user/setcity" answered with result 0 sets the city.
//
// Fault scripts, one per request id, for every request of that id from then on:
//
//   POST   /scripts  script  -> script: sets (replaces) the script of its request
//   DELETE /scripts          -> {}: clears every script
//   DELETE /scripts/REQ      -> {}: clears the script of REQ
//   POST   /release  {"n": N}-> {}: lets N (default 1) held replies go, the earliest first
//
//   script = {"request": "/user/opdata", "fault": "late", "delay_ms": 3000, ...}
//   "request" (required): a request name ("/user", "/user/getinfo", "/user/opdata",
//   "/user/opdataex", "/user/face", "/user/setcity", "/user/changetype", "/user/lock",
//   "/user/kick", "/system/msg", "/user/command", "/system/cmd", "/system/lockuser",
//   "/user/count", "/system/lockroom") or its id as a number or a "0x" text (REQ in paths alike).
//   "fault": "none" (the default), "noreply", "late" (after "delay_ms"), "held" (until released),
//   "duplicate", "unknown_guid", "echo" (the request given back), "close" (the link closes),
//   "short" (the reply cut to "short_len" bytes), "other_link". The other knobs: "flag" (reply
//   packing, default 14), "pad" (bytes behind the "/user" record), "body" (hex: replaces the reply
//   body), "reply_id" (replaces the reply id), "result" (the result code of prop and region
//   replies; a prop reply with a result other than 0 changes no prop), "count" (the entry count a
//   prop reply claims), "save_time_bytes" (behind a "/user/opdataex" reply's entries, default 16).
//
// The journal of requests the servers parsed (registrations and heartbeats are not in it):
//
//   GET    /journal?request=REQ&FIELD=VALUE...&min=N&wait_ms=T
//          -> [{"seq": 0, "link": 0, "id": 22062, "request": "/user/opdata",
//               "fields": {"UserID": "10001", "entry.15": "-5", ...}}, ...]
//   DELETE /journal          -> {}: forgets every entry (seq counts from 0 again)
//
//   Every query parameter other than request, min and wait_ms must equal the parsed field of that
//   name (fields are texts: numbers in decimal, GUIDs and sessions in lower-case hex; prop entries
//   as "entry.<data id>"). With min, the answer waits until at least N entries match, up to
//   wait_ms (default 15000, at most 60000), and then gives what matched: the caller checks the
//   count. "seq" is the entry's place in the journal, counted from the start. The journal keeps
//   a window of the latest entries (fakeplatform -journal): older ones are forgotten, their seq
//   numbers stay taken, and only what the window holds is matched and counted.
#include "tools/fakeplatform/control_port.h"

#include <httplib.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace tools::fakeplatform {

namespace fp = tests::fakes::platform;
using nlohmann::json;

namespace {

constexpr uint16_t kDefaultHall = 5001;

const std::pair<uint16_t, const char*> kRequests[] = {
    {0x562C, "/user"},
    {0x54F3, "/user/getinfo"},
    {0x562E, "/user/opdata"},
    {0x5632, "/user/opdataex"},
    {0x5010, "/user/face"},
    {0x5013, "/user/setcity"},
    {0x5630, "/user/changetype"},
    {0x500C, "/user/lock"},
    {0x500D, "/user/kick"},
    {0x5005, "/system/msg"},
    {0x5634, "/user/command"},
    {0x5002, "/system/cmd"},
    {0x54F8, "/system/lockuser"},
    {0x54F6, "/user/count"},
    {0x500A, "/system/lockroom"},
};

const std::pair<fp::Fault, const char*> kFaults[] = {
    {fp::Fault::kNone, "none"},           {fp::Fault::kNoReply, "noreply"},
    {fp::Fault::kLate, "late"},           {fp::Fault::kHeld, "held"},
    {fp::Fault::kDuplicate, "duplicate"}, {fp::Fault::kUnknownGuid, "unknown_guid"},
    {fp::Fault::kEcho, "echo"},           {fp::Fault::kClose, "close"},
    {fp::Fault::kShort, "short"},         {fp::Fault::kOtherLink, "other_link"},
};

// A refusal of the request, answered with its status.
struct Refusal {
  int status;
  std::string error;
};

Refusal Bad(std::string error) { return Refusal{400, std::move(error)}; }

std::string Hex(const uint8_t* p, size_t n) {
  std::string s;
  char buf[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", p[i]);
    s += buf;
  }
  return s;
}

bool FromHex(const std::string& text, std::vector<uint8_t>& out) {
  if (text.size() % 2 != 0) return false;
  out.clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    unsigned v = 0;
    for (size_t k = 0; k < 2; ++k) {
      const char c = text[i + k];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= unsigned(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= unsigned(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= unsigned(c - 'A' + 10);
      } else {
        return false;
      }
    }
    out.push_back(static_cast<uint8_t>(v));
  }
  return true;
}

// A decimal text as a signed 64-bit number.
bool ParseInt64(const std::string& text, int64_t& v) {
  if (text.empty() || text.size() > 20) return false;
  size_t used = 0;
  try {
    v = std::stoll(text, &used, 10);
  } catch (...) {
    return false;
  }
  return used == text.size();
}

// An integer member within [lo, hi].
int64_t Int(const json& j, const char* key, int64_t lo, int64_t hi) {
  const json& v = j.at(key);
  int64_t n = 0;
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > uint64_t{INT64_MAX})
      throw Bad(std::string("\"") + key + "\" is out of range");
    n = static_cast<int64_t>(v.get<uint64_t>());
  } else if (v.is_number_integer()) {
    n = v.get<int64_t>();
  } else if (!v.is_string() || !ParseInt64(v.get<std::string>(), n)) {
    throw Bad(std::string("\"") + key + "\" is not an integer");
  }
  if (n < lo || n > hi) throw Bad(std::string("\"") + key + "\" is out of range");
  return n;
}

std::array<uint8_t, 16> DefaultSession(uint32_t id) {
  std::array<uint8_t, 16> s{};
  for (size_t k = 0; k < s.size(); ++k) s[k] = static_cast<uint8_t>((id >> (8 * (k % 4))) & 0xFF);
  return s;
}

json UserJSON(const fp::FakeUser& u) {
  json props = json::object();
  for (const auto& [id, v] : u.props) props[std::to_string(id)] = v;
  return json{{"id", u.id},     {"session", Hex(u.session.data(), u.session.size())},
              {"hall", u.hall}, {"nick", u.nick},
              {"props", props}, {"room", u.room},
              {"sex", u.sex},   {"face", u.face},
              {"city", u.city}};
}

// Applies the fields of `j` to `u`; "id" only when `with_id`.
void ApplyUser(const json& j, fp::FakeUser& u, bool with_id) {
  if (!j.is_object()) throw Bad("the user is not a JSON object");
  for (const auto& [key, v] : j.items()) {
    if (key == "id") {
      const auto id = static_cast<uint32_t>(Int(j, "id", 1, UINT32_MAX));
      if (!with_id && id != u.id) throw Bad("\"id\" cannot be changed");
      u.id = id;
    } else if (key == "session") {
      std::vector<uint8_t> bytes;
      if (!v.is_string() || v.get<std::string>().size() != 32 ||
          !FromHex(v.get<std::string>(), bytes)) {
        throw Bad("\"session\" is not 32 hex digits");
      }
      std::copy(bytes.begin(), bytes.end(), u.session.begin());
    } else if (key == "hall") {
      u.hall = static_cast<uint16_t>(Int(j, "hall", 0, UINT16_MAX));
    } else if (key == "nick") {
      if (!v.is_string()) throw Bad("\"nick\" is not a text");
      u.nick = v.get<std::string>();
    } else if (key == "room") {
      u.room = static_cast<uint32_t>(Int(j, "room", 0, UINT32_MAX));
    } else if (key == "sex") {
      u.sex = static_cast<uint8_t>(Int(j, "sex", 0, UINT8_MAX));
    } else if (key == "face") {
      if (!v.is_string()) throw Bad("\"face\" is not a text");
      u.face = v.get<std::string>();
    } else if (key == "city") {
      u.city = static_cast<uint32_t>(Int(j, "city", 0, UINT32_MAX));
    } else if (key == "props") {
      if (!v.is_object()) throw Bad("\"props\" is not a JSON object");
      std::map<uint32_t, int64_t> props;
      for (const auto& [id_text, value] : v.items()) {
        int64_t id = 0;
        if (!ParseInt64(id_text, id) || id < 0 || id > int64_t{UINT32_MAX}) {
          throw Bad("a prop id is not a number: " + id_text);
        }
        props[static_cast<uint32_t>(id)] = Int(v, id_text.c_str(), INT64_MIN, INT64_MAX);
      }
      u.props = std::move(props);
    } else {
      throw Bad("unknown user field \"" + key + "\"");
    }
  }
}

uint16_t RequestOf(const std::string& text) {
  auto id = RequestID(text);
  if (!id) throw Bad("unknown request " + text);
  return *id;
}

fp::Script ScriptOf(const json& j, uint16_t& request) {
  if (!j.is_object()) throw Bad("the script is not a JSON object");
  if (!j.contains("request")) throw Bad("the script names no \"request\"");
  fp::Script s;
  for (const auto& [key, v] : j.items()) {
    if (key == "request") {
      request = v.is_string() ? RequestOf(v.get<std::string>())
                              : static_cast<uint16_t>(Int(j, "request", 0, UINT16_MAX));
    } else if (key == "fault") {
      const std::string name = v.is_string() ? v.get<std::string>() : "";
      const auto* found = std::find_if(std::begin(kFaults), std::end(kFaults),
                                       [&](const auto& f) { return name == f.second; });
      if (found == std::end(kFaults)) throw Bad("unknown fault " + v.dump());
      s.fault = found->first;
    } else if (key == "delay_ms") {
      s.delay = fp::Millis(Int(j, "delay_ms", 0, 600000));
    } else if (key == "short_len") {
      s.short_len = static_cast<size_t>(Int(j, "short_len", 0, 1 << 24));
    } else if (key == "flag") {
      s.flag = static_cast<uint8_t>(Int(j, "flag", 0, 255));
    } else if (key == "pad") {
      s.pad = static_cast<size_t>(Int(j, "pad", 0, 1 << 24));
    } else if (key == "body") {
      std::vector<uint8_t> bytes;
      if (!v.is_string() || !FromHex(v.get<std::string>(), bytes)) {
        throw Bad("\"body\" is not hex");
      }
      s.body = fp::Bytes(bytes.begin(), bytes.end());
    } else if (key == "reply_id") {
      s.reply_id = v.is_string() ? RequestOf(v.get<std::string>())
                                 : static_cast<uint16_t>(Int(j, "reply_id", 0, UINT16_MAX));
    } else if (key == "result") {
      s.result = static_cast<uint32_t>(Int(j, "result", 0, UINT32_MAX));
    } else if (key == "count") {
      s.count = static_cast<uint32_t>(Int(j, "count", 0, UINT32_MAX));
    } else if (key == "save_time_bytes") {
      s.save_time_bytes = static_cast<size_t>(Int(j, "save_time_bytes", 0, 1 << 16));
    } else {
      throw Bad("unknown script field \"" + key + "\"");
    }
  }
  return s;
}

json ScriptJSON(uint16_t request, const fp::Script& s) {
  json j{{"request", RequestName(request).empty() ? json(request) : json(RequestName(request))}};
  for (const auto& [fault, name] : kFaults) {
    if (fault == s.fault) j["fault"] = name;
  }
  j["delay_ms"] = s.delay.count();
  j["short_len"] = s.short_len;
  j["flag"] = s.flag;
  j["pad"] = s.pad;
  if (s.body) j["body"] = Hex(s.body->data(), s.body->size());
  if (s.reply_id) j["reply_id"] = *s.reply_id;
  j["result"] = s.result;
  if (s.count) j["count"] = *s.count;
  j["save_time_bytes"] = s.save_time_bytes;
  return j;
}

json ParseBody(const httplib::Request& req) {
  json j = json::parse(req.body, nullptr, false);
  if (j.is_discarded()) throw Bad("the body is not JSON");
  return j;
}

uint32_t UserIDOf(const httplib::Request& req) {
  int64_t id = 0;
  if (!ParseInt64(req.matches[1], id) || id < 1 || id > int64_t{UINT32_MAX}) {
    throw Bad("not a user id: " + std::string(req.matches[1]));
  }
  return static_cast<uint32_t>(id);
}

void Reply(httplib::Response& res, int status, const json& j) {
  res.status = status;
  res.set_content(j.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

// Runs `fn`, answering its JSON with 200 or its refusal.
template <typename Fn>
httplib::Server::Handler Handle(Fn fn) {
  return [fn](const httplib::Request& req, httplib::Response& res) {
    try {
      Reply(res, 200, fn(req));
    } catch (const Refusal& r) {
      Reply(res, r.status, json{{"error", r.error}});
    } catch (const json::exception& e) {
      Reply(res, 400, json{{"error", e.what()}});
    }
  };
}

}  // namespace

std::string RequestName(uint16_t id) {
  for (const auto& [rid, name] : kRequests) {
    if (rid == id) return name;
  }
  return "";
}

std::optional<uint16_t> RequestID(const std::string& text) {
  for (const auto& [rid, name] : kRequests) {
    if (text == name) return rid;
  }
  int64_t v = -1;
  if (text.size() > 2 && text.size() <= 6 && (text.starts_with("0x") || text.starts_with("0X"))) {
    std::vector<uint8_t> bytes;
    std::string digits = text.substr(2);
    if (digits.size() % 2) digits.insert(digits.begin(), '0');
    if (!FromHex(digits, bytes)) return std::nullopt;
    v = 0;
    for (uint8_t b : bytes) v = (v << 8) | b;
  } else if (!ParseInt64(text, v)) {
    return std::nullopt;
  }
  if (v < 0 || v > UINT16_MAX) return std::nullopt;
  return static_cast<uint16_t>(v);
}

ControlPort::ControlPort(fp::FakePlatform& platform, uint16_t port)
    : platform_(platform), server_(std::make_unique<httplib::Server>()) {
  server_->set_payload_max_length(size_t{1} << 20);
  server_->set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) Reply(res, res.status, json{{"error", "no such path"}});
  });
  Routes();
  const int bound = port == 0 ? server_->bind_to_any_port("127.0.0.1")
                              : (server_->bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) return;
  port_ = static_cast<uint16_t>(bound);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // The socket listens from the bind on: connections made before the loop runs wait in its queue.
}

ControlPort::~ControlPort() {
  stopping_ = true;
  platform_.ReleaseHeld(0);  // wakes journal waits, which then see stopping_
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void ControlPort::Routes() {
  auto& s = *server_;
  s.Get("/users", Handle([this](const httplib::Request&) {
          json out = json::array();
          for (const auto& u : platform_.Users()) out.push_back(UserJSON(u));
          return out;
        }));
  s.Get(R"(/users/(\w+))", Handle([this](const httplib::Request& req) {
          const fp::FakeUser u = platform_.User(UserIDOf(req));
          if (u.id == 0) throw Refusal{404, "user not online"};
          return UserJSON(u);
        }));
  s.Post("/users", Handle([this](const httplib::Request& req) {
           const json j = ParseBody(req);
           if (!j.is_object() || !j.contains("id")) throw Bad("the user has no \"id\"");
           fp::FakeUser u;
           u.hall = kDefaultHall;
           ApplyUser(j, u, true);
           if (!j.contains("session")) u.session = DefaultSession(u.id);
           platform_.AddUser(u);
           return UserJSON(u);
         }));
  s.Patch(R"(/users/(\w+))", Handle([this](const httplib::Request& req) {
            const uint32_t id = UserIDOf(req);
            const json j = ParseBody(req);
            // The change is made on a copy and stored whole, under the servers' lock, so that a
            // refused field changes nothing and no prop operation is lost in between.
            std::optional<Refusal> refused;
            fp::FakeUser u;
            const bool online = platform_.UpdateUser(id, [&](fp::FakeUser& user) {
              fp::FakeUser changed = user;
              try {
                ApplyUser(j, changed, false);
              } catch (const Refusal& r) {
                refused = r;
                return;
              } catch (const json::exception& e) {
                refused = Bad(e.what());
                return;
              }
              user = changed;
              u = changed;
            });
            if (!online) throw Refusal{404, "user not online"};
            if (refused) throw *refused;
            return UserJSON(u);
          }));
  s.Delete(R"(/users/(\w+))", Handle([this](const httplib::Request& req) {
             return json{{"offline", platform_.RemoveUser(UserIDOf(req))}};
           }));

  s.Post("/scripts", Handle([this](const httplib::Request& req) {
           uint16_t request = 0;
           const fp::Script script = ScriptOf(ParseBody(req), request);
           platform_.SetScript(request, script);
           return ScriptJSON(request, script);
         }));
  s.Delete("/scripts", Handle([this](const httplib::Request&) {
             platform_.ClearScripts();
             return json::object();
           }));
  s.Delete(R"(/scripts/(.+))", Handle([this](const httplib::Request& req) {
             platform_.ClearScript(RequestOf(req.matches[1]));
             return json::object();
           }));
  s.Post("/release", Handle([this](const httplib::Request& req) {
           const json j = req.body.empty() ? json::object() : ParseBody(req);
           if (!j.is_object()) throw Bad("the body is not a JSON object");
           platform_.ReleaseHeld(j.contains("n") ? static_cast<size_t>(Int(j, "n", 0, 1 << 20))
                                                 : size_t{1});
           return json::object();
         }));

  s.Get("/journal", Handle([this](const httplib::Request& req) {
          std::optional<uint16_t> request;
          std::map<std::string, std::string> fields;
          size_t min = 0;
          int64_t wait_ms = 15000;
          for (const auto& [key, value] : req.params) {
            int64_t n = 0;
            if (key == "request") {
              request = RequestOf(value);
            } else if (key == "min") {
              if (!ParseInt64(value, n) || n < 0) throw Bad("min is not a count");
              min = static_cast<size_t>(n);
            } else if (key == "wait_ms") {
              if (!ParseInt64(value, n) || n < 0 || n > 60000) throw Bad("wait_ms is not 0..60000");
              wait_ms = n;
            } else {
              fields[key] = value;
            }
          }
          auto matches = [&](const fp::ParsedRequest& r) {
            if (request && r.frame.id != *request) return false;
            for (const auto& [k, v] : fields) {
              auto it = r.fields.find(k);
              if (it == r.fields.end() || it->second != v) return false;
            }
            return true;
          };
          json out = json::array();
          for (const auto& [seq, r] : platform_.Matching(matches, min, fp::Millis(wait_ms),
                                                         [this] { return stopping_.load(); })) {
            out.push_back(json{{"seq", seq},
                               {"link", r.link},
                               {"id", r.frame.id},
                               {"request", RequestName(r.frame.id)},
                               {"fields", r.fields}});
          }
          return out;
        }));
  s.Delete("/journal", Handle([this](const httplib::Request&) {
             platform_.ClearRequests();
             return json::object();
           }));
}

}  // namespace tools::fakeplatform
