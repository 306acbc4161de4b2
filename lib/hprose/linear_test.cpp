// What a request can make the service hold and write stays linear in the request's bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/hprose/client.h"
#include "lib/hprose/reader.h"
#include "lib/hprose/service.h"
#include "lib/hprose/writer.h"

namespace lib::hprose {
namespace {

// A by-reference call of `Test` whose extra arguments are a list of 16 nulls, then `levels`
// lists each of 16 references to the list before it (argument list 0, "x" 1, the nulls 2).
std::string Chain(int levels) {
  std::string args = "s1\"x\"a16{";
  args.append(16, 'n').append("}");
  for (int k = 1; k <= levels; ++k) {
    args += "a16{";
    for (int i = 0; i < 16; ++i) args.append("r").append(std::to_string(k + 1)).append(";");
    args += "}";
  }
  return std::string("Cs4\"Test\"a")
      .append(std::to_string(levels + 2))
      .append("{")
      .append(args)
      .append("}tz");
}

void Bind(Service& s) {
  s.SetErrorDelay(std::chrono::milliseconds(0));
  s.Bind("Test", [](const std::string& str) { return "ok - " + str; });
  s.Bind("Count", [](const Value& v) { return static_cast<int64_t>(v.items().size()); });
  s.Bind("Texts", [](const std::vector<std::string>& v) { return static_cast<int64_t>(v.size()); });
  s.Bind("Any", [](const Value& v) { return v; });
}

TEST(ByReference, ChainsOfReferencesComeBackAsReferences) {
  Service s;
  Bind(s);
  // The reply names each list once and refers to it after; "x" comes back as an uncounted `u`,
  // so the indexes are one less than the request's.
  std::string l0 = "a16{" + std::string(16, 'n') + "}";
  std::string l1 = "a16{", l2 = "a16{";
  for (int i = 0; i < 16; ++i) {
    l1 += "r1;";
    l2 += "r2;";
  }
  Context first;
  EXPECT_EQ(s.Handle(Chain(2), first), "Rs6\"ok - x\"Aa4{ux" + l0 + l1 + "}" + l2 + "}}z");
  for (int levels = 0; levels <= 8; ++levels) {
    SCOPED_TRACE(levels);
    const std::string request = Chain(levels);
    if (levels == 7) {
      EXPECT_EQ(request.size(), 412u);
    }
    Context ctx;
    const std::string reply = s.Handle(request, ctx);
    EXPECT_LE(reply.size(), 64 * request.size() + 4096);
    auto items = DecodeReply(reply);
    ASSERT_TRUE(items.has_value()) << reply.substr(0, 200);
    ASSERT_EQ(items->size(), 1u);
    ASSERT_TRUE((*items)[0].ok) << (*items)[0].error;
    // What came back is what was sent.
    Reader r(request);
    r.Next();
    r.ReadText();
    r.Reset();
    Value sent = r.Read();
    ASSERT_TRUE((*items)[0].args.has_value());
    const std::vector<Value>& back = (*items)[0].args->items();
    ASSERT_EQ(back.size(), sent.items().size());
    EXPECT_EQ(back[0].text(), "x");
    // Each list is the one before it sixteen times over, shared rather than copied.
    for (size_t k = 2; k < back.size(); ++k) {
      for (const Value& item : back[k].items()) {
        EXPECT_EQ(item.SharedIdentity(), back[k - 1].SharedIdentity());
      }
    }
    if (levels <= 3) {
      for (size_t k = 1; k < back.size(); ++k) EXPECT_EQ(back[k], sent.items()[k]);
    }
  }
}

TEST(Writer, RepeatedContainersAreReferencedAfterTheStringsOfTheirClass) {
  auto person = std::make_shared<ClassDef>(ClassDef{"Person", {"name", "age"}});
  Value tommy = Value::Object(person, {Value::String("Tommy"), Value::Int(24)});
  Value list = Value::List({Value::Int(1)});
  Value map = Value::Map({{Value::String("k"), list}});
  std::string out;
  Writer(out).WriteValue(Value::List({tommy, tommy, map, map, list}));
  // a 0, "name" 1, "age" 2, the object 3, "Tommy" 4, the map 5, its list 6.
  EXPECT_EQ(out, "a5{c6\"Person\"2{s4\"name\"s3\"age\"}o0{s5\"Tommy\"i24;}r3;m1{uka1{1}}r5;r6;}");
  // Equal containers built apart are written in full.
  out.clear();
  Writer(out).WriteValue(Value::List({Value::List({}), Value::List({})}));
  EXPECT_EQ(out, "a2{a{}a{}}");
}

TEST(DecodeBound, ArgumentsHoldAtMostThirtyTwoTimesTheirBytes) {
  Service s;
  Bind(s);
  auto refs = [](const std::string& method, const std::string& text, int n) {
    std::string args = std::string("s").append(std::to_string(text.size())).append("\"");
    args.append(text).append("\"");
    for (int i = 1; i < n; ++i) args += "r2;";
    return "Cs" + std::to_string(method.size()) + "\"" + method + "\"a1{a" + std::to_string(n) +
           "{" + args + "}}z";
  };
  auto list = [](const std::string& method, const std::string& item, int n) {
    std::string items;
    for (int i = 0; i < n; ++i) items += item;
    return "Cs" + std::to_string(method.size()) + "\"" + method + "\"a1{a" + std::to_string(n) +
           "{" + items + "}}z";
  };
  struct Case {
    const char* name;
    std::string request;
    std::string reply;  // whole, or the start of an error reply
  };
  const Case cases[] = {
      {"16,000,000 nulls", "Cs4\"Test\"a1{a16000000{" + std::string(16000000, 'n') + "}}z",
       "Es39\"too many requests being decoded at once\"z"},
      {"a few nulls", list("Count", "n", 100), "Ri100;z"},
      {"digits", list("Count", "7", 100000), "Ri100000;z"},
      {"distinct texts", list("Count", "s4\"abcd\"", 20000), "Ri20000;z"},
      {"a long text referred to again and again", refs("Count", std::string(2000, 'a'), 700),
       "Es27\"request too large to decode\"z"},
      {"the same, fewer times", refs("Count", std::string(2000, 'a'), 20), "Ri20;z"},
      {"texts converted past the list's bytes", refs("Texts", std::string(48, 'a'), 600),
       "Es29\"argument too large to convert\"z"},
      {"texts converted within them", list("Texts", "s3\"abc\"", 600), "Ri600;z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx;
    EXPECT_EQ(s.Handle(c.request, ctx), c.reply);
    EXPECT_EQ(s.decoding(), 0u);
  }
}

TEST(DecodeBound, RequestsDecodedAtOnceShareOneLimit) {
  Service s;
  Bind(s);
  s.SetDecodeLimit(size_t{1} << 20);
  std::string big = "Cs5\"Count\"a1{a40000{" + std::string(40000, '1') + "}}z";
  Context ctx;
  EXPECT_EQ(s.Handle(big, ctx), "Es39\"too many requests being decoded at once\"z");
  EXPECT_EQ(s.decoding(), 0u);
  // A nested call made while another request holds part of the limit sees only what is left.
  s.Bind("Nested", [&s](const Value& v) {
    Context inner;
    return s.Handle("Cs5\"Count\"a1{a4000{" + std::string(4000, '1') + "}}z", inner) + " " +
           std::to_string(v.items().size());
  });
  std::string holder = "Cs6\"Nested\"a1{a5000{" + std::string(5000, '1') + "}}z";
  auto reply = [](const std::string& text) {
    std::string out = "R";
    Writer(out).WriteString(text);
    return out + "z";
  };
  EXPECT_EQ(s.Handle(holder, ctx), reply("Ri4000;z 5000"));
  s.SetDecodeLimit(size_t{300} << 10);
  EXPECT_EQ(s.Handle(holder, ctx), reply("Es39\"too many requests being decoded at once\"z 5000"));
  EXPECT_EQ(s.decoding(), 0u);
}

TEST(FitReply, AReplyPastTheFrameLengthBecomesAnError) {
  EXPECT_EQ(FitReply("Rs3\"abc\"z", 9), "Rs3\"abc\"z");
  EXPECT_EQ(FitReply("Rs3\"abc\"z", 8), "Es15\"reply too large\"z");
}

}  // namespace
}  // namespace lib::hprose
