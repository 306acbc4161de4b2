#include "internal/pkg/funcs/auth.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/pkg/cfg/cfg.h"
#include "internal/pkg/env/env.h"
#include "lib/hprose/writer.h"
#include "shared/utils/utils.h"
#include "shared/xlog/xlog.h"

namespace kovo::funcs {
namespace {

using lib::hprose::Arg;
using lib::hprose::Args;
using lib::hprose::Context;
using lib::hprose::Value;

Value Text(std::string s) { return Value::String(std::move(s)); }
Value Map(std::vector<std::pair<std::string, Value>> entries) {
  std::vector<std::pair<Value, Value>> m;
  for (auto& [k, v] : entries) m.emplace_back(Text(k), std::move(v));
  return Value::Map(std::move(m));
}
Arg Any(Value v) { return Arg{std::move(v), nullptr, Arg::Slot::kExtra}; }

std::string Sign(const std::string& text) { return shared::utils::Md5Sum(text); }

// Captures what the process logger writes for the length of one test.
class LogCapture {
 public:
  LogCapture() {
    std::snprintf(path_, sizeof path_, "/tmp/auth_test_log_XXXXXX");
    fd_ = mkstemp(path_);
    old_ = shared::xlog::SetOutputForTest(fd_);
  }
  ~LogCapture() {
    shared::xlog::SetOutputForTest(old_);
    close(fd_);
    unlink(path_);
  }
  std::string Text() const {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  char path_[64];
  int fd_ = -1;
  int old_ = -1;
};

class CallGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto config = std::make_shared<cfg::Config>();
    app::App demo;
    demo.Name = "Demo";
    demo.Key = "k";
    demo.Actions = {"UserInfo", "Procedure", "Test"};
    demo.AllowProc = {"p_web_ok"};
    config->Apps["demo"] = demo;
    app::App all;
    all.Name = "All";
    all.Key = "k2";
    all.Actions = {"all"};
    config->Apps["every"] = all;
    cfg::Store(config);
    for (const char* name : {"UserInfo", "Register", "Procedure", "Test", "SystemUserCount"}) {
      env::APICounter.Init(name);
    }
  }

  // Runs the invoke handler; answers the refusal text, or "" when the call was admitted.
  std::string Invoke(const std::string& prefixed_app, const std::string& method, Args args,
                     const std::string& remote = "10.0.0.9:4321") {
    Context ctx(remote);
    if (!prefixed_app.empty()) ctx.Set("app", prefixed_app);
    ran_ = false;
    auto next = [this](std::string_view, Args& a, Context&) -> lib::hprose::CallResult {
      ran_ = true;
      passed_ = a.size();
      return lib::hprose::Results{};
    };
    auto r = AuthInvokeHandler(method, args, ctx, next);
    if (r) {
      EXPECT_TRUE(ran_);
      const std::string* callname = ctx.Get<std::string>("callname");
      EXPECT_TRUE(callname && *callname == method);
      return "";
    }
    EXPECT_FALSE(ran_);
    EXPECT_EQ(ctx.Get<std::string>("callname"), nullptr);
    return r.error().text();
  }

  bool ran_ = false;
  size_t passed_ = 0;
};

TEST_F(CallGateTest, InvokeHandlerRefusals) {
  const Value good_map = Map({{"app", Text("demo")},
                              {"ts", Text("1")},
                              {"sign", Text(Sign("demo&UserInfo&1&k"))}});
  struct Case {
    const char* rule;
    std::string prefixed_app;
    std::string method;
    Args args;
    std::string want;
  };
  const Case cases[] = {
      {"listed method passes", "demo", "UserInfo", {Any(Value::Int(1))}, ""},
      {"all admits every bound method", "every", "Register", {Any(Map({}))}, ""},
      {"unlisted method", "demo", "Register", {Any(Map({}))}, "没有权限调用此接口 [Register] (Demo)"},
      {"other case is not bound", "demo", "userinfo", {Any(Value::Int(1))},
       "(demo) 接口不存在 [userinfo]"},
      {"unbound replaces any refusal", "", "nosuch", {Any(Map({{"app", Text("demo")}}))},
       "() 接口不存在 [nosuch]"},
      {"no prefix, no argument", "", "UserInfo", {}, "认证数据为空，禁止调用接口 [UserInfo]"},
      {"no prefix, first argument not a map", "", "UserInfo", {Any(Value::Int(1))},
       "接口未发布或认证数据格式错误 [UserInfo] 10.0.0.9:4321"},
      {"map without sign", "", "UserInfo", {Any(Map({{"app", Text("demo")}, {"ts", Text("1")}}))},
       "接口请求签名数据错误"},
      {"map with an unknown app", "", "UserInfo",
       {Any(Map({{"app", Text("nobody")}, {"ts", Text("1")}, {"sign", Text("x")}}))},
       "该应用尚未配置授权，禁止调用接口"},
      {"map with a wrong sign", "", "UserInfo",
       {Any(Map({{"app", Text("demo")}, {"ts", Text("1")}, {"sign", Text(Sign("demo&1&k"))}}))},
       "接口请求签名错误"},
      {"map whose ts is not a text", "", "UserInfo",
       {Any(Map({{"app", Text("demo")}, {"ts", Value::Int(1)}, {"sign", Text("x")}}))},
       "接口请求签名数据错误"},
      {"signed map passes", "", "UserInfo", {Any(good_map), Any(Value::Int(7))}, ""},
      {"Procedure needs a name", "demo", "Procedure", {}, "必须指定要调用的存储过程 (Demo)"},
      {"Procedure name is text", "demo", "Procedure", {Any(Value::Int(7))},
       "存储过程名称参数类型错误"},
      {"Procedure not allowed", "demo", "Procedure", {Any(Text("p_web_other"))},
       "无权调用此存储过程 [p_web_other] (Demo)"},
      {"Procedure allowed", "demo", "Procedure", {Any(Text("p_web_ok"))}, ""},
      {"application removed by a reload", "gone", "UserInfo", {Any(Value::Int(1))},
       "该应用尚未配置授权，禁止调用接口"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    EXPECT_EQ(Invoke(c.prefixed_app, c.method, c.args), c.want);
  }
}

TEST_F(CallGateTest, SignedMapIsDroppedAndCounted) {
  const Value map = Map({{"app", Text("demo")},
                         {"ts", Text("99")},
                         {"sign", Text(Sign("demo&Test&99&k"))}});
  const int64_t before = env::APICounter.Find("Test")->Get();
  EXPECT_EQ(Invoke("", "Test", {Any(map), Any(Text("abc"))}), "");
  EXPECT_EQ(passed_, 1u);  // the map is gone, the real argument stays
  EXPECT_EQ(env::APICounter.Find("Test")->Get(), before + 1);
  // A refused call is not counted.
  EXPECT_NE(Invoke("demo", "Register", {}), "");
  EXPECT_EQ(env::APICounter.Find("Test")->Get(), before + 1);
}

TEST_F(CallGateTest, RefusalsAreLoggedAtWarn) {
  LogCapture log;
  EXPECT_EQ(Invoke("demo", "Register", {Any(Map({}))}), "没有权限调用此接口 [Register] (Demo)");
  const std::string text = log.Text();
  // The rights line and the refusal itself.
  EXPECT_NE(text.find("无权调用接口: Register, 该应用当前的权限配置为: UserInfo,Procedure,Test"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"msg\":\"没有权限调用此接口 [Register] (Demo)\""), std::string::npos)
      << text;
  EXPECT_NE(text.find("\"level\":\"warn\""), std::string::npos);
}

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
  const Case cases[] = {
      {"no zero byte: unchanged, nothing set", body, "", ""},
      {"three fields", "demo|123|" + good + std::string(1, '\0') + body, "", "demo"},
      {"six fields", "demo|123|" + good + "|-1|22|x" + std::string(1, '\0') + body, "", "demo",
       true},
      {"two fields", "demo|123" + std::string(1, '\0') + body, "认证数据错误，禁止调用接口", ""},
      {"four fields", "demo|123|" + good + "|1" + std::string(1, '\0') + body,
       "认证数据错误，禁止调用接口", ""},
      {"unknown application", "nobody|123|" + good + std::string(1, '\0') + body,
       "该应用尚未配置授权，禁止调用接口", ""},
      {"wrong sign", "demo|124|" + good + std::string(1, '\0') + body, "接口请求签名错误", ""},
      {"upper-case sign", "demo|123|" + shared::utils::Md5Sum("x").substr(0, 0) +
                              std::string(good.size(), 'A') + std::string(1, '\0') + body,
       "接口请求签名错误", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    Context ctx;
    auto rest = VerifyAuthData(c.request, ctx);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(rest);
      EXPECT_EQ(rest.error().text(), c.want_error);
      EXPECT_EQ(ctx.Get<std::string>("app"), nullptr);
      continue;
    }
    ASSERT_TRUE(rest);
    EXPECT_EQ(*rest, body);
    const std::string* app = ctx.Get<std::string>("app");
    EXPECT_EQ(app ? *app : "", c.want_app);
    if (c.six) {
      // appid wraps around as unsigned; region that is not a number reads 0.
      ASSERT_NE(ctx.Get<uint64_t>("appid"), nullptr);
      EXPECT_EQ(*ctx.Get<uint64_t>("appid"), UINT64_MAX);
      EXPECT_EQ(*ctx.Get<uint64_t>("channelid"), 22u);
      EXPECT_EQ(*ctx.Get<int64_t>("region"), 0);
    } else {
      EXPECT_EQ(ctx.Get<uint64_t>("appid"), nullptr);
    }
  }
}

TEST_F(CallGateTest, BeforeFilterTimesCallsUnderTheNameAsWritten) {
  auto config = std::make_shared<cfg::Config>(*cfg::Data());
  config->Server.SlowAPILimit = 0;
  config->Server.DisplaySlowLog = true;
  cfg::Store(config);
  LogCapture log;
  const std::string request = "Cs8\"password\"a2{1s6\"secret\"}z";
  int64_t in_progress = -1;
  auto next = [&](std::string_view req, Context&) -> std::expected<std::string, lib::Error> {
    EXPECT_EQ(req, request);
    in_progress = env::CurrentRequest.Get();
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    return std::string("Rs2\"ok\"z");
  };
  Context ctx("10.0.0.9:1");
  auto reply = APITimeStat(request, ctx, next);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, "Rs2\"ok\"z");
  EXPECT_EQ(in_progress, 1);
  EXPECT_EQ(env::CurrentRequest.Get(), 0);
  ASSERT_NE(env::APITimeCounter.Find("password"), nullptr);
  EXPECT_GE(env::APITimeCounter.Find("password")->Get(), 3);
  const std::string text = log.Text();
  EXPECT_NE(text.find("接口 password 超过 "), std::string::npos) << text;
  EXPECT_NE(text.find("(>0ms) []10.0.0.9:1 : Cs8\\\"password\\\"a2{1s6\\\"******\\\"}z"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
}

TEST_F(CallGateTest, UnboundNamesAreTimedOnlyUpToACap) {
  auto next = [](std::string_view, Context&) -> std::expected<std::string, lib::Error> {
    return std::string("Rnz");
  };
  for (int i = 0; i < 1100; ++i) {
    const std::string name = "nosuch" + std::to_string(i);
    const std::string request = "Cs" + std::to_string(name.size()) + "\"" + name + "\"z";
    Context ctx;
    ASSERT_TRUE(APITimeStat(request, ctx, next));
  }
  // Other tests of this process may have timed an unbound name or two before.
  size_t timed = 0;
  for (const auto& [name, total] : env::APITimeCounter.Items()) {
    timed += name.starts_with("nosuch");
  }
  EXPECT_LE(timed, 1000u);
  EXPECT_GE(timed, 990u);
  EXPECT_NE(env::APITimeCounter.Find("nosuch0"), nullptr);
  EXPECT_EQ(env::APITimeCounter.Find("nosuch1099"), nullptr);
  // Bound names are still timed once the cap is reached.
  Context ctx;
  ASSERT_TRUE(APITimeStat("Cs4\"Test\"z", ctx, next));
  EXPECT_NE(env::APITimeCounter.Find("Test"), nullptr);
}

TEST_F(CallGateTest, BeforeFilterRefusesOnceStopped) {
  bool ran = false;
  auto next = [&](std::string_view, Context&) -> std::expected<std::string, lib::Error> {
    ran = true;
    return std::string("Rnz");
  };
  Context ctx;
  env::IsStopped.store(true);
  auto reply = APITimeStat("Cs4\"Test\"z", ctx, next);
  env::IsStopped.store(false);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text(), "service stopped");
  EXPECT_FALSE(ran);
  // A request the gate cannot read a name from (the function list) still gets its reply.
  LogCapture log;
  auto list = APITimeStat("z", ctx, next);
  ASSERT_TRUE(list);
  EXPECT_TRUE(ran);
}

TEST(MaskedRequest, HidesSecretsAndKeepsTheRest) {
  struct Case {
    const char* rule;
    std::string request;
    std::string want;
  };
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
      {"AES key", "Cs13\"AesEncryptStr\"a2{s3\"abc\"s3\"key\"}z",
       "Cs13\"AesEncryptStr\"a2{s3\"abc\"s6\"******\"}z"},
      {"SMS code", "Cs10\"SmsCaptcha\"a2{s11\"13800000000\"s4\"1234\"}z",
       "Cs10\"SmsCaptcha\"a2{s11\"13800000000\"s6\"******\"}z"},
      {"unreadable request: unchanged", "Cs8\"Password\"a2{1s6\"sec", "Cs8\"Password\"a2{1s6\"sec"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    EXPECT_EQ(MaskedRequest(c.request), c.want);
  }
}

TEST(ServerEvent, CountsConnectionsPerAddress) {
  ServerEvent::OnAccept("10.1.1.1:5000");
  ServerEvent::OnAccept("10.1.1.1:5001");
  ServerEvent::OnClose("10.1.1.1:5000");
  EXPECT_EQ(env::ClientConnCounter.Find("10.1.1.1")->Get(), 1);
  ServerEvent::OnClose("10.1.1.1:5001");
  EXPECT_EQ(env::ClientConnCounter.Find("10.1.1.1")->Get(), 0);  // the entry stays at 0
}

}  // namespace
}  // namespace kovo::funcs
