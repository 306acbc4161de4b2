/*
 * Checks what log masking does to argument lists, whole requests and error texts, mostly through
 * tables whose rows pair an input with its expected form. Small builders turn plain C++ values
 * into hprose values and, through the server's own writer, into request text. Many rows run
 * through both the value form (MaskValues) and the request form, and the request form is compared
 * with its decode-and-rewrite twin, so the separate paths are held to one answer. The tests share
 * no state and can run in any order.
 */
#include "internal/pkg/mask/mask.h"

#include <gtest/gtest.h>

#include "lib/hprose/writer.h"

namespace kovo::mask {
namespace {

using lib::hprose::Value;

Value T(std::string s) { return Value::String(std::move(s)); }
Value I(int64_t v) { return Value::Int(v); }
// Takes the entries by value so that each entry's value can be moved out of them. Pairs go in as
// listed, without merging equal keys, so expected maps in the tables list their keys in the same
// order as the input.
Value M(std::vector<std::pair<std::string, Value>> entries) {
  std::vector<std::pair<Value, Value>> m;
  for (auto& [k, v] : entries) m.emplace_back(T(k), std::move(v));
  return Value::Map(std::move(m));
}

// A request as the server's writer writes it: one call of `method` with `args`.
std::string Request(std::string_view method, std::vector<Value> args) {
  // The call tag and the closing z are put into `out` directly, around what the writer appends, so
  // the writer must put its bytes straight into `out` and the order of these lines is the order on
  // the wire. UserInfo with the one argument "abc" gives Cs8"UserInfo"a1{s3"abc"}z.
  std::string out = "C";
  lib::hprose::Writer w(out);
  w.WriteString(method);
  w.WriteValue(Value::List(std::move(args)));
  out += 'z';
  return out;
}

// A full argument list for p_go_SaveServer with recognisable texts at the positions that matter:
// 10, 13 and 16 hold passwords, while 1 and 17 hold plain values that must survive. The pw- prefix
// lets a test search a whole request for a leaked password.
std::vector<Value> SaveServerArgs() {
  std::vector<Value> a(21, T(""));
  a[0] = I(5);
  a[1] = T("name");
  a[10] = T("pw-center");
  a[13] = T("pw-db");
  a[16] = T("pw-parent");
  a[17] = T("cmd");
  return a;
}

// The rows also fix the edge cases: the procedure name matches in any case, a null password stays
// null, a numeric password becomes the text mask, and EditServer's passwords are found by key
// inside a map. A phone number given as the integer 13800138000 turns into the text "138...(11)"
// when shortened but stays an integer when kept, and the device name beside it keeps four
// characters, not three.
TEST(MaskProcArgs, PasswordsAlwaysPersonalDataOnlyWhenShortened) {
  struct Case {
    const char* proc;
    std::vector<Value> args;
    std::vector<Value> kept;       // Personal::kKeep
    std::vector<Value> shortened;  // Personal::kShorten
  } cases[] = {
      {"p_web_Login",
       {I(1), T("abcd"), T("x")},
       {I(1), T("******"), T("x")},
       {I(1), T("******"), T("x")}},
      {"P_WEB_LOGIN", {I(1), T("abcd")}, {I(1), T("******")}, {I(1), T("******")}},
      {"p_web_Login", {I(1), Value::Null()}, {I(1), Value::Null()}, {I(1), Value::Null()}},
      {"p_web_PasswordSecond", {I(1), I(1234)}, {I(1), T("******")}, {I(1), T("******")}},
      {"p_web_ChUserChannel",
       {I(1), I(2), T("pw")},
       {I(1), I(2), T("******")},
       {I(1), I(2), T("******")}},
      {"p_go_EditServer",
       {I(3),
        M({{"DBServerPassword", T("s1")}, {"ServerIP", T("ip")}, {"ParentServerPassword", I(7)}})},
       {I(3), M({{"DBServerPassword", T("******")},
                 {"ServerIP", T("ip")},
                 {"ParentServerPassword", T("******")}})},
       {I(3), M({{"DBServerPassword", T("******")},
                 {"ServerIP", T("ip")},
                 {"ParentServerPassword", T("******")}})}},
      {"p_web_RealAuth",
       {I(1), T("110101199001011234"), T("x"), T("张三丰啊")},
       {I(1), T("110101199001011234"), T("x"), T("张三丰啊")},
       {I(1), T("1101...(18)"), T("x"), T("张...(4)")}},
      {"p_web_BindPhone",
       {I(1), T("13800138000")},
       {I(1), T("13800138000")},
       {I(1), T("138...(11)")}},
      {"p_web_Idcard", {I(1), T("110")}, {I(1), T("110")}, {I(1), T("110...(3)")}},
      {"p_web_GetUserInfo", {I(13800138000)}, {I(13800138000)}, {T("138...(11)")}},
      {"p_web_GetUserInfo", {T("dev-1234567")}, {T("dev-1234567")}, {T("dev-...(11)")}},
      {"p_web_GetGameData", {T("secret?")}, {T("secret?")}, {T("secret?")}},
  };
  // Both runs start from the same row, as MaskProcArgs takes its list by value and leaves `c.args`
  // untouched.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proc);
    EXPECT_EQ(MaskProcArgs(c.proc, c.args, Personal::kKeep), c.kept);
    EXPECT_EQ(MaskProcArgs(c.proc, c.args, Personal::kShorten), c.shortened);
  }
  std::vector<Value> masked = MaskProcArgs("p_go_SaveServer", SaveServerArgs(), Personal::kKeep);
  EXPECT_EQ(masked[10], T("******"));
  EXPECT_EQ(masked[13], T("******"));
  EXPECT_EQ(masked[16], T("******"));
  // Position 17 directly follows a password, so this catches a mask that is off by one.
  EXPECT_EQ(masked[17], T("cmd"));
  EXPECT_EQ(masked[1], T("name"));
}

TEST(MaskValues, ProcedureArgumentsOneByOneOrAsOneList) {
  std::vector<Value> by_one = {T("p_go_SaveServer")};
  // The vector returned by SaveServerArgs lives until the loop ends, because the range-for binds
  // it to a reference.
  for (Value& v : SaveServerArgs()) by_one.push_back(v);
  const std::vector<Value> masked = MaskValues("Procedure", by_one, 0, Personal::kKeep);
  EXPECT_EQ(masked[0], T("p_go_SaveServer"));
  // The procedure name takes position 0, so each argument sits one place later than in
  // SaveServerArgs: the passwords at 10, 13 and 16 are now at 11, 14 and 17, and "cmd" is at 18.
  EXPECT_EQ(masked[11], T("******"));
  EXPECT_EQ(masked[14], T("******"));
  EXPECT_EQ(masked[17], T("******"));
  EXPECT_EQ(masked[18], T("cmd"));
  const std::vector<Value> as_list = {T("p_go_SaveServer"), Value::List(SaveServerArgs()),
                                      T("pw-after")};
  const std::vector<Value> list_masked = MaskValues("Procedure", as_list, 0, Personal::kKeep);
  // The inner list must come out just as MaskProcArgs alone would give it, so inside the list
  // positions count from its own start and are not shifted by the name.
  EXPECT_EQ(list_masked[1],
            Value::List(MaskProcArgs("p_go_SaveServer", SaveServerArgs(), Personal::kKeep)));
  EXPECT_EQ(list_masked[2], T("pw-after"));  // dropped by the call, not an argument
  // The authentication map first.
  const std::vector<Value> with_auth = {M({{"app", T("a")}}), T("p_web_Login"), I(1), T("pw")};
  // With `first` at 1 the map at position 0 is skipped and the procedure name is read at 1. The
  // login password, the procedure's second argument, is then at 3.
  EXPECT_EQ(MaskValues("Procedure", with_auth, 1, Personal::kKeep)[3], T("******"));
  // The old form keeps personal data.
  EXPECT_EQ(MaskValues("Procedure", {T("p_web_BindPhone"), I(1), T("13800138000")}, 0)[2],
            T("13800138000"));
}

TEST(MaskedRequest, ProcedureCallsInWriterFormAreCopiedAsDecoded) {
  // The calls cover both argument forms for a positional and a map-based procedure, a procedure
  // without arguments, and a first argument that is a number and so names no procedure. In that
  // last call the text is "pw" without a dash, so the search for "pw-" below says nothing about
  // it; only the comparison with decoding does.
  const std::vector<std::vector<Value>> calls = {
      [] {
        std::vector<Value> a = {T("p_go_SaveServer")};
        for (Value& v : SaveServerArgs()) a.push_back(v);
        return a;
      }(),
      {T("p_go_SaveServer"), Value::List(SaveServerArgs())},
      {T("p_go_EditServer"), I(3), M({{"CenterServerPassword", T("pw-c")}, {"ServerIP", T("i")}})},
      {T("p_go_EditServer"),
       Value::List({I(3), M({{"CenterServerPassword", T("pw-c")}, {"ServerIP", T("i")}})})},
      {T("p_web_RealAuth"), I(1), T("110101199001011234"), T("x"), T("张三")},
      {T("p_web_GetUserInfo"), I(13800138000)},  // not a text: written by decoding
      {T("p_web_GetGameData")},
      {I(5), T("pw")},
  };
  for (const auto& call : calls) {
    const std::string request = Request("Procedure", call);
    for (Personal personal : {Personal::kKeep, Personal::kShorten}) {
      const std::string copied = MaskedRequest(request, personal);
      // Compares the exact bytes, length prefixes included, so a copied request must be
      // indistinguishable from a rewritten one.
      EXPECT_EQ(copied, MaskedRequestDecoded(request, personal)) << request;
      EXPECT_EQ(copied.find("pw-"), std::string::npos) << copied;
      // The ID-card number must be present with kKeep and absent with kShorten; comparing the two
      // conditions checks both directions in one line.
      if (call[0] == T("p_web_RealAuth")) {
        EXPECT_EQ(copied.find("110101199001011234") != std::string::npos,
                  personal == Personal::kKeep)
            << copied;
      }
    }
  }
  // The call log keeps personal data, every other log shortens it.
  const std::string request = Request("Procedure", {T("p_web_BindPhone"), I(1), T("13800138000")});
  // With nothing to mask, the request comes back byte for byte.
  EXPECT_EQ(MaskedRequest(request), request);
  EXPECT_NE(MaskedRequest(request, Personal::kShorten).find("138...(11)"), std::string::npos);
}

// Each row names a method and the position where it takes a user id or token. The expected result
// is derived from the arguments rather than written out, so a new method needs just one row.
TEST(MaskedRequest, TokensShortenedInEveryLogPersonalPositionsOutsideTheCallLog) {
  const std::string token = "e8461a2b3c4d5e6f708192a3b4c5d6e7";
  const std::string short_token = "e846...(32)";
  struct Case {
    const char* method;
    size_t at;  // the argument that takes a user id or token
    std::vector<Value> args;
  } cases[] = {
      {"UserInfo", 0, {T(token)}},
      {"UserInfoNoLoginData", 0, {T(token)}},
      {"SetUserInfo", 0, {T(token), M({{"nickname", T("n")}})}},
      {"SetUserApp", 0, {T(token), I(1), I(2)}},
      {"SetDevicecode", 0, {T(token), T("dev")}},
      {"SetUserTireTime", 0, {T(token), I(30)}},
      {"Activate", 0, {T(token), M({{"username", T("u")}})}},
      {"Password", 0, {T(token), T("pw-new")}},
      {"PasswordByOld", 0, {T(token), T("pw-old"), T("pw-new")}},
      {"Username", 0, {T(token), I(4), T("name")}},
      {"GetProp", 0, {T(token), Value::List({I(1)})}},
      {"OpDataX", 1, {T("add"), T(token), Value::Map({{I(1), I(5)}}), I(0), Value::List({})}},
      {"GetEffortEx", 0, {T(token), Value::List({I(1)}), Value::Bool(true)}},
      {"userinfo", 0, {T(token)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    std::vector<Value> want = c.args;
    want[c.at] = T(short_token);
    // The pw- prefix marks the password arguments in the table; whatever else a row holds, such as
    // "dev" or "add", must stay as it is.
    for (size_t i = 0; i < want.size(); ++i) {
      if (want[i].IsText() && want[i].text().starts_with("pw-")) want[i] = T("******");
    }
    // One expected result serves both settings because no row holds personal data that would be
    // shortened: the account names "u" and "name" are not phone numbers.
    for (Personal personal : {Personal::kKeep, Personal::kShorten}) {
      EXPECT_EQ(MaskValues(c.method, c.args, 0, personal), want);
      const std::string request = Request(c.method, c.args);
      // The length prefix must change with the text: the 32-character token goes in as s32 and its
      // short form "e846...(32)" comes out as s11.
      EXPECT_EQ(MaskedRequest(request, personal), Request(c.method, want));
      EXPECT_EQ(MaskedRequestDecoded(request, personal), Request(c.method, want));
      // After the authentication map.
      std::vector<Value> signed_args = c.args;
      // Every argument moves one place to the right. Unlike MaskValues, MaskedRequest is not told
      // where the arguments start, so it has to recognise the leading map by itself, and the map
      // must come out unchanged.
      signed_args.insert(signed_args.begin(),
                         M({{"app", T("a")}, {"ts", T("1")}, {"sign", T("s")}}));
      std::vector<Value> signed_want = want;
      signed_want.insert(signed_want.begin(), signed_args.front());
      EXPECT_EQ(MaskedRequest(Request(c.method, signed_args), personal),
                Request(c.method, signed_want));
    }
    EXPECT_EQ(MaskedRequest(Request(c.method, c.args)), Request(c.method, want));
    // A user id is kept; so is a token the method does not read there.
    std::vector<Value> by_id = c.args;
    by_id[c.at] = I(123456);
    std::vector<Value> by_id_want = want;
    // Only the token's place is overwritten in the expected list, so passwords elsewhere in the
    // row must still be masked when the caller gives a numeric id.
    by_id_want[c.at] = I(123456);
    EXPECT_EQ(MaskedRequest(Request(c.method, by_id)), Request(c.method, by_id_want));
    EXPECT_EQ(MaskValues(c.method, by_id, 0, Personal::kShorten)[c.at], I(123456));
  }
  // A token of one character, and a short one, are shortened too.
  EXPECT_EQ(MaskedRequest(Request("UserInfo", {T("a")})), Request("UserInfo", {T("a...(1)")}));
  EXPECT_EQ(MaskedRequest(Request("UserInfo", {T("abc")})), Request("UserInfo", {T("abc...(3)")}));
  // An empty token is still rewritten, so the masked request can be longer than the original.
  EXPECT_EQ(MaskedRequest(Request("UserInfo", {T("")})), Request("UserInfo", {T("...(0)")}));
  // UserToken's argument is not a place where tokens are shortened, so all 32 characters remain.
  EXPECT_EQ(MaskedRequest(Request("UserToken", {T(token)})), Request("UserToken", {T(token)}));

  // RealAuth's ID-card number and real name: kept by the call log, shortened elsewhere.
  const std::string realauth = Request("RealAuth", {T("110105197707079432"), T("王小明")});
  EXPECT_EQ(MaskedRequest(realauth), realauth);
  EXPECT_EQ(MaskedRequest(realauth, Personal::kShorten),
            Request("RealAuth", {T("1101...(18)"), T("王...(3)")}));
  EXPECT_EQ(MaskValues("RealAuth", {T("110105197707079432"), T("王小明")}, 0, Personal::kShorten),
            (std::vector<Value>{T("1101...(18)"), T("王...(3)")}));
  EXPECT_EQ(MaskValues("RealAuth", {T("110105197707079432"), T("王小明")}, 0, Personal::kKeep),
            (std::vector<Value>{T("110105197707079432"), T("王小明")}));
}

}  // namespace
}  // namespace kovo::mask

namespace kovo::mask {
namespace {

// These requests are spelled out by hand, so the expected wire text does not depend on the writer.
// Prefixes count characters, not bytes: the name of three Chinese characters is s3, and its short
// form, one character plus "...(3)", is s7.
TEST(ShortenedRequest, PersonalDataShortenedPasswordsMasked) {
  struct Case {
    const char* rule;
    std::string request;
    std::string want;
  };
  const Case cases[] = {
      {"Register: ID card and real name shortened, password masked",
       "Cs8\"Register\"a1{m3{"
       "s6\"idcard\"s18\"110101199003070011\"s8\"realname\"s3\"张三丰\"s8\"password\"s2\"pw\"}}z",
       "Cs8\"Register\"a1{m3{s6\"idcard\"s11\"1101...(18)\"s8\"realname\"s7\"张...(3)"
       "\"s8\"password\"s6\"******\"}}z"},
      {"Activate: the map is the second argument",
       "Cs8\"Activate\"a2{1m1{s5\"phone\"s11\"13800000001\"}}z",
       "Cs8\"Activate\"a2{1m1{s5\"phone\"s10\"138...(11)\"}}z"},
      {"RegisterGuest in another case", "Cs13\"registerguest\"a1{m1{s5\"phone\"s4\"1234\"}}z",
       "Cs13\"registerguest\"a1{m1{s5\"phone\"s9\"123...(4)\"}}z"},
      {"other methods as the call log shows them", "Cs4\"Test\"a1{s8\"register\"}z",
       "Cs4\"Test\"a1{s8\"register\"}z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    // The method name is copied in the caller's own letter case although it is matched in any
    // case, and an argument that happens to read "register" is not taken for a method name.
    EXPECT_EQ(MaskedRequest(c.request, Personal::kShorten), c.want);
  }
  // The call log's form keeps them.
  EXPECT_EQ(MaskedRequest("Cs8\"Activate\"a2{1m1{s5\"phone\"s11\"13800000001\"}}z"),
            "Cs8\"Activate\"a2{1m1{s5\"phone\"s11\"13800000001\"}}z");
}

// Lengths count characters; the first characters kept never cut one of several bytes.
TEST(ShortForms, KeepTheirFirstCharactersAndCountCharacters) {
  struct Case {
    // A pointer to the form under test, which lets one table cover all four functions.
    std::string (*form)(std::string_view);
    const char* text;
    const char* want;
  };
  // Each Chinese character here takes three bytes, so a byte count would give 6 for the
  // two-character name instead of 2. Texts no longer than the kept part are shown whole with their
  // length added. An account name is shortened only if it is a mobile number: 11 digits starting
  // 127, or 12 digits starting 137, stay whole.
  const Case cases[] = {
      {ShortName, "王小", "王...(2)"},
      {ShortName, "缪昊璟", "缪...(3)"},
      {ShortName, "欧阳娜娜", "欧...(4)"},
      {ShortName, "司马王小明", "司...(5)"},
      {ShortName, "Li Lei", "L...(6)"},
      {ShortName, "", "...(0)"},
      {ShortPhone, "13712345678", "137...(11)"},
      {ShortPhone, "+8613712345678", "+86...(14)"},
      {ShortPhone, "13", "13...(2)"},
      {ShortText, "110105197707079432", "1101...(18)"},
      {ShortText, "缪昊璟昊璟", "缪昊璟昊...(5)"},
      {ShortText, "ab", "ab...(2)"},
      {ShortAccountName, "13712345678", "137...(11)"},
      {ShortAccountName, "12712345678", "12712345678"},  // not a mobile number
      {ShortAccountName, "137123456789", "137123456789"},
      {ShortAccountName, "player_1", "player_1"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.form(c.text), c.want) << c.text;
}

// Every method argument that carries personal data, in the debug argument log's and the slow-call
// warning's form (shortened) and in the call log's (kept); tokens where a method reads a user id
// are shortened in both.
TEST(MaskValues, PersonalDataOfEveryMethodByItsKind) {
  const std::string phone = "13712345678";
  const std::string short_phone = "137...(11)";
  struct Case {
    const char* method;
    std::vector<Value> args;
    std::vector<Value> shortened;  // Personal::kShorten
    std::vector<Value> kept;       // Personal::kKeep
  };
  // AddAccount shows two finer rules: an empty password is masked like any other, so the log does
  // not reveal that it was empty, and a phone number given as an integer becomes text only when
  // shortened. Account names that are not phone numbers stay whole under both settings.
  const Case cases[] = {
      {"Register",
       {M({{"username", T(phone)}, {"realname", T("王小")}, {"phone", T(phone)}})},
       {M({{"username", T(short_phone)}, {"realname", T("王...(2)")}, {"phone", T(short_phone)}})},
       {M({{"username", T(phone)}, {"realname", T("王小")}, {"phone", T(phone)}})}},
      {"Register",
       {M({{"username", T("player_1")}})},
       {M({{"username", T("player_1")}})},
       {M({{"username", T("player_1")}})}},
      {"RegisterGuest",
       {M({{"username", T(phone)}, {"idcard", T("110105197707079432")}})},
       {M({{"username", T(short_phone)}, {"idcard", T("1101...(18)")}})},
       {M({{"username", T(phone)}, {"idcard", T("110105197707079432")}})}},
      {"Activate",
       {I(7), M({{"username", T(phone)}, {"realname", T("缪昊璟")}})},
       {I(7), M({{"username", T(short_phone)}, {"realname", T("缪...(3)")}})},
       {I(7), M({{"username", T(phone)}, {"realname", T("缪昊璟")}})}},
      {"AddAccount",
       {I(7), T(phone), T("pw-1"), I(1), I(0), I(0), T("")},
       {I(7), T(short_phone), T("******"), I(1), I(0), I(0), T("")},
       {I(7), T(phone), T("******"), I(1), I(0), I(0), T("")}},
      {"AddAccount",
       {I(7), Value::Int(13712345678), T("")},
       {I(7), T(short_phone), T("******")},
       {I(7), Value::Int(13712345678), T("******")}},
      {"Username", {I(7), I(1), T(phone)}, {I(7), I(1), T(short_phone)}, {I(7), I(1), T(phone)}},
      {"IsRegistered", {T(phone), I(1)}, {T(short_phone), I(1)}, {T(phone), I(1)}},
      {"IsRegistered", {T("player_1"), I(1)}, {T("player_1"), I(1)}, {T("player_1"), I(1)}},
      {"SmsCaptcha", {T(phone), T("4321")}, {T(short_phone), T("******")}, {T(phone), T("******")}},
      {"SAFPhone", {T(phone)}, {T(short_phone)}, {T(phone)}},
      {"RemoveSAFPhone", {T(phone)}, {T(short_phone)}, {T(phone)}},
      {"RiskLevelPhone", {T(phone)}, {T(short_phone)}, {T(phone)}},
      {"ProcessRiskPhoneUser", {I(7), T(phone)}, {I(7), T(short_phone)}, {I(7), T(phone)}},
      {"UserInfoWithoutCache",
       {T("e8461a2b3c4d5e6f708192a3b4c5d6e7")},
       {T("e846...(32)")},
       {T("e846...(32)")}},
      {"UserInfoWithoutCache", {I(7)}, {I(7)}, {I(7)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    EXPECT_EQ(MaskValues(c.method, c.args, 0, Personal::kShorten), c.shortened);
    EXPECT_EQ(MaskValues(c.method, c.args, 0, Personal::kKeep), c.kept);
    const std::string request = Request(c.method, c.args);
    // The same row again as request text, so the value form and the request form cannot drift
    // apart.
    EXPECT_EQ(MaskedRequest(request, Personal::kShorten), Request(c.method, c.shortened));
    EXPECT_EQ(MaskedRequest(request, Personal::kKeep), Request(c.method, c.kept));
  }
}

}  // namespace
}  // namespace kovo::mask

namespace kovo::mask {
namespace {

// A call's error text can quote a token it was given (a conversion that refused it, say): the
// call log writes it shortened, as it writes the request.
TEST(MaskedError, TokensOfTheRequestAreShortenedInTheErrorText) {
  const std::string token = "dc66f1b02930b5dce1c58f4ac3c9c33c";
  const std::string quoted = "can't convert string \"" + token + "\" to uint64";
  const std::string shortened = "can't convert string \"dc66...(32)\" to uint64";
  // Placed before the token in one row, which moves the token to the second argument; it must
  // still be found.
  const Value auth = Value::Map({{Value::String("app"), Value::String("a")},
                                 {Value::String("ts"), Value::String("1")},
                                 {Value::String("sign"), Value::String("s")}});
  struct Case {
    const char* rule;
    std::string request;
    std::string want;
  };
  // The cut request ends after 20 bytes, right behind Cs8"UserInfo"a1{s32" and before the token's
  // first character. No token can be read from it, so the error text must come back as it was.
  const Case cases[] = {
      {"an id parameter", Request("UserInfoWithoutCache", {Value::String(token)}), shortened},
      {"after the authentication map",
       Request("UserInfoWithoutCache", {auth, Value::String(token)}), shortened},
      {"a user-id-or-token parameter", Request("GetProp", {Value::String(token)}), shortened},
      {"a method that reads no token there", Request("Test", {Value::String(token)}), quoted},
      {"a request cut short", Request("UserInfo", {Value::String(token)}).substr(0, 20), quoted},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskedError(c.request, quoted), c.want) << c.rule;
  // A short token is shown whole by its shortened form: the text stays as it is.
  EXPECT_EQ(MaskedError(Request("UserInfo", {Value::String("ab")}), "bad ab"), "bad ab");
  // Both occurrences must be replaced, not just the first.
  EXPECT_EQ(TokenShortenedIn("a " + token + " b " + token, token), "a dc66...(32) b dc66...(32)");
}

// Texts read in runs of ASCII with a wider character anywhere (the key is masked, the text kept),
// and texts whose length does not match: the copy in writer form says what decoding says.
TEST(MaskedRequest, TextsWithWideCharactersAnywhereReadAsDecoded) {
  // Characters of two, three and four bytes. The last counts as two units in an hprose length,
  // which counts UTF-16 units, so there the prefix differs from both the byte count and the
  // character count.
  for (const std::string wide : {"\xc3\xa9", "\xe4\xb8\xad", "\xf0\x9f\x98\x80"}) {
    for (size_t len = 1; len <= 24; ++len) {
      // Puts the wide character at every position of every length from 1 to 24: 300 texts for each
      // of the three characters, so it falls at the start, inside and at the end of ASCII runs of
      // many sizes.
      for (size_t at = 0; at < len; ++at) {
        std::string text(len, 'a');
        text.replace(at, 1, wide);
        const std::string request = Request("AesEncryptStr", {T(text), T("0123456789abcdef")});
        SCOPED_TRACE(request);
        // Comparing with decoding is not enough by itself: both paths would also agree if each
        // gave up and masked everything after the method name. Finding the text shows that the
        // request was really read.
        EXPECT_NE(MaskedRequest(request).find(text), std::string::npos);
        EXPECT_EQ(MaskedRequest(request), MaskedRequestDecoded(request));
      }
    }
  }
  // A length one unit too long or too short over 16 ASCII characters.
  for (const char* request : {"Cs13\"AesEncryptStr\"a1{s17\"aaaaaaaaaaaaaaaa\"}z",
                              "Cs13\"AesEncryptStr\"a1{s15\"aaaaaaaaaaaaaaaa\"}z"}) {
    SCOPED_TRACE(request);
    // With s17 the closing quote is consumed as the 17th character and a brace stands where the
    // quote should be; with s15 the last letter stands there. Neither request reads to its end,
    // and both paths must treat that alike.
    EXPECT_EQ(MaskedRequest(request), MaskedRequestDecoded(request));
  }
  // A lone lead byte among ASCII is no text, wherever it stands.
  for (size_t at = 0; at < 16; ++at) {
    std::string text(16, 'a');
    // The byte C3 opens a two-byte character and needs a continuation byte after it. Here an ASCII
    // letter follows, or the closing quote when `at` is 15, so the text is never valid UTF-8.
    text[at] = '\xc3';
    // Built by hand so that the s16 prefix and the broken byte reach the masking exactly as
    // written, without going through the writer.
    const std::string request = "Cs13\"AesEncryptStr\"a1{s16\"" + text + "\"}z";
    SCOPED_TRACE(at);
    EXPECT_EQ(MaskedRequest(request), MaskedRequestDecoded(request));
  }
}

}  // namespace
}  // namespace kovo::mask
