/*
 * Tests a call gate by driving its before-filter (APITimeStat), prefix check (VerifyAuthData) and
 * invoke handler (AuthInvokeHandler) directly, and in a few cases through a real server on the
 * loopback address. In a call the filter checks the prefix and fills a CallRecord, the invoke
 * handler finds that record through the Context and admits or refuses the method, and the filter
 * then times the call and may hand a log record to a sink. The fixture owns the snapshot, the sink
 * and the counters which that path shares, so a test can swap the configuration, hold the sink or
 * make it fail in the middle of a call. The last tests compare masked request text with fixed
 * results and with a second, decoding implementation.
 */
#include "internal/pkg/funcs/auth.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <functional>
#include <sstream>
#include <thread>

#include "internal/pkg/env/env.h"
#include "internal/pkg/mask/mask.h"
#include "lib/hprose/client.h"
#include "lib/hprose/writer.h"
#include "lib/sync/mutex.h"
#include "shared/utils/utils.h"
#include "shared/xlog/xlog.h"
#include "tests/support/log_capture.h"

namespace kovo::funcs {
namespace {

using lib::hprose::Arg;
using lib::hprose::Args;
using lib::hprose::Context;
using lib::hprose::Value;
using mask::MaskedRequest;
using mask::MaskedRequestDecoded;
using tests::support::LogCapture;

Value Text(std::string s) { return Value::String(std::move(s)); }
// Keeps the entries in the order given and turns each key into a text value. The values are moved
// out of the by-value parameter, so a caller's own Value stays usable.
Value Map(std::vector<std::pair<std::string, Value>> entries) {
  std::vector<std::pair<Value, Value>> m;
  for (auto& [k, v] : entries) m.emplace_back(Text(k), std::move(v));
  return Value::Map(std::move(m));
}
Arg Any(Value v) { return Arg{std::move(v), nullptr, Arg::Slot::kExtra}; }

// Signs text the way the gate expects it: fields joined by '&' with the application's key last. A
// request prefix covers app&ts&key, as in "demo&123&k"; a signed argument map also covers the
// method, as in "demo&UserInfo&1&k".
std::string Sign(const std::string& text) { return shared::utils::Md5Sum(text); }

// "2006-01-02 15:04:05" in shape.
bool IsLocalTimeText(const std::string& s) {
  // A 'd' stands for one digit and every other character must match itself. The size test comes
  // first, so the loop can index both strings with the same i.
  const std::string shape = "dddd-dd-dd dd:dd:dd";
  if (s.size() != shape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // The cast matters because std::isdigit is undefined for negative values, which a plain char
    // can hold for non-ASCII bytes.
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != shape[i]) {
      return false;
    }
  }
  return true;
}

// Gives each test a fresh gate with two applications: "demo", limited to three methods and one
// procedure, and "every", which may call whatever is bound. The gate's callbacks capture this
// fixture, so they read and write its members from whichever thread runs the call.
class CallGateTest : public ::testing::Test {
 protected:
  CallGateTest()
      : gate_(state_, {[this] {
                         // Counts each read, so a test can prove how often the gate asks for a
                         // snapshot. The config_ member is still null while gate_ is being
                         // constructed and is filled in the constructor body.
                         ++snapshot_reads_;
                         return config_.load();
                       },
                       [this](const CallLogRecord& r) -> std::expected<void, lib::Error> {
                         // The sink runs under mu_, on a server thread in some tests. WaitFor
                         // gives the mutex up while it waits, so a test can still read the records
                         // or clear hold_log_; the 30-second limit turns a forgotten release into
                         // a slow test instead of a hang.
                         lib::sync::MutexLock lock(mu_);
                         log_cv_.WaitFor(mu_, std::chrono::seconds(30),
                                         [this]() REQUIRES(mu_) { return !hold_log_; });
                         // Taken before the failure branch, so a record that is refused leaves its
                         // in-progress count here too.
                         in_progress_at_log_.push_back(gate_.InProgress());
                         if (log_fails_ > 0) {
                           --log_fails_;
                           return std::unexpected(lib::Error("log producer is closed"));
                         }
                         records_.push_back(r);
                         // Wakes a test that waits on the same condition variable for its record
                         // to arrive.
                         log_cv_.NotifyAll();
                         return {};
                       },
                       nullptr}) {
    auto config = std::make_shared<cfg::Config>();
    app::App demo;
    demo.Name = "Demo";
    demo.Key = "k";
    // Register and SystemUserCount are bound below but not listed here. That difference is what
    // lets the tests tell "no right to call" from "no such method".
    demo.Actions = {"UserInfo", "Procedure", "Test"};
    demo.AllowProc = {"p_web_ok"};
    config->Apps["demo"] = demo;
    app::App all;
    all.Name = "All";
    all.Key = "k2";
    all.Actions = {"all"};
    // The map key "every" is what requests name and sign; the Name "All" is a separate field. The
    // refusal texts for "demo" show the same split, with "(Demo)" in some and "(demo)" in others.
    config->Apps["every"] = all;
    config_.store(config);
    // Five names are bound. The cap test adds this number to its expected count of entries, so a
    // name added here changes that sum.
    for (const char* name : {"UserInfo", "Register", "Procedure", "Test", "SystemUserCount"}) {
      gate_.Bind(name);
    }
  }

  // Replaces the snapshot with a changed copy.
  void Configure(const std::function<void(cfg::Config&)>& change) {
    // The change is made on a copy because calls in progress may still hold the old snapshot, and
    // their records point into it. Two concurrent callers could lose one change, since the load
    // and the store are separate steps.
    auto config = std::make_shared<cfg::Config>(*config_.load());
    change(*config);
    config_.store(config);
  }

  // Runs the invoke handler; answers the refusal text, or "" when the call was admitted.
  std::string Invoke(const std::string& prefixed_app, const std::string& method, Args args,
                     const std::string& remote = "10.0.0.9:4321") {
    Context ctx(remote);
    // The context keeps only a pointer to this record, so the record has to live until the handler
    // returns. The app is set directly, as if the filter had already accepted a prefix; an empty
    // one means that the request had none.
    callctx::CallRecord record;
    record.config = config_.load();
    record.app = prefixed_app;
    ctx.Set(callctx::kCallKey, &record);
    // Cleared for each call, because one test runs many calls through the same fixture and a
    // leftover true would hide a refusal that still reached the method.
    ran_ = false;
    auto next = [this](std::string_view, Args& a, Context& c) -> lib::hprose::CallResult {
      ran_ = true;
      // Read inside next, after the handler has had its chance to drop a signed map from the
      // arguments.
      passed_ = a.size();
      seen_ = callctx::CallOf(c);
      return lib::hprose::Results{};
    };
    auto r = gate_.AuthInvokeHandler(method, args, ctx, next);
    if (r) {
      EXPECT_TRUE(ran_);
      EXPECT_EQ(seen_, &record);  // the method reads the same record
      EXPECT_EQ(record.callname, method);
      return "";
    }
    EXPECT_FALSE(ran_);
    // A refusal leaves callname empty. The call log takes its "name" field from the record, which
    // is why a refused call is logged with an empty name.
    EXPECT_EQ(record.callname, "");
    return r.error().text();
  }

  // Runs the before-filter with a `next` that answers `reply` (or the error, when it starts
  // with "!").
  std::expected<std::string, lib::Error> Filter(const std::string& request,
                                                const std::string& reply = "Rnz",
                                                const std::string& remote = "") {
    Context ctx(remote);
    auto next = [&](std::string_view, Context&) -> std::expected<std::string, lib::Error> {
      // The mark is cut off, so "!broken" becomes an error whose text is "broken".
      if (reply.starts_with("!")) return std::unexpected(lib::Error(reply.substr(1)));
      return reply;
    };
    return gate_.APITimeStat(request, ctx, next);
  }

  // Answers a copy made under the lock, so the caller can go through it while a server thread
  // appends more.
  std::vector<CallLogRecord> Records() {
    lib::sync::MutexLock lock(mu_);
    return records_;
  }

  // Dereferences the entry without a check, so the name must have one. Binding gives it one:
  // "Register" reads 0 here even when no call to it was admitted.
  int64_t Calls(std::string_view name) { return state_.APICounter.Find(name)->Get(); }

  env::GateState state_;
  // Atomic because a reload may store a new pointer while another thread loads the old one.
  // Whoever loaded the old snapshot keeps it alive through its shared_ptr.
  std::atomic<std::shared_ptr<const cfg::Config>> config_;
  std::atomic<int> snapshot_reads_{0};
  lib::sync::Mutex mu_;
  std::vector<CallLogRecord> records_ GUARDED_BY(mu_);
  // One entry for each time the sink ran, refused records included, so it can be longer than
  // records_.
  std::vector<int64_t> in_progress_at_log_ GUARDED_BY(mu_);
  int log_fails_ GUARDED_BY(mu_) = 0;      // records to refuse first
  bool hold_log_ GUARDED_BY(mu_) = false;  // the sink waits until it is cleared
  lib::sync::CondVar log_cv_;              // hold_log_ cleared, a record taken
  // Declared after the state, the snapshot and the sink members, so these are built before the
  // gate and destroyed after it. Moving it up would let its callbacks outlive what they use.
  Gate gate_;
  bool ran_ = false;
  size_t passed_ = 0;
  // Points at a record on Invoke's stack, so it is meaningful only until Invoke returns, and then
  // only for comparing addresses.
  const callctx::CallRecord* seen_ = nullptr;
};

// Each case is one path through the invoke handler, told apart by its exact refusal text. An
// application in the record decides by its rights alone; without one, the first argument has to be
// a signed map.
TEST_F(CallGateTest, InvokeHandlerRefusals) {
  const Value good_map =
      Map({{"app", Text("demo")}, {"ts", Text("1")}, {"sign", Text(Sign("demo&UserInfo&1&k"))}});
  struct Case {
    const char* rule;
    std::string prefixed_app;
    std::string method;
    Args args;
    std::string want;
  };
  // The order of the checks shows in the texts. An unbound name wins over a map that lacks its
  // sign, and an unknown application is reported before its sign "x" is compared. The wrong-sign
  // case signs "demo&1&k", which would be right for a prefix with ts 1 but leaves out the method,
  // so it fails against "demo&UserInfo&1&k".
  const Case cases[] = {
      {"listed method passes", "demo", "UserInfo", {Any(Value::Int(1))}, ""},
      {"all admits every bound method", "every", "Register", {Any(Map({}))}, ""},
      {"unlisted method",
       "demo",
       "Register",
       {Any(Map({}))},
       "没有权限调用此接口 [Register] (Demo)"},
      {"other case is not bound",
       "demo",
       "userinfo",
       {Any(Value::Int(1))},
       "(demo) 接口不存在 [userinfo]"},
      {"unbound replaces any refusal",
       "",
       "nosuch",
       {Any(Map({{"app", Text("demo")}}))},
       "() 接口不存在 [nosuch]"},
      {"no prefix, no argument", "", "UserInfo", {}, "认证数据为空，禁止调用接口 [UserInfo]"},
      {"no prefix, first argument not a map",
       "",
       "UserInfo",
       {Any(Value::Int(1))},
       "接口未发布或认证数据格式错误 [UserInfo] 10.0.0.9:4321"},
      {"map without sign",
       "",
       "UserInfo",
       {Any(Map({{"app", Text("demo")}, {"ts", Text("1")}}))},
       "接口请求签名数据错误"},
      {"map with an unknown app",
       "",
       "UserInfo",
       {Any(Map({{"app", Text("nobody")}, {"ts", Text("1")}, {"sign", Text("x")}}))},
       "该应用尚未配置授权，禁止调用接口"},
      {"map with a wrong sign",
       "",
       "UserInfo",
       {Any(Map({{"app", Text("demo")}, {"ts", Text("1")}, {"sign", Text(Sign("demo&1&k"))}}))},
       "接口请求签名错误"},
      {"map whose ts is not a text",
       "",
       "UserInfo",
       {Any(Map({{"app", Text("demo")}, {"ts", Value::Int(1)}, {"sign", Text("x")}}))},
       "接口请求签名数据错误"},
      {"signed map passes", "", "UserInfo", {Any(good_map), Any(Value::Int(7))}, ""},
      {"Procedure needs a name", "demo", "Procedure", {}, "必须指定要调用的存储过程 (Demo)"},
      {"Procedure name is text",
       "demo",
       "Procedure",
       {Any(Value::Int(7))},
       "存储过程名称参数类型错误"},
      {"Procedure not allowed",
       "demo",
       "Procedure",
       {Any(Text("p_web_other"))},
       "无权调用此存储过程 [p_web_other] (Demo)"},
      {"Procedure allowed", "demo", "Procedure", {Any(Text("p_web_ok"))}, ""},
      {"application removed by a reload",
       "gone",
       "UserInfo",
       {Any(Value::Int(1))},
       "该应用尚未配置授权，禁止调用接口"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    // The arguments go in by value, so a signed map that the handler drops is taken from a copy
    // and the table stays whole.
    EXPECT_EQ(Invoke(c.prefixed_app, c.method, c.args), c.want);
  }
}

TEST_F(CallGateTest, SignedMapIsDroppedAndCounted) {
  const Value map =
      Map({{"app", Text("demo")}, {"ts", Text("99")}, {"sign", Text(Sign("demo&Test&99&k"))}});
  // The call goes in with two arguments, the map and "abc". Only "abc" may reach the method, so
  // the count seen by next is 1.
  EXPECT_EQ(Invoke("", "Test", {Any(map), Any(Text("abc"))}), "");
  EXPECT_EQ(passed_, 1u);  // the map is gone, the real argument stays
  EXPECT_EQ(Calls("Test"), 1);
  // A refused call is not counted.
  EXPECT_NE(Invoke("demo", "Register", {}), "");
  EXPECT_EQ(Calls("Test"), 1);
  EXPECT_EQ(Calls("Register"), 0);
}

TEST_F(CallGateTest, RefusalsAreLoggedAtWarn) {
  // Has to exist before the call, since it is the log written from here on that the test reads.
  LogCapture log;
  EXPECT_EQ(Invoke("demo", "Register", {Any(Map({}))}), "没有权限调用此接口 [Register] (Demo)");
  const std::string text = log.Text();
  // The rights line and the refusal itself.
  EXPECT_NE(text.find("无权调用接口: Register, 该应用当前的权限配置为: UserInfo,Procedure,Test"),
            std::string::npos)
      << text;
  // The message has to equal the text returned to the caller, so the log and the client's error
  // can be matched by searching for one string.
  EXPECT_NE(text.find("\"msg\":\"没有权限调用此接口 [Register] (Demo)\""), std::string::npos)
      << text;
  EXPECT_NE(text.find("\"level\":\"warn\""), std::string::npos);
}

// Checks the prefix on its own, without the filter around it. A prefix is made of fields split by
// '|' and ended by a zero byte, and what follows is the call itself.
TEST_F(CallGateTest, PrefixCheck) {
  const std::string body = "Cs4\"Test\"a1{s3\"abc\"}z";
  const std::string good = Sign("demo&123&k");
  struct Case {
    const char* rule;
    std::string request;
    std::string want_error;  // "" = passes
    std::string want_app;
    bool six = false;
  };
  // A prefix has three fields (app, ts, sign) or six, with appid, channelid and region added; two,
  // four and seven are refused before the application is looked up. The zero byte is added as
  // std::string(1, '\0') because a literal joined to a std::string ends at its first zero.
  const Case cases[] = {
      {"no zero byte: unchanged, nothing set", body, "", ""},
      {"three fields", "demo|123|" + good + std::string(1, '\0') + body, "", "demo"},
      {"six fields", "demo|123|" + good + "|-1|22|x" + std::string(1, '\0') + body, "", "demo",
       true},
      {"two fields", "demo|123" + std::string(1, '\0') + body, "认证数据错误，禁止调用接口", ""},
      {"four fields", "demo|123|" + good + "|1" + std::string(1, '\0') + body,
       "认证数据错误，禁止调用接口", ""},
      {"seven fields", "demo|123|" + good + "|1|2|3|4" + std::string(1, '\0') + body,
       "认证数据错误，禁止调用接口", ""},
      {"unknown application", "nobody|123|" + good + std::string(1, '\0') + body,
       "该应用尚未配置授权，禁止调用接口", ""},
      {"wrong sign", "demo|124|" + good + std::string(1, '\0') + body, "接口请求签名错误", ""},
      {"upper-case sign", "demo|123|" + std::string(good.size(), 'A') + std::string(1, '\0') + body,
       "接口请求签名错误", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    callctx::CallRecord record;
    record.config = config_.load();
    auto rest = gate_.VerifyAuthData(c.request, record);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(rest);
      EXPECT_EQ(rest.error().text(), c.want_error);
      // A failed check must leave the record as it was, or a later step could take the call for
      // one of an accepted application.
      EXPECT_EQ(record.app, "");
      EXPECT_EQ(record.application, nullptr);
      continue;
    }
    ASSERT_TRUE(rest);
    EXPECT_EQ(*rest, body);
    EXPECT_EQ(record.app, c.want_app);
    // Compares addresses, not contents: the application points into the record's own snapshot. It
    // is therefore valid only as long as the record holds that config.
    EXPECT_EQ(record.application,
              c.want_app.empty() ? nullptr : &record.config->Apps.at(c.want_app));
    EXPECT_EQ(record.ids, c.six);
    if (c.six) {
      // appid wraps around as unsigned; region that is not a number reads 0.
      EXPECT_EQ(record.appid, UINT64_MAX);
      EXPECT_EQ(record.channelid, 22u);
      EXPECT_EQ(record.region, 0);
    }
  }
}

TEST_F(CallGateTest, APrefixCheckedBeforeIsCheckedAgainAfterAKeyChange) {
  const std::string request = "demo|5|" + Sign("demo&5&k") + std::string(1, '\0') + "Cs4\"Test\"z";
  // The second round may be answered from what the thread kept of the first, so both the full
  // check and the repeated one have to accept the prefix.
  for (int i = 0; i < 2; ++i) {
    callctx::CallRecord record;
    record.config = config_.load();
    EXPECT_TRUE(gate_.VerifyAuthData(request, record));
  }
  // Only the key changes; the request still carries the sign made with "k". A check that trusted
  // the remembered prefix bytes alone would go on admitting it.
  Configure([](cfg::Config& c) { c.Apps["demo"].Key = "k-new"; });
  callctx::CallRecord record;
  record.config = config_.load();
  auto rest = gate_.VerifyAuthData(request, record);
  ASSERT_FALSE(rest);
  EXPECT_EQ(rest.error().text(), "接口请求签名错误");
}

// A thread keeps the last prefix it found valid with its application: prefixes of two
// applications taken in turn each name their own, and a snapshot without the application refuses
// a prefix taken before.
TEST_F(CallGateTest, PrefixesTakenInTurnEachNameTheirOwnApplication) {
  const std::string body = "Cs4\"Test\"z";
  const std::string demo = "demo|7|" + Sign("demo&7&k") + std::string(1, '\0') + body;
  const std::string every = "every|7|" + Sign("every&7&k2") + std::string(1, '\0') + body;
  // The order has both changes of application and direct repeats, so a remembered prefix is reused
  // as well as replaced. Each record must then point into the snapshot it loaded itself.
  for (const std::string* request : {&demo, &every, &every, &demo, &demo, &every}) {
    callctx::CallRecord record;
    record.config = config_.load();
    ASSERT_TRUE(gate_.VerifyAuthData(*request, record));
    const std::string want = request == &demo ? "demo" : "every";
    EXPECT_EQ(record.app, want);
    EXPECT_EQ(record.application, &record.config->Apps.at(want));
  }
  // The sign of the prefix is still correct for the old key, so the refusal must come from looking
  // the application up in the new snapshot.
  Configure([](cfg::Config& c) { c.Apps.erase("demo"); });
  callctx::CallRecord record;
  record.config = config_.load();
  auto rest = gate_.VerifyAuthData(demo, record);
  ASSERT_FALSE(rest);
  EXPECT_EQ(rest.error().text(), "该应用尚未配置授权，禁止调用接口");
  EXPECT_EQ(record.app, "");
}

// Through a server: the time of a request goes to its first call's name as written, whatever
// the calls after it name, whether or not the first is admitted or bound.
TEST_F(CallGateTest, ARequestIsTimedUnderItsFirstCallsName) {
  lib::hprose::Server server("tcp4://127.0.0.1:0");  // ends before the gate
  gate_.Install(server);
  // Two of the batches are led by a call that fails, so the pause after an error is set to zero.
  server.SetErrorDelay(std::chrono::milliseconds(0));
  server.Bind("Test", [](const std::string& s) {
    // Makes the time visible in the counter. sleep_for waits at least this long, so the name that
    // leads a request containing "Test" must gain 5 ms or more.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return s;
  });
  server.Bind("UserInfo", [](const std::string& s) { return s; });
  ASSERT_TRUE(server.Open());
  auto client = lib::hprose::Client::Dial("127.0.0.1", server.port());
  ASSERT_TRUE(client) << client.error().text();
  const std::string prefix = "every|1|" + Sign("every&1&k2") + std::string(1, '\0');
  auto call = [](const char* name) { return lib::hprose::CallSpec{name, {Text("x")}}; };
  struct Case {
    const char* rule;
    std::vector<lib::hprose::CallSpec> calls;
    const char* timed;  // the name whose time grows by the sleep of "Test"
  };
  const Case cases[] = {
      {"one call", {call("Test")}, "Test"},
      {"a batch led by another bound name", {call("UserInfo"), call("Test")}, "UserInfo"},
      {"a batch led by a name that is not bound", {call("Nosuch"), call("Test")}, "Nosuch"},
      {"a batch led by a bound name written in another case", {call("test"), call("Test")}, "test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    // Reads a running total, and is used again after the request in spite of its name. A name that
    // was never timed has no entry and counts as 0.
    auto before = [&](const char* name) {
      const env::ShardedCounter* t = state_.APITimeCounter.Find(name);
      return t ? t->Get() : 0;
    };
    const int64_t test_before = before("Test");
    const int64_t timed_before = before(c.timed);
    // The counters are read as soon as the reply is in, so this relies on the time being added
    // before the reply is sent.
    auto reply = client->RoundTrip(prefix + lib::hprose::EncodeCalls(c.calls));
    ASSERT_TRUE(reply) << reply.error().text();
    ASSERT_NE(state_.APITimeCounter.Find(c.timed), nullptr);
    EXPECT_GE(before(c.timed) - timed_before, 5);
    // When another name leads the batch, the 5 ms spent inside "Test" must not also appear under
    // "Test", or the same time would be counted twice.
    if (std::string(c.timed) != "Test") {
      EXPECT_EQ(before("Test"), test_before);
    }
  }
}

// The last bound name a thread found is kept with its gate: another gate on the same thread
// answers from its own table.
TEST_F(CallGateTest, ABoundNameFoundByOneGateIsNotAnothersName) {
  env::GateState other_state;
  // Shares the snapshot source but has its own state and bindings. The log sink and the generation
  // callback are left null.
  Gate other(other_state, {[this] { return config_.load(); }, nullptr, nullptr});
  other.Bind("Register");
  auto invoke = [&](Gate& gate, const std::string& method) {
    Context ctx("10.0.0.9:1");
    callctx::CallRecord record;
    record.config = config_.load();
    record.app = "every";
    ctx.Set(callctx::kCallKey, &record);
    Args args;
    auto next = [](std::string_view, Args&, Context&) -> lib::hprose::CallResult {
      return lib::hprose::Results{};
    };
    auto r = gate.AuthInvokeHandler(method, args, ctx, next);
    return r ? std::string() : r.error().text();
  };
  // The first call makes "Test" the thread's last found name. The other gate has bound only
  // "Register" and must still refuse "Test", and the refusal must not add to a counter, so the
  // totals end at one and two.
  EXPECT_EQ(invoke(gate_, "Test"), "");
  EXPECT_EQ(invoke(other, "Test"), "(every) 接口不存在 [Test]");
  EXPECT_EQ(invoke(gate_, "Test"), "");
  EXPECT_EQ(invoke(other, "Register"), "");
  EXPECT_EQ(invoke(gate_, "Register"), "");
  EXPECT_EQ(other_state.APICounter.Find("Register")->Get(), 1);
  EXPECT_EQ(state_.APICounter.Find("Test")->Get(), 2);
}

TEST_F(CallGateTest, BeforeFilterTimesCallsUnderTheNameAsWritten) {
  Configure([](cfg::Config& c) {
    // With a limit of 0 ms the 3 ms sleep in next is enough to make the call slow and have it
    // logged.
    c.Server.SlowAPILimit = 0;
    c.Server.DisplaySlowLog = true;
  });
  LogCapture log;
  // The lower-case name is not bound, yet it is timed under this spelling, and its password is
  // still masked in the slow log. Without a zero byte there is no prefix, so next must receive the
  // request unchanged.
  const std::string request = "Cs8\"password\"a2{1s6\"secret\"}z";
  int64_t in_progress = -1;
  auto next = [&](std::string_view req, Context&) -> std::expected<std::string, lib::Error> {
    EXPECT_EQ(req, request);
    in_progress = gate_.InProgress();
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    return std::string("Rs2\"ok\"z");
  };
  Context ctx("10.0.0.9:1");
  auto reply = gate_.APITimeStat(request, ctx, next);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, "Rs2\"ok\"z");
  EXPECT_EQ(in_progress, 1);
  EXPECT_EQ(gate_.InProgress(), 0);
  ASSERT_NE(state_.APITimeCounter.Find("password"), nullptr);
  EXPECT_GE(state_.APITimeCounter.Find("password")->Get(), 3);
  const std::string text = log.Text();
  EXPECT_NE(text.find("接口 password 超过 "), std::string::npos) << text;
  // The log line is JSON, so the quotes of the request appear escaped. The empty brackets stand
  // where the application's name would be, as the request had no prefix.
  EXPECT_NE(text.find("(>0ms) []10.0.0.9:1 : Cs8\\\"password\\\"a2{1s6\\\"******\\\"}z"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_EQ(callctx::CallOf(ctx), nullptr);  // the record leaves the context with the call
}

TEST_F(CallGateTest, UnboundNamesAreTimedOnlyUpToACap) {
  // Names that are not bound come from clients, so the number of entries they may create has to be
  // bounded. Of these 1100 the first 1000, nosuch0 to nosuch999, get an entry and the rest are
  // answered but not timed.
  for (int i = 0; i < 1100; ++i) {
    const std::string name = "nosuch" + std::to_string(i);
    ASSERT_TRUE(Filter("Cs" + std::to_string(name.size()) + "\"" + name + "\"z"));
  }
  size_t timed = 0;
  for (const auto& [name, total] : state_.APITimeCounter.Items()) {
    // The comparison adds 0 or 1, so this counts the entries whose name starts with "nosuch".
    timed += name.starts_with("nosuch");
  }
  EXPECT_EQ(timed, 1000u);
  EXPECT_NE(state_.APITimeCounter.Find("nosuch999"), nullptr);
  EXPECT_EQ(state_.APITimeCounter.Find("nosuch1000"), nullptr);
  // A name already timed and the bound names are still timed once the cap is reached.
  ASSERT_TRUE(Filter("Cs7\"nosuch0\"z"));
  ASSERT_TRUE(Filter("Cs4\"Test\"z"));
  // Of the bound names only "Test" was called here, so the extra 5 shows that bound names have
  // their entries without being called and do not use up the cap.
  EXPECT_EQ(state_.APITimeCounter.Len(), 1000u + 5u);
}

TEST_F(CallGateTest, BeforeFilterRefusesOnceStopped) {
  bool ran = false;
  auto next = [&](std::string_view, Context&) -> std::expected<std::string, lib::Error> {
    ran = true;
    return std::string("Rnz");
  };
  Context ctx;
  // After this the filter must refuse before it runs next, and the refused call must not stay in
  // the in-progress count, or a shutdown waiting for zero would never see it.
  gate_.Stop();
  auto reply = gate_.APITimeStat("Cs4\"Test\"z", ctx, next);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text(), "service stopped");
  EXPECT_FALSE(ran);
  EXPECT_EQ(gate_.InProgress(), 0);
}

// The request is a bare "z" with no call in it, so there is no name to time. The filter logs an
// error about that and still passes the reply through.
TEST_F(CallGateTest, FunctionListIsAnsweredThoughNoNameCanBeRead) {
  LogCapture log;
  auto list = Filter("z", "Fa1{s4\"Test\"}z");
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, "Fa1{s4\"Test\"}z");
  EXPECT_NE(log.Text().find("\"level\":\"error\""), std::string::npos) << log.Text();
}

TEST_F(CallGateTest, CallLogRecords) {
  Configure([](cfg::Config& c) { c.Server.SaveCallLog = true; });
  const std::string prefix = "demo|1|" + Sign("demo&1&k") + std::string(1, '\0');
  struct Case {
    const char* rule;
    std::string request;
    std::string reply;  // "!text" for an error
    bool admit;         // run the invoke handler under the bound name `name`
    std::string name;
    bool logged;
    CallLogRecord want;  // "time" is checked apart
  };
  // The cmd field holds the request without its prefix and with secrets masked, so no sign reaches
  // the log. The name is empty unless the invoke handler admitted the call: "nosuch" stands in cmd
  // while name is "". An err field is present only for an error reply.
  const Case cases[] = {
      {"admitted call",
       prefix + "Cs4\"Test\"a1{s1\"x\"}z",
       "Rnz",
       true,
       "Test",
       true,
       {{"app", "demo"}, {"cmd", "Cs4\"Test\"a1{s1\"x\"}z"}, {"debug", "false"}, {"name", "Test"}}},
      {"quiet method", prefix + "Cs8\"UserInfo\"a1{1}z", "Rnz", true, "UserInfo", false, {}},
      {"refused call: empty name",
       "Cs6\"nosuch\"z",
       "Rnz",
       false,
       "",
       true,
       {{"app", ""}, {"cmd", "Cs6\"nosuch\"z"}, {"debug", "false"}, {"name", ""}}},
      {"error reply",
       prefix + "Cs4\"Test\"z",
       "!broken",
       true,
       "Test",
       true,
       {{"app", "demo"},
        {"cmd", "Cs4\"Test\"z"},
        {"debug", "false"},
        {"err", "broken"},
        {"name", "Test"}}},
      {"secret masked",
       prefix + "Cs13\"AesEncryptStr\"a2{s3\"abc\"s3\"key\"}z",
       "Rnz",
       false,
       "",
       true,
       {{"app", "demo"},
        {"cmd", "Cs13\"AesEncryptStr\"a2{s3\"abc\"s6\"******\"}z"},
        {"debug", "false"},
        {"name", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    const size_t before = Records().size();
    Context ctx("10.0.0.9:1");
    // Stands in for the server: it runs the invoke handler inside the filter with the same
    // context, so both work on one record. The arguments are fixed and are not read from the
    // request.
    auto next = [&](std::string_view, Context& inner) -> std::expected<std::string, lib::Error> {
      if (c.admit) {
        Args args{Any(Value::Int(1))};
        auto r = gate_.AuthInvokeHandler(
            c.name, args, inner, [](std::string_view, Args&, Context&) -> lib::hprose::CallResult {
              return lib::hprose::Results{};
            });
        EXPECT_TRUE(r) << r.error().text();
      }
      if (c.reply.starts_with("!")) return std::unexpected(lib::Error(c.reply.substr(1)));
      return c.reply;
    };
    (void)gate_.APITimeStat(c.request, ctx, next);
    const auto records = Records();
    // Exactly one record per logged call and none for a quiet method, so a record written twice
    // fails here as well.
    ASSERT_EQ(records.size(), before + (c.logged ? 1 : 0));
    if (!c.logged) continue;
    CallLogRecord got = records.back();
    ASSERT_FALSE(got.empty());
    ASSERT_EQ(got.back().first, "time");
    EXPECT_TRUE(IsLocalTimeText(got.back().second)) << got.back().second;
    // The time differs between runs, so its shape is checked and it is removed before the exact
    // comparison. The comparison depends on field order, and time has to be last.
    got.pop_back();
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(CallGateTest, CallLogIsQueuedWhileTheCallStillCountsAsInProgress) {
  Configure([](cfg::Config& c) { c.Server.SaveCallLog = true; });
  ASSERT_TRUE(Filter("Cs4\"Test\"z"));
  // The sink's fields are guarded by mu_, so they are read under it although this call ran on the
  // test's own thread.
  lib::sync::MutexLock lock(mu_);
  // The stop sequence waits for no call in progress, then closes the call log: a record queued
  // after the count went down could find it closed.
  EXPECT_EQ(in_progress_at_log_, std::vector<int64_t>{1});
  EXPECT_EQ(gate_.InProgress(), 0);
}

TEST_F(CallGateTest, OnAServerTheRecordIsQueuedAfterTheReplyWhileTheCallStillCounts) {
  Configure([](cfg::Config& c) { c.Server.SaveCallLog = true; });
  {
    lib::sync::MutexLock lock(mu_);
    // Set before the server opens, so the first record is sure to find the sink closed. If an
    // assertion ends the test early, the sink still goes on after its own 30-second limit.
    hold_log_ = true;
  }
  lib::hprose::Server server("tcp4://127.0.0.1:0");  // ends before the gate
  gate_.Install(server);
  server.Bind("Test", [](const std::string& s) { return "ok - " + s; });
  ASSERT_TRUE(server.Open());
  auto client = lib::hprose::Client::Dial("127.0.0.1", server.port());
  ASSERT_TRUE(client) << client.error().text();
  const std::string call = "Cs4\"Test\"a1{s1\"x\"}z";
  auto reply = client->RoundTrip("demo|1|" + Sign("demo&1&k") + std::string(1, '\0') + call);
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(*reply, "Rs6\"ok - x\"z");
  // Answered while its record waits to be queued: the call still counts as in progress.
  EXPECT_EQ(gate_.InProgress(), 1);
  // Can take mu_ while the sink is held, because the waiting sink has given it up.
  EXPECT_TRUE(Records().empty());
  {
    lib::sync::MutexLock lock(mu_);
    hold_log_ = false;
    log_cv_.NotifyAll();
    // The wait releases mu_ so that the sink can finish, and takes it again before the predicate
    // and the checks below read records_.
    ASSERT_TRUE(log_cv_.WaitFor(mu_, std::chrono::seconds(30),
                                [this]() REQUIRES(mu_) { return !records_.empty(); }));
    EXPECT_EQ(in_progress_at_log_, std::vector<int64_t>{1});
    CallLogRecord got = records_.front();
    ASSERT_FALSE(got.empty());
    got.pop_back();  // "time"
    EXPECT_EQ(
        got, (CallLogRecord{{"app", "demo"}, {"cmd", call}, {"debug", "false"}, {"name", "Test"}}));
  }
  // The count goes down right after the record is queued.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The count falls on the server's thread after the sink returns, so it may still be 1 here for a
  // moment. The loop polls up to a deadline, so a count that never falls fails the check below and
  // does not hang the test.
  while (gate_.InProgress() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(gate_.InProgress(), 0);
}

TEST_F(CallGateTest, RecordsLeftTogetherKeepTheirOwnFields) {
  // Many calls' records left for after one read's replies, run together on this thread and on
  // another: more than a thread keeps memory for between reads, some too large for its blocks.
  Configure([](cfg::Config& c) { c.Server.SaveCallLog = true; });
  const std::string prefix = "demo|1|" + Sign("demo&1&k") + std::string(1, '\0');
  auto request = [](int i) {
    // The number makes each argument unique, and the padding varies its size. For i = 14, a
    // multiple of 7, it is "14" and 600 x's, 602 characters; for i = 15 it is "15" and two x's,
    // written s4"15xx".
    const std::string arg = std::to_string(i) + std::string(i % 7 == 0 ? 600 : i % 13, 'x');
    return "Cs4\"Test\"a1{s" + std::to_string(arg.size()) + "\"" + arg + "\"}z";
  };
  constexpr int kCalls = 300;
  // The last round runs on this thread again after another thread has run and released a whole
  // list, so memory handed between threads gets used once more.
  for (const bool elsewhere : {false, true, false}) {
    SCOPED_TRACE(elsewhere ? "run on another thread" : "run on this thread");
    const size_t before = Records().size();
    lib::hprose::AfterReplyList after;
    for (int i = 0; i < kCalls; ++i) {
      Context ctx("10.0.0.9:1");
      // Keeps the work for after the reply in the context instead of running it when the filter
      // returns. TakeDeferred then moves it to the list, and the context ends with this iteration,
      // so a record must not depend on it.
      ctx.HoldDeferred();
      auto next = [](std::string_view, Context&) -> std::expected<std::string, lib::Error> {
        return "Rnz";
      };
      ASSERT_TRUE(gate_.APITimeStat(prefix + request(i), ctx, next));
      ctx.TakeDeferred(after);
    }
    // Nothing has been queued yet, but all 300 calls count as in progress: a deferred record keeps
    // its call open until it is run.
    EXPECT_EQ(Records().size(), before);
    EXPECT_EQ(gate_.InProgress(), kCalls);
    if (elsewhere) {
      std::thread([&] { after.RunAll(); }).join();
    } else {
      after.RunAll();
    }
    EXPECT_EQ(gate_.InProgress(), 0);
    const auto records = Records();
    ASSERT_EQ(records.size(), before + kCalls);
    for (int i = 0; i < kCalls; ++i) {
      // The records must come out in the order in which the calls were made, each with its own
      // request text. A block reused too early would show another call's argument here.
      const CallLogRecord& got = records[before + static_cast<size_t>(i)];
      ASSERT_GE(got.size(), 2u);
      EXPECT_EQ(got[0], (std::pair<std::string, std::string>{"app", "demo"}));
      EXPECT_EQ(got[1], (std::pair<std::string, std::string>{"cmd", request(i)}));
    }
  }
}

TEST_F(CallGateTest, ARunOfCallLogFailuresIsLoggedOnceWithItsLength) {
  Configure([](cfg::Config& c) { c.Server.SaveCallLog = true; });
  LogCapture log;
  {
    lib::sync::MutexLock lock(mu_);
    log_fails_ = 5;
  }
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(Filter("Cs4\"Test\"z"));  // 5 fail, the 6th is queued
  {
    lib::sync::MutexLock lock(mu_);
    log_fails_ = 1;
  }
  ASSERT_TRUE(Filter("Cs4\"Test\"z"));  // a run of one
  ASSERT_TRUE(Filter("Cs4\"Test\"z"));
  std::vector<std::string> lines;
  std::istringstream in(log.Text());
  for (std::string line; std::getline(in, line);) {
    if (line.find("failed to write call log") != std::string::npos) lines.push_back(line);
  }
  // The run of five gives two lines, the error at its first failure and the length when a record
  // gets through again. The run of one gives only the error, as a length of 1 would add nothing.
  // That makes three lines, and the two calls that got through make two records.
  ASSERT_EQ(lines.size(), 3u) << log.Text();
  EXPECT_NE(lines[0].find("\"msg\":\"failed to write call log: log producer is closed\""),
            std::string::npos);
  EXPECT_NE(lines[1].find("\"msg\":\"failed to write call log: 5 records in a row\""),
            std::string::npos);
  EXPECT_NE(lines[2].find("\"msg\":\"failed to write call log: log producer is closed\""),
            std::string::npos);
  EXPECT_EQ(Records().size(), 2u);
}

TEST_F(CallGateTest, OneSnapshotServesTheWholeCall) {
  const std::string request = "demo|1|" + Sign("demo&1&k") + std::string(1, '\0') + "Cs4\"Test\"z";
  Context ctx;
  // Reset just before the call, so the count checked at the end belongs to this call alone.
  snapshot_reads_ = 0;
  std::shared_ptr<const cfg::Config> first = config_.load();
  auto next = [&](std::string_view, Context& inner) -> std::expected<std::string, lib::Error> {
    // A reload that removes the application while the call runs does not reach this call.
    Configure([](cfg::Config& c) { c.Apps.clear(); });
    Args args{Any(Value::Int(1))};
    auto r = gate_.AuthInvokeHandler(
        "Test", args, inner, [&](std::string_view, Args&, Context& c) -> lib::hprose::CallResult {
          EXPECT_EQ(callctx::CallOf(c)->config, first);
          EXPECT_EQ(callctx::CallOf(c)->app, "demo");
          return lib::hprose::Results{};
        });
    EXPECT_TRUE(r) << r.error().text();
    return std::string("Rnz");
  };
  ASSERT_TRUE(gate_.APITimeStat(request, ctx, next));
  EXPECT_EQ(snapshot_reads_.load(), 1);
  EXPECT_EQ(Calls("Test"), 1);
}

// With a generation, a thread's calls keep the snapshot they read while the generation stays the
// same; a new generation, another gate or another thread reads it again.
TEST(CallGateSnapshot, KeptWhileTheGenerationHolds) {
  // A snapshot source that also has a generation number, which the fixture's gate goes without.
  // The reads counter grows only in the gate's callback, so the test's own config.load() calls do
  // not disturb it.
  struct Source {
    std::atomic<std::shared_ptr<const cfg::Config>> config;
    std::atomic<uint64_t> generation{1};
    std::atomic<int> reads{0};
    Gate::Seams Seams() {
      return {[this] {
                ++reads;
                return config.load();
              },
              nullptr, [this] { return generation.load(); }};
    }
    void Set(bool with_app) {
      auto c = std::make_shared<cfg::Config>();
      if (with_app) {
        app::App a;
        a.Name = "Demo";
        a.Key = "k";
        a.Actions = {"all"};
        c->Apps["demo"] = a;
      }
      config.store(c);
      // Raised after the store: a thread that sees the new generation then also finds the new
      // snapshot. The other way round, a thread could keep the old snapshot under the new number
      // until the next reload.
      ++generation;
    }
  };
  Source one, two;
  one.Set(true);
  two.Set(true);
  env::GateState state_one, state_two;
  Gate gate_one(state_one, one.Seams()), gate_two(state_two, two.Seams());
  gate_one.Bind("Test");
  gate_two.Bind("Test");
  const std::string request = "demo|1|" + Sign("demo&1&k") + std::string(1, '\0') + "Cs4\"Test\"z";
  // Answers what the call's record holds: "refused" for a refusal, else whether the record's
  // snapshot is `want`.
  auto call = [&](Gate& gate, const std::shared_ptr<const cfg::Config>& want) -> std::string {
    Context ctx;
    auto r = gate.APITimeStat(
        request, ctx, [&](std::string_view, Context& c) -> std::expected<std::string, lib::Error> {
          return std::string(callctx::CallOf(c)->config == want ? "same" : "other");
        });
    return r ? *r : "refused: " + r.error().text();
  };
  // Five calls under one generation must cost a single read, which the next line checks.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(call(gate_one, one.config.load()), "same");
  EXPECT_EQ(one.reads.load(), 1);
  // Another gate on the same thread reads its own snapshot, and keeps it in turn.
  EXPECT_EQ(call(gate_two, two.config.load()), "same");
  EXPECT_EQ(call(gate_two, two.config.load()), "same");
  EXPECT_EQ(two.reads.load(), 1);
  // A reload: the next call reads the new snapshot, which has no application.
  one.Set(false);
  EXPECT_EQ(call(gate_one, one.config.load()), "refused: 该应用尚未配置授权，禁止调用接口");
  EXPECT_EQ(one.reads.load(), 2);
  one.Set(true);
  EXPECT_EQ(call(gate_one, one.config.load()), "same");
  EXPECT_EQ(call(gate_one, one.config.load()), "same");
  EXPECT_EQ(one.reads.load(), 3);
  // Another thread reads its own.
  std::thread([&] { EXPECT_EQ(call(gate_one, one.config.load()), "same"); }).join();
  EXPECT_EQ(one.reads.load(), 4);
}

TEST_F(CallGateTest, CountsAddUpAcrossThreads) {
  const std::string request = "demo|1|" + Sign("demo&1&k") + std::string(1, '\0') + "Cs4\"Test\"z";
  constexpr int kThreads = 8;
  constexpr int kCalls = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The threads share the gate and this function's locals by reference and are joined before
    // those go away. Each call has its own Context, because the record is reached through it.
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        Context ctx("10.0.0.1:1");
        auto next = [&](std::string_view,
                        Context& inner) -> std::expected<std::string, lib::Error> {
          Args args{Any(Value::Int(1))};
          auto r = gate_.AuthInvokeHandler(
              "Test", args, inner,
              [](std::string_view, Args&, Context&) -> lib::hprose::CallResult {
                return lib::hprose::Results{};
              });
          return r ? std::expected<std::string, lib::Error>("Rnz") : std::unexpected(r.error());
        };
        EXPECT_TRUE(gate_.APITimeStat(request, ctx, next));
      }
    });
  }
  for (auto& t : threads) t.join();
  // Checked after the joins, when no thread adds any more: 8 threads with 500 calls each must give
  // exactly 4000.
  EXPECT_EQ(Calls("Test"), kThreads * kCalls);
  EXPECT_EQ(gate_.InProgress(), 0);
}

TEST(MaskedRequest, HidesSecretsAndKeepsTheRest) {
  struct Case {
    const char* rule;
    std::string request;
    std::string want;
  };
  // A masked text is written as s6"******" whatever its length was, so "pw" does not show that it
  // had two characters. Positions count from the first real argument: with a leading signed map
  // the password moves from the second place to the third. When a request cannot be read to its
  // end its secrets cannot be located, so everything after the name is replaced.
  const Case cases[] = {
      {"no secret: unchanged", "Cs4\"Test\"a1{s3\"abc\"}z", "Cs4\"Test\"a1{s3\"abc\"}z"},
      {"Password", "Cs8\"Password\"a2{1s6\"secret\"}z", "Cs8\"Password\"a2{1s6\"******\"}z"},
      {"PasswordByOld", "Cs13\"PasswordByOld\"a3{1s3\"old\"s3\"new\"}z",
       "Cs13\"PasswordByOld\"a3{1s6\"******\"s6\"******\"}z"},
      {"another case is masked too", "Cs8\"password\"a2{1s6\"secret\"}z",
       "Cs8\"password\"a2{1s6\"******\"}z"},
      {"argument map shifts the positions",
       "Cs8\"Password\"a3{m3{s3\"app\"s1\"a\"s2\"ts\"s1\"1\"s4\"sign\"s1\"x\"}1s6\"secret\"}z",
       // Re-encoded as the server writes values: one-character texts as u.
       "Cs8\"Password\"a3{m3{s3\"app\"uas2\"ts\"u1s4\"sign\"ux}1s6\"******\"}z"},
      {"Register map key", "Cs8\"Register\"a1{m2{s8\"username\"s1\"u\"s8\"password\"s2\"pw\"}}z",
       "Cs8\"Register\"a1{m2{s8\"username\"uus8\"password\"s6\"******\"}}z"},
      {"RegisterGuest takes every key, the password too",
       "Cs13\"RegisterGuest\"a1{m2{s8\"nickname\"ugs8\"password\"s2\"pw\"}}z",
       "Cs13\"RegisterGuest\"a1{m2{s8\"nickname\"ugs8\"password\"s6\"******\"}}z"},
      {"AES key", "Cs13\"AesEncryptStr\"a2{s3\"abc\"s3\"key\"}z",
       "Cs13\"AesEncryptStr\"a2{s3\"abc\"s6\"******\"}z"},
      {"SMS code", "Cs10\"SmsCaptcha\"a2{s11\"13800000000\"s4\"1234\"}z",
       "Cs10\"SmsCaptcha\"a2{s11\"13800000000\"s6\"******\"}z"},
      // Requests that do not read to their end keep the call tag and the name only.
      {"no closing tag", "Cs13\"AesEncryptStr\"a2{s3\"abc\"s3\"key\"}",
       "Cs13\"AesEncryptStr\"******"},
      {"stray tag after the arguments", "Cs13\"AesEncryptStr\"a2{s3\"abc\"s3\"key\"}Xz",
       "Cs13\"AesEncryptStr\"******"},
      {"unfinished reference", "Cs13\"AesEncryptStr\"a2{s3\"key\"r9;}z",
       "Cs13\"AesEncryptStr\"******"},
      {"bytes after the end", "Cs4\"Test\"a1{s3\"key\"}zs3\"key\"", "Cs4\"Test\"******"},
      {"cut inside a text", "Cs8\"Password\"a2{1s6\"sec", "Cs8\"Password\"******"},
      {"no name", "Cs8\"Pass", "******"},
      {"not a call", "Xs3\"key\"z", "******"},
      {"empty", "", ""},
      {"function list", "z", "z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    EXPECT_EQ(MaskedRequest(c.request), c.want);
  }
}

// Masking copies requests in the writer's form and decodes the others: both ways give the same
// text for every request, whole, cut anywhere, with a byte changed, or spelled another way.
TEST(MaskedRequest, CopyingGivesTheDecodedText) {
  // Besides plain requests the seeds hold spellings that a writer would not choose, such as a02 or
  // i0012, and counts far beyond the data. One literal is split after \xa9 because a hex escape
  // takes in every hex digit that follows, and the text goes on with "cdef".
  const std::string seeds[] = {
      "Cs4\"Test\"a1{s3\"abc\"}z",
      "Cs8\"Password\"a2{1s6\"secret\"}z",
      "Cs13\"PasswordByOld\"a3{i12;s3\"old\"s3\"new\"}z",
      "Cs8\"password\"a2{1n}z",
      "Cs8\"Password\"a3{m3{s3\"app\"uas2\"ts\"u1s4\"sign\"ux}1s6\"secret\"}z",
      "Cs8\"Password\"a3{m3{s3\"app\"s1\"a\"s2\"ts\"s1\"1\"s4\"sign\"s1\"x\"}1s6\"secret\"}z",
      "Cs8\"Register\"a1{m2{s8\"username\"uus8\"password\"s2\"pw\"}}z",
      "Cs8\"Activate\"a2{i-7;m3{s8\"password\"a2{12}s8\"password\"ts1\"x\"e}}z",
      "Cs13\"AesEncryptStr\"a2{s3\"abc\"s3\"key\"}z",
      "Cs13\"AesEncryptStr\"a2{s6\"\xe4\xbd\xa0\xe5\xa5\xbd\"s3\"key\"}Tz",
      "Cs13\"AesEncryptStr\"a2{s2\"\xf0\x9f\x98\x80\"u\xe4\xbd\xa0}z",
      "Cs10\"SmsCaptcha\"a2{s11\"13800000000\"s4\"1234\"}Cs4\"Test\"a{}Cs8\"Password\"a2{1a{}}z",
      "Cs13\"AesDecryptStr\"a2{s3\"abc\"l123;}z",
      "Cs13\"AesDecryptStr\"a2{d1.5;s3\"key\"}z",
      "Cs13\"AesDecryptStr\"a2{s3\"key\"r0;}z",
      "Cs13\"AesDecryptStr\"a2{b3\"key\"g{00000000-0000-0000-0000-000000000000}}z",
      "Cs13\"AesEncryptStr\"a02{s03\"abc\"s3\"key\"}z",
      "Cs13\"AesEncryptStr\"a2{i5;i0012;}z",
      "Cs13\"AesEncryptStr\"a2{s0\"\"s1\"k\"}z",
      "Cs13\"AesEncryptStr\"a2{a0{}m0{}}z",
      "Cs13\"AesEncryptStr\"a2{i2147483648;s3\"\xff\xfe\xfd\"}z",
      "Cs13\"AesEncryptStr\"z",
      "Cu1a1{1}z",
      "Cs13\"AesEncryptStr\"a2{s18\"abcdefghijklmnopq\xe4\xbd\xa0\"s20\"0123456789abcdefghij\"}z",
      "Cs13\"AesEncryptStr\"a2{s10\"ab\xc3\xa9"
      "cdefghi\"s1234567890\"k\"}z",
      "Cs13\"AesEncryptStr\"a2{i-2147483648;i123456789012;}z",
      "Cs8\"Password\"a12345678901{1s6\"secret\"}z",
  };
  std::vector<std::string> requests;
  // A seed of n bytes gives 15n + 2 requests: n + 1 cuts, the empty and the whole text among them,
  // 13 replacements and one deletion for each byte, and one with an extra "z". The 9-byte seed
  // Cu1a1{1}z gives 137.
  for (const std::string& seed : seeds) {
    for (size_t cut = 0; cut <= seed.size(); ++cut) requests.push_back(seed.substr(0, cut));
    for (size_t at = 0; at < seed.size(); ++at) {
      for (char c : {'z', '}', '{', '"', '0', '2', 'a', 'm', 's', 'n', 'T', 'C', '\x80'}) {
        std::string changed = seed;
        changed[at] = c;
        requests.push_back(changed);
      }
      std::string dropped = seed;
      dropped.erase(at, 1);
      requests.push_back(dropped);
    }
    requests.push_back(seed + "z");
  }
  for (const std::string& request : requests) {
    // Stops at the first difference and prints the request. No expected text is needed, since the
    // slower decoding way serves as the reference.
    ASSERT_EQ(MaskedRequest(request), MaskedRequestDecoded(request)) << request;
  }
}

TEST_F(CallGateTest, CountsConnectionsPerAddress) {
  // Connections are counted by address with the port cut off, so ports 5000 and 5001 share one
  // entry, which goes from 1 to 2 and back to 1.
  gate_.OnAccept("10.1.1.1:5000");
  gate_.OnAccept("10.1.1.1:5001");
  gate_.OnClose("10.1.1.1:5000");
  EXPECT_EQ(state_.ClientConnCounter.Find("10.1.1.1")->Get(), 1);
  gate_.OnClose("10.1.1.1:5001");
  EXPECT_EQ(state_.ClientConnCounter.Find("10.1.1.1")->Get(), 0);  // the entry stays at 0
}

}  // namespace
}  // namespace kovo::funcs
