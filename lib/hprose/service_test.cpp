/*
 * Sends literal request bodies through a Service and compares the replies, mostly byte for byte.
 * BindFixture supplies a shared set of methods and Call runs one request in a new Context, while
 * tests that need a remote address or deferred work build their own Context. The tables pair a
 * request with its expected reply, and lambdas added as filters, handlers or methods record what
 * they saw in local variables that are checked after the call. The last tests use Context and its
 * after-reply work, where the order of events is what matters.
 */
#include "lib/hprose/service.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>

#include "lib/hprose/reader.h"

namespace lib::hprose {
namespace {

struct DataValue {
  int64_t before = 0;
  int64_t value = 0;
  int64_t after = 0;
};
// The pointer is unnamed and never read; it just ties this description to DataValue. Names and
// order here appear on the wire as `c9"DataValue"3{s6"before"s5"value"s5"after"}`.
constexpr auto HproseRecord(const DataValue*) {
  return Record("DataValue", Field("before", &DataValue::before), Field("value", &DataValue::value),
                Field("after", &DataValue::after));
}

// The fixture methods of the conformance table.
void BindFixture(Service& s) {
  // With a zero delay Call reports every reply as not delayed, so a test that expects a hold must
  // set a longer delay after calling this.
  s.SetErrorDelay(std::chrono::milliseconds(0));
  s.Bind("Test", [](const std::string& str) { return "ok - " + str; });
  s.Bind("UserToken",
         [](uint64_t id) { return std::make_tuple(std::to_string(id), std::string("tok")); });
  s.Bind("ErrRes", []() -> std::expected<std::string, lib::Error> {
    return std::unexpected(lib::Error("bad thing"));
  });
  s.Bind("OnlyErr", []() -> std::expected<void, lib::Error> { return {}; });
  s.Bind("Nothing", [] {});
  s.Bind("Panic", []() -> std::string { throw std::runtime_error("kaboom"); });
  s.Bind("Bytes", [](const Bytes& a, const Bytes& b) { return Bytes{a.data + b.data}; });
  s.Bind("IntMap", [](const std::map<int64_t, int64_t>& m) { return m; });
  s.Bind("Map", [](const std::map<std::string, std::string>& m) { return m; });
  s.Bind("OpDataX", [] {
    std::map<int64_t, DataValue> m{{1001, DataValue{100, 5, 105}}};
    return std::make_tuple(std::string("ok"), m);
  });
  s.Bind("TwoNil", [] {
    return std::make_tuple(std::string("failed"), std::optional<std::map<int64_t, int64_t>>());
  });
}

// The reply body; `*delayed` (when given) tells whether the error delay holds it back.
std::string Call(const Service& s, std::string_view request, bool* delayed = nullptr) {
  // A new Context for each request, so neither keyed values nor the delay mark carry over from an
  // earlier one.
  Context ctx;
  Service::Reply reply = s.Answer(request, ctx);
  if (delayed) *delayed = reply.hold.count() > 0;
  return reply.body;
}

TEST(ServiceConformance, RequestAndReplyBytes) {
  Service s;
  BindFixture(s);
  struct Case {
    const char* shows;
    std::string request;
    std::string reply;
  };
  // The first case lists every fixture method in binding order, so adding one to BindFixture
  // changes its `a11` count and names. String lengths count UTF-16 units: `ok - ` is 5 and the
  // emoji 2, hence `s7`, though the text takes 9 bytes. `d2147483648;` is one past the largest
  // 32-bit signed integer and arrives as a double, yet still converts to uint64.
  const Case cases[] = {
      {"function list: bound names in binding order", "z",
       "Fa11{s4\"Test\"s9\"UserToken\"s6\"ErrRes\"s7\"OnlyErr\"s7\"Nothing\"s5\"Panic\"s5\"Bytes\""
       "s6\"IntMap\"s3\"Map\"s7\"OpDataX\"s6\"TwoNil\"}z"},
      {"plain call", "Cs4\"Test\"a1{s3\"abc\"}z", "Rs8\"ok - abc\"z"},
      {"case-insensitive lookup, missing argument is zero", "Cs4\"TEST\"z", "Rs5\"ok - \"z"},
      {"UTF-16 length and a 4-byte u", "Cs4\"Test\"a1{u😀}z", "Rs7\"ok - 😀\"z"},
      {"d into uint64, two results as a list", "Cs9\"UserToken\"a1{d2147483648;}z",
       "Ra2{s10\"2147483648\"s3\"tok\"}z"},
      {"text into uint64", "Cs9\"UserToken\"a1{s3\"123\"}z", "Ra2{s3\"123\"s3\"tok\"}z"},
      {"final error result", "Cs6\"ErrRes\"z", "Es9\"bad thing\"z"},
      {"error-only result that is empty", "Cs7\"OnlyErr\"z", "Rnz"},
      {"no results", "Cs7\"Nothing\"z", "Rnz"},
      {"caught fatal error", "Cs5\"Panic\"z", "Es6\"kaboom\"z"},
      {"bytes parameter refuses a text", "Cs5\"Bytes\"a2{s3\"abc\"b2\"de\"}z",
       "Es31\"can't convert string to []uint8\"z"},
      {"text keys into integer keys", "Cs6\"IntMap\"a1{m2{s4\"1001\"5i1002;i-3;}}z",
       "Rm2{i1001;5i1002;i-3;}z"},
      {"the argument list is reference index 0",
       "Cs3\"Map\"a1{m2{s3\"app\"s4\"demo\"s3\"sig\"r3;}}z",
       "Rm2{s3\"app\"s4\"demo\"s3\"sig\"s4\"demo\"}z"},
      {"record written as an object", "Cs7\"OpDataX\"z",
       "Ra2{s2\"ok\"m1{i1001;c9\"DataValue\"3{s6\"before\"s5\"value\"s5\"after\"}o0{i100;5i105;}}}"
       "z"},
      {"missing map answered as null", "Cs6\"TwoNil\"z", "Ra2{s6\"failed\"n}z"},
      {"batch: one error does not stop it",
       "Cs4\"Test\"a1{s1\"a\"}Cs6\"ErrRes\"Cs4\"Test\"a1{s1\"b\"}z",
       "Rs6\"ok - a\"Es9\"bad thing\"Rs6\"ok - b\"z"},
      {"by-ref", "Cs4\"Test\"a1{s3\"abc\"}tz", "Rs8\"ok - abc\"Aa1{s3\"abc\"}z"},
      {"bad request tag", "X", "Es18\"Wrong Request: \r\nX\"z"},
      {"empty body", "", "Es3\"EOF\"z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    EXPECT_EQ(Call(s, c.request), c.reply);
  }
}

TEST(ServiceFilters, BeforeFilterSeesRawBytesAndItsErrorBecomesAnImmediateErrorReply) {
  Service s;
  BindFixture(s);
  std::string seen_request;
  // Strips a "name\0" prefix into the context and decorates the reply.
  s.AddBeforeFilter([&](std::string_view req, Context& ctx,
                        const FilterNext& next) -> std::expected<std::string, lib::Error> {
    // Copied before remove_prefix moves the view on, so the check below sees the prefix and its
    // zero byte too.
    seen_request = std::string(req);
    size_t zero = req.find('\0');
    if (zero != std::string_view::npos) {
      // Returning without `next` skips Process, and the `!` below is not added either, so the
      // reply is exactly `Es7"refused"z`.
      if (req.substr(0, zero) == "bad") return std::unexpected(lib::Error("refused"));
      ctx.Set("app", std::string(req.substr(0, zero)));
      req.remove_prefix(zero + 1);
    }
    auto reply = next(req, ctx);
    // The mark lands after the closing `z`. A method's own error is part of a normal reply body
    // here and would be marked too; only an error returned by the chain passes bare.
    if (reply) *reply += "!";
    return reply;
  });
  s.AddInvokeHandler([](std::string_view name, Args& args, Context& ctx, const InvokeNext& next) {
    // The filter stored this value in the same Context. args[0] exists for Test even when the
    // caller sends nothing, because a missing parameter is filled with its zero value first.
    const std::string* app = ctx.Get<std::string>("app");
    if (app && *app == "demo" && name == "Test") args[0].value = Value::String("from demo");
    return next(name, args, ctx);
  });
  // Starts as true so that the false expected below has to come from Call.
  bool delayed = true;
  // The length is given because a plain literal would end at the zero byte: 5 bytes of prefix and
  // 16 of request make 21. The handler swaps in `from demo`, so the reply text has 5 + 9 = 14
  // units.
  EXPECT_EQ(Call(s, std::string("demo\0Cs4\"Test\"a1{ux}z", 21), &delayed),
            "Rs14\"ok - from demo\"z!");
  EXPECT_EQ(seen_request, std::string("demo\0Cs4\"Test\"a1{ux}z", 21));
  EXPECT_FALSE(delayed);
  EXPECT_EQ(Call(s, std::string("bad\0Cs4\"Test\"z", 14), &delayed), "Es7\"refused\"z");
  EXPECT_FALSE(delayed);
}

TEST(ServiceInvoke, HandlerSeesNameAsWrittenTypedArgumentsAndUnknownNames) {
  Service s;
  BindFixture(s);
  s.Bind("UserInfo", [](const Value& who, Context&) { return who.DebugString(); });
  struct Seen {
    std::string name;
    std::vector<Arg> args;
  } seen;
  s.AddInvokeHandler([&](std::string_view name, Args& args, Context& ctx, const InvokeNext& next) {
    // Both are copied, since `name` and `args` belong to the call being processed and are gone
    // when the checks run.
    seen = {std::string(name), args};
    if (name == "refuse")
      return CallResult(std::unexpected(lib::Error("(demo) 接口不存在 [refuse]")));
    return next(name, args, ctx);
  });

  EXPECT_EQ(Call(s, "Cs8\"userinfo\"a1{i7;}z"), "Ru7z");
  EXPECT_EQ(seen.name, "userinfo");
  // The caller sent one value; the second entry is the context slot that DecodeArgs filled in.
  ASSERT_EQ(seen.args.size(), 2u);
  EXPECT_TRUE(seen.args[0].value.IsInteger());
  EXPECT_EQ(seen.args[0].type->kind, TypeDesc::Kind::kAny);
  EXPECT_EQ(seen.args[1].slot, Arg::Slot::kContext);

  // Declared types are applied before the handler runs: "123" arrives as an unsigned integer.
  Call(s, "Cs9\"UserToken\"a2{s3\"123\"s5\"extra\"}z");
  // UserToken declares one parameter, so the second value is kept as an extra, unconverted, and
  // handlers can still see it.
  ASSERT_EQ(seen.args.size(), 2u);
  EXPECT_EQ(seen.args[0].value.uint_value(), 123u);
  EXPECT_EQ(seen.args[1].slot, Arg::Slot::kExtra);
  EXPECT_EQ(seen.args[1].value.text(), "extra");

  // A name nobody bound still reaches the handler, with the values as received.
  EXPECT_EQ(Call(s, "Cs6\"refuse\"a1{m1{s3\"app\"s4\"demo\"}}z"),
            "Es" + std::to_string(Utf16Length("(demo) 接口不存在 [refuse]")) +
                "\"(demo) 接口不存在 [refuse]\"z");
  ASSERT_EQ(seen.args.size(), 1u);
  EXPECT_TRUE(seen.args[0].IsAnyMap());
  // The handler passes this name on, so the end of the chain produces the error, with the name as
  // the caller wrote it.
  EXPECT_EQ(Call(s, "Cs6\"NoSuch\"z"), "Es29\"Can't find this method NoSuch\"z");

  // The function list does not pass the invoke handler.
  seen.name.clear();
  ASSERT_EQ(Call(s, "z")[0], 'F');
  EXPECT_EQ(seen.name, "");
}

TEST(ServiceInvoke, ShorteningTheArgumentsAndTheContextParameter) {
  Service s;
  s.SetErrorDelay(std::chrono::milliseconds(0));
  s.Bind("SystemUserCount", [] { return std::make_tuple(int64_t{3}, std::string("ok")); });
  s.Bind("UserInfo", [](const Value& who, Context& ctx) {
    return who.DebugString() + "@" + ctx.remote_address();
  });
  s.Bind("Register", [](const std::map<std::string, Value>& params) {
    return static_cast<int64_t>(params.size());
  });
  // Drops a leading map of any values, as an authenticating gate does.
  s.AddInvokeHandler([](std::string_view name, Args& args, Context& ctx, const InvokeNext& next) {
    // For UserInfo the list is the map and the context; erasing the map leaves one entry for two
    // parameters, hence the error about too few arguments. Register declares its map with text
    // keys, so IsAnyMap is false, the map stays and its 3 entries are counted.
    if (!args.empty() && args[0].IsAnyMap()) args.erase(args.begin());
    return next(name, args, ctx);
  });
  const std::string auth = "m3{s3\"app\"s4\"demo\"s2\"ts\"u1s4\"sign\"s1\"x\"}";
  struct Case {
    const char* rule;
    std::string request;
    std::string reply;
  };
  const Case cases[] = {
      {"no parameters: the map goes, the call runs", "Cs15\"SystemUserCount\"a1{" + auth + "}z",
       "Ra2{3s2\"ok\"}z"},
      {"any-typed first parameter: too few left for the function",
       "Cs8\"UserInfo\"a1{" + auth + "}z", "Es42\"reflect: Call with too few input arguments\"z"},
      {"typed map is not a map of any values: kept", "Cs8\"Register\"a1{" + auth + "}z", "R3z"},
      {"context filled when fewer arguments came", "Cs8\"UserInfo\"a1{i42;}z",
       "Rs13\"42@10.0.0.1:5\"z"},
      {"an argument sent into the context is refused", "Cs8\"UserInfo\"a2{i42;s1\"c\"}z",
       "Es35\"can't convert string to rpc.Context\"z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    Context ctx("10.0.0.1:5");
    EXPECT_EQ(s.Handle(c.request, ctx), c.reply);
  }
}

TEST(ServiceInvoke, TrailingRepeatedParameter) {
  Service s;
  s.SetErrorDelay(std::chrono::milliseconds(0));
  s.Bind("Kick", [](uint64_t id, Rest<bool> closure) {
    std::string out = std::to_string(id) + ":";
    // For `a4{5t0s4"true"}` the id is 5 and the rest converts one by one: `t` is true, `0` false
    // and the text `true` true, which gives `5:tft`.
    for (bool b : closure.values) out += b ? "t" : "f";
    return out;
  });
  // Single digits are whole integers on the wire, so `a3{123}` holds 1, 2 and 3, and the sum is 1
  // + 2 = 3. With `a1{4}` the second parameter is zero.
  s.Bind("Two", [](int64_t a, int64_t b) { return a + b; });
  EXPECT_EQ(Call(s, "Cs4\"Kick\"a1{5}z"), "Rs2\"5:\"z");
  EXPECT_EQ(Call(s, "Cs4\"Kick\"a4{5t0s4\"true\"}z"), "Rs5\"5:tft\"z");
  EXPECT_EQ(Call(s, "Cs4\"Kick\"a2{5m{}}z"),
            "Es51\"can't convert map[interface {}]interface {} to bool\"z");
  // Extra arguments of a function without a repeated parameter are dropped at the call.
  EXPECT_EQ(Call(s, "Cs3\"Two\"a3{123}z"), "R3z");
  EXPECT_EQ(Call(s, "Cs3\"Two\"a1{4}z"), "R4z");
}

// A function may take the context first: callers never send it, so a trailing repeated parameter
// still takes every value the caller sent, and the declared parameters are those after it.
TEST(ServiceInvoke, ContextFirstBeforeARepeatedParameter) {
  Service s;
  s.SetErrorDelay(std::chrono::milliseconds(0));
  s.Bind("Write", [](Context& ctx, const std::string& topic, Rest<int64_t> ts) {
    std::string out = topic + "@" + ctx.remote_address() + ":";
    for (int64_t t : ts.values) out += std::to_string(t) + ",";
    return out;
  });
  s.Bind("Addr", [](Context* ctx, int64_t a) { return ctx->remote_address() + std::to_string(a); });
  struct Case {
    const char* rule;
    std::string request;
    std::string reply;
  };
  const Case cases[] = {
      {"no repeated values", "Cs5\"Write\"a1{s1\"t\"}z", "Rs13\"t@10.0.0.1:5:\"z"},
      {"every value after the declared ones is repeated", "Cs5\"Write\"a3{s1\"t\"12}z",
       "Rs17\"t@10.0.0.1:5:1,2,\"z"},
      {"a repeated value of the wrong type", "Cs5\"Write\"a2{s1\"t\"s1\"x\"}z",
       "Es33\"can't convert string \"x\" to int64\"z"},
      {"a declared parameter left out is zero", "Cs5\"Write\"z", "Rs12\"@10.0.0.1:5:\"z"},
      {"a pointer to the context; extra arguments dropped", "Cs4\"Addr\"a2{78}z",
       "Rs11\"10.0.0.1:57\"z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    Context ctx("10.0.0.1:5");
    EXPECT_EQ(s.Handle(c.request, ctx), c.reply);
  }
}

TEST(ServiceErrors, DecodingFailureReplacesTheWholeBatchAndIsDelayed) {
  Service s;
  BindFixture(s);
  s.SetErrorDelay(std::chrono::milliseconds(10));  // only request-level failures are held back
  int runs = 0;
  s.Bind("Count", [&] { return ++runs; });
  bool delayed = false;
  // The first Count runs, then the text sent to Bytes fails to convert and ends the request before
  // the second Count is decoded. The reply holds that one error and nothing of the first result.
  EXPECT_EQ(Call(s, "Cs5\"Count\"Cs5\"Bytes\"a2{s1\"a\"n}Cs5\"Count\"z", &delayed),
            "Es31\"can't convert string to []uint8\"z");
  EXPECT_TRUE(delayed);
  EXPECT_EQ(runs, 1);  // the calls before the failure ran
  struct Case {
    std::string request;
    bool delayed;
  };
  // The first three fail inside a call and are answered at once; the others fail as requests and
  // are held. `f` is neither the next call nor the end, and `r1;` points at index 1 when only the
  // list itself, index 0, has been read.
  const Case cases[] = {
      {"Cs6\"ErrRes\"z", false},
      {"Cs5\"Panic\"z", false},
      {"Cs6\"NoSuch\"z", false},
      {"", true},
      {"X", true},
      {"Cs4\"Test\"", true},
      {"Cs4\"Test\"a1{s3\"abc\"}fz", true},
      {"Cs4\"Test\"a1{r1;}z", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    std::string reply = Call(s, c.request, &delayed);
    EXPECT_EQ(reply[0], 'E') << reply;
    EXPECT_EQ(delayed, c.delayed);
  }
}

TEST(ServiceErrors, CaughtFatalErrorCarriesAStackOnlyWithDebug) {
  Service s;
  BindFixture(s);
  // An int is not a std::exception, so this goes through the catch-all branch, which has no text
  // of its own to report.
  s.Bind("Odd", []() -> int { throw 42; });
  s.SetDebug(true);
  auto items = Call(s, "Cs5\"Panic\"z");
  Reader r(items);
  ASSERT_EQ(r.Next(), 'E');
  std::string text = r.Read().text();
  EXPECT_TRUE(text.starts_with("kaboom\r\n")) << text;
  // `kaboom` with CR LF is 8 characters, so more than 10 means that stack text follows. The frames
  // differ between builds and are not compared.
  EXPECT_GT(text.size(), 10u);
  s.SetDebug(false);
  EXPECT_EQ(Call(s, "Cs3\"Odd\"z"), "Es17\"unknown exception\"z");
}

TEST(ServiceBinding, RebindingInAnotherCaseReplacesAndKeepsTheFirstSpelling) {
  Service s;
  s.Bind("Test", [] { return 1; });
  s.Bind("Other", [] { return 2; });
  // Differs from the first name in case alone, so it takes over that entry: the list still has two
  // names, and `test` now answers 3.
  s.Bind("TEST", [] { return 3; });
  EXPECT_EQ(s.Names(), (std::vector<std::string>{"Test", "Other"}));
  EXPECT_EQ(Call(s, "Cs4\"test\"z"), "R3z");
}

// Work that notes its tag in `ran` when it runs.
struct NoteWork : AfterReply {
  NoteWork(std::vector<std::string>* ran_in, std::string tag_in)
      : ran(ran_in), tag(std::move(tag_in)) {}
  void Run() noexcept override { ran->push_back(tag); }
  // Not owned. The vector must outlive the work, which may run as late as the end of a Context.
  std::vector<std::string>* ran;
  std::string tag;
};

// One value per key whatever its type: set again with the same type or another, and as a
// std::any, the last one set is the one found.
TEST(ServiceContext, OneValuePerKeyWhateverItsType) {
  Context ctx;
  int n = 1, m = 2;
  // The first key and later keys are stored apart in Context; `p` and `q` cover both places.
  ctx.Set("p", &n);
  ctx.Set("q", std::string("text"));
  ctx.Set("p", &m);
  ASSERT_NE(ctx.Get<int*>("p"), nullptr);
  EXPECT_EQ(*ctx.Get<int*>("p"), &m);
  ctx.Set("p", static_cast<int*>(nullptr));
  // A stored null pointer is still a value: Get answers a pointer to it, and answers null itself
  // for an absent key or another type.
  EXPECT_EQ(*ctx.Get<int*>("p"), nullptr);
  ctx.Set("p", std::string("now a text"));
  EXPECT_EQ(ctx.Get<int*>("p"), nullptr);
  EXPECT_EQ(*ctx.Get<std::string>("p"), "now a text");
  // The std::any is taken as the value itself, not wrapped in another, so Get finds the int64_t
  // inside.
  ctx.Set("q", std::any(int64_t{7}));
  EXPECT_EQ(ctx.Get<std::string>("q"), nullptr);
  EXPECT_EQ(*ctx.Get<int64_t>("q"), 7);
  const std::string kept = "kept";
  ctx.Set("q", kept);  // copied, as a std::string
  EXPECT_EQ(*ctx.Get<std::string>("q"), "kept");
  EXPECT_EQ(ctx.Get<int>("none"), nullptr);
}

TEST(ServiceAfterReply, WorkRunsAtOnceUnlessTheContextsHolderTakesIt) {
  std::vector<std::string> ran;
  Service s;
  s.Bind("Leave", [&](const std::string& tag, Context& ctx) {
    // Without a hold this runs the work on the spot, before `returned` is noted; with one, the
    // note comes first.
    ctx.Defer(std::make_unique<NoteWork>(&ran, tag));
    ran.push_back("returned " + tag);
    return tag;
  });
  {
    Context ctx;
    EXPECT_EQ(s.Handle("Cs5\"Leave\"a1{s3\"now\"}z", ctx), "Rs3\"now\"z");
    EXPECT_EQ(ran, (std::vector<std::string>{"now", "returned now"}));
  }
  ran.clear();
  {
    Context ctx;
    ctx.HoldDeferred();
    // Two calls of one request: both works wait, and run in order.
    EXPECT_EQ(s.Handle("Cs5\"Leave\"a1{s1\"a\"}Cs5\"Leave\"a1{s1\"b\"}z", ctx), "RuaRubz");
    EXPECT_EQ(ran, (std::vector<std::string>{"returned a", "returned b"}));
    // Taking the work moves it out of the Context, and nothing runs until RunAll, which keeps the
    // order of the calls: `a`, then `b`.
    AfterReplyList taken;
    ctx.TakeDeferred(taken);
    EXPECT_FALSE(taken.empty());
    taken.RunAll();
    EXPECT_TRUE(taken.empty());
    EXPECT_EQ(ran, (std::vector<std::string>{"returned a", "returned b", "a", "b"}));
  }
  ran.clear();
  {
    Context ctx;
    ctx.HoldDeferred();
    EXPECT_EQ(s.Handle("Cs5\"Leave\"a1{s4\"left\"}z", ctx), "Rs4\"left\"z");
    // Checked inside the block while `ctx` is alive, so the work is still waiting; the check after
    // the block sees it run.
    EXPECT_EQ(ran, std::vector<std::string>{"returned left"});
  }  // never taken: runs as the context ends
  EXPECT_EQ(ran, (std::vector<std::string>{"returned left", "left"}));
}

}  // namespace
}  // namespace lib::hprose
