/*
 * Checks the user record's JSON text, the codec that reads that text back, the parsing of database
 * rows, the password comparison, and two small helpers for tokens and errors. The JSON tests share
 * one sample record and its exact expected text; most of their inputs are that text with a piece
 * replaced. The codec is tried on inputs it must refuse, on other spellings it must accept, and on
 * randomly damaged bytes judged by a second parser. A new field in the record's JSON has to be
 * added to the expected text as well.
 */
#include "internal/pkg/user/user.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>

#include "internal/pkg/user/codec.h"
#include "internal/pkg/user/lookup.h"

namespace kovo::user {
namespace {

// The values are picked to show mistakes: characters that JSON escapes here, negative numbers in
// signed fields, and the largest uint64, which a signed or floating-point step would change.
// Members not set here appear in the expected text as 0 or empty.
User Full() {
  User u;
  u.ID = 7;
  u.NickName = "n<&>";
  u.Money = -1;
  u.Sex = -2;
  u.AvatarID = -1;
  u.LastLoginIP = "1.2.3.4";
  u.AppID = 18446744073709551615ull;
  u.VipEndTime = "2024-05-06 07:08:09.000123";
  u.Ping = 33;
  // Set so that a password reaching the JSON would make the text differ from kFullJSON.
  u.password = "\x01\xAB";
  u.passwordSec = "\xCD";
  u.LoginData = kovo::user::LoginData{
      258, 258, "0.0.1.2", 9001, 101, "00112233445566778899aabbccddeeff", "1.2.3.4", 11, 22, 3};
  return u;
}

constexpr char kFullJSON[] =
    R"({"result":0,"msg":"","brandid":0,"id":7,"username":"","nick":"n\u003c\u0026\u003e",)"
    R"("hasbankpass":0,"money":-1,"bankmoney":0,"xzmoney":0,"lottery":0,"prestige":0,"cloth":0,)"
    R"("gender":-2,"usertype":0,"avatar":-1,"userstate":0,"tiretime":0,"lastloginip":"1.2.3.4",)"
    R"("lastloginouttime":"","bindmac":"","from":0,"customface":"","devicecode":"","is_pomra":0,)"
    R"("regplatform":"","reggame":"","closure_cause":"","closure_time":"","closure_expire":"",)"
    R"("db_brand_id":0,"appid":18446744073709551615,"channelid":0,"current_appid":0,)"
    R"("current_channelid":0,"aliid":"","alitype":0,"regdate":"","regip":"","idcard":"",)"
    R"("mobilephone":"","realname":"","firstmobilephone":"","source":"","vipvalue":0,)"
    R"("vipendtime":"2024-05-06 07:08:09.000123","city":0,"lockroomid":0,"joinroomcount":0,)"
    R"("ping":33,"LoginData":{"id":258,"ipvalue":258,"ip":"0.0.1.2","loginserver":9001,)"
    R"("hallserver":101,"session":"00112233445566778899aabbccddeeff","version":"1.2.3.4",)"
    R"("app":11,"channel":22,"client":3}})";

// The record form with the first `from` replaced by `to`.
std::string Replaced(std::string_view from, std::string_view to) {
  std::string s = kFullJSON;
  // Only the first match changes. A `from` that does not occur makes find return npos and replace
  // throw std::out_of_range, so a mistyped piece cannot pass unnoticed as an unchanged record.
  s.replace(s.find(from), from.size(), to);
  return s;
}

TEST(UserJSON, FieldsInDeclarationOrderWithoutTheHiddenOnes) {
  EXPECT_EQ(ToJSON(Full()), kFullJSON);
  User none = Full();
  none.LoginData.reset();
  const std::string text = ToJSON(none);
  // The closing brace is part of the searched text, which shows that "LoginData" stays the last
  // key and is written as null rather than left out.
  EXPECT_NE(text.find(R"("ping":33,"LoginData":null})"), std::string::npos) << text;
  EXPECT_EQ(ToJSON(std::nullopt), "null");
}

TEST(UserCodec, RoundTripLeavesThePasswordsOut) {
  auto bytes = Codec.Encode(Full());
  ASSERT_TRUE(bytes) << bytes.error().text();
  EXPECT_EQ(*bytes, kFullJSON);
  User back;
  ASSERT_TRUE(Codec.Decode(*bytes, back));
  User want = Full();
  // Comparing two users covers the hidden members too, so the expected record must lose its
  // passwords before the comparison.
  want.password.clear();
  want.passwordSec.clear();
  EXPECT_EQ(back, want);
}

TEST(UserCodec, AnythingButTheRecordFormFails) {
  struct Case {
    const char* rule;
    std::string bytes;
    std::string want;
  };
  // Each case breaks one rule and leaves the rest readable, so the expected message names exactly
  // that rule. With the session of the wrong kind, the old object is moved under the key "x" to
  // keep the JSON valid. 300 does not fit the 8 bits of "gender", and "clients" is an unknown key,
  // so the error is about the absent "client". With "{}" the first key of the record is the one
  // reported.
  const Case cases[] = {
      {"not JSON", "\x04\xff\x81garbage", "cached user is not valid JSON"},
      {"not an object", "[1,2]", "cached user is not a JSON object"},
      {"a byte order mark after a blank", " \xEF\xBB\xBF" + std::string(kFullJSON),
       "cached user is not valid JSON"},
      {"empty object", "{}", "cached user field \"result\": missing"},
      {"a key missing", Replaced(R"("ping":33,)", ""), "cached user field \"ping\": missing"},
      {"a text for a number", Replaced(R"("id":7,)", R"("id":"7",)"),
       "cached user field \"id\": not an integer"},
      {"a float for a number", Replaced(R"("id":7,)", R"("id":7.5,)"),
       "cached user field \"id\": not an integer"},
      {"a number for a text", Replaced(R"("msg":"")", R"("msg":0)"),
       "cached user field \"msg\": not a text"},
      {"8 bits overflow", Replaced(R"("gender":-2)", R"("gender":300)"),
       "cached user field \"gender\": out of range"},
      {"negative unsigned", Replaced(R"("id":7,)", R"("id":-7,)"),
       "cached user field \"id\": out of range"},
      {"session of the wrong kind", Replaced(R"("LoginData":{)", R"("LoginData":[],"x":{)"),
       "cached user field \"LoginData\": not an object"},
      {"session field missing", Replaced(R"("client":3)", R"("clients":3)"),
       "cached user field \"client\": missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    User out;
    auto r = Codec.Decode(c.bytes, out);
    // An assertion that fails here ends the whole test, since reading the error of a successful
    // result would be invalid.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }
}

// The forms JSON allows beside the one the encoder writes read the same record: escapes,
// surrogate pairs, blanks, keys in another order or given twice (the last counts), keys of
// neither object with values of every kind.
TEST(UserCodec, ReadsEveryJSONSpellingOfTheRecord) {
  const std::string good = kFullJSON;
  struct Case {
    const char* rule;
    std::string bytes;
    // Applied to the expected record, not to the input; an empty function means that the spelling
    // must not alter any value.
    std::function<void(User&)> change;
  };
  // Where a key comes twice, the earlier value may even be of the wrong kind: "id" as "x" and then
  // as 7 reads 7. A byte order mark is accepted as the very first bytes, while the test above
  // refuses it after a blank.
  const Case cases[] = {
      {"escapes", Replaced(R"("nick":"n\u003c\u0026\u003e")", R"("nick":"\u006e<\/&>\t\"\\")"),
       [](User& u) { u.NickName = "n</&>\t\"\\"; }},
      {"a surrogate pair and raw UTF-8", Replaced(R"("msg":"")", R"("msg":"\ud83d\ude00é")"),
       [](User& u) { u.Msg = "\xF0\x9F\x98\x80\xC3\xA9"; }},
      {"NUL escaped", Replaced(R"("msg":"")", R"("msg":"a\u0000b")"),
       [](User& u) { u.Msg = std::string("a\0b", 3); }},
      {"a byte order mark first", "\xEF\xBB\xBF" + std::string(kFullJSON), [](User&) {}},
      {"blanks", Replaced(R"("id":7,)", " \t\r\n\"id\" \n: \t7 \r,\n "), [](User&) {}},
      {"a key twice", Replaced(R"("id":7,)", R"("id":"x","id":7,)"), [](User&) {}},
      {"the session twice", Replaced(R"("LoginData":{)", R"("LoginData":[1],"LoginData":{)"),
       [](User&) {}},
      {"a null session before the object",
       Replaced(R"("LoginData":{"id")", R"("LoginData":null,"LoginData":{"id")"), [](User&) {}},
      {"an empty session before the object",
       Replaced(R"("ping":33,)", R"("ping":33,"LoginData":{},)"), [](User&) {}},
      {"other keys",
       Replaced(R"("id":7,)", R"("x":[{"a":[[],{}]},-0.5e3,true,null,"\u00e9"],"id":7,)"),
       [](User&) {}},
      {"keys moved",
       [] {
         // Takes the first two keys off the front; the text then starts with "brandid".
         std::string s = Replaced(R"("result":0,"msg":"",)", "");
         // The position size() - 1 is just before the closing brace, so the two keys become the
         // last ones.
         s.insert(s.size() - 1, R"(,"msg":"","result":0)");
         return s;
       }(),
       [](User&) {}},
      {"negative zero", Replaced(R"("money":-1,)", R"("money":-0,)"), [](User& u) { u.Money = 0; }},
      {"the smallest int64", Replaced(R"("money":-1,)", R"("money":-9223372036854775808,)"),
       [](User& u) { u.Money = std::numeric_limits<int64_t>::min(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    User out;
    auto r = Codec.Decode(c.bytes, out);
    ASSERT_TRUE(r) << r.error().text() << "\n" << c.bytes;
    User want = Full();
    want.password.clear();
    want.passwordSec.clear();
    // Runs after the passwords are cleared and edits only what the spelling changes, such as
    // "money" from -1 to 0 for "-0".
    c.change(want);
    EXPECT_EQ(out, want);
  }
  // The last session object counts, whole.
  User out;
  // The incomplete session comes first and is replaced by the full one, so its missing fields are
  // no error.
  ASSERT_TRUE(Codec.Decode(Replaced(R"("ping":33,)", R"("ping":33,"LoginData":{"id":1},)"), out));
  EXPECT_EQ(out.LoginData, Full().LoginData);
  // Now the incomplete session comes last. Cutting the final character removes the record's
  // closing brace, and the added text brings its own. The error names "ipvalue", the key after
  // "id", so fields of the earlier session do not fill the gaps.
  auto r = Codec.Decode(good.substr(0, good.size() - 1) + R"(,"LoginData":{"id":1}})", out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "cached user field \"ipvalue\": missing");
  // A null in last place also counts. `out` is reused from the decodes above, so no session of
  // theirs may remain in it.
  r = Codec.Decode(good.substr(0, good.size() - 1) + R"(,"LoginData":null})", out);
  ASSERT_TRUE(r);
  EXPECT_FALSE(out.LoginData);
}

// Against a reference JSON parser, on bytes cut, grown and changed at random: whatever the
// reference refuses is "not valid JSON", a value that is not an object is "not a JSON object",
// and a record read whole holds the values the reference reads.
TEST(UserCodec, AgreesWithAReferenceParserOnDamagedBytes) {
  const std::string good = kFullJSON;
  // Pieces that matter to a JSON parser: structure characters, halves of escapes and of surrogate
  // pairs, parts of numbers, and bytes that are not valid UTF-8, such as a lone \x80. The NUL is
  // built with a length because the literal "\0" would give an empty string. 18446744073709551616
  // is one more than a uint64 holds.
  const std::string pieces[] = {"\xEF\xBB\xBF",
                                "\"",
                                "{",
                                "}",
                                "[",
                                "]",
                                ",",
                                ":",
                                "\\",
                                "\\u",
                                "\\ud83d",
                                "\\udc00",
                                "0",
                                "9",
                                "-",
                                "+",
                                ".",
                                "e",
                                "E",
                                " ",
                                "\n",
                                "true",
                                "null",
                                "\x80",
                                "\xC3\xA9",
                                "\xED\xA0\x80",
                                "\xF4\x90\x80\x80",
                                std::string(1, '\0'),
                                "\x1f",
                                "18446744073709551616",
                                "1e2"};
  // The fixed seed gives the same inputs on each run, so a failure can be repeated. Drawing with %
  // instead of a standard distribution keeps them equal across standard libraries too.
  std::mt19937 rng(20261216);
  // `objects` counts the inputs that reach the field checks and `decoded` those read whole, so
  // `decoded` is never the larger.
  int objects = 0, decoded = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string s = good;
    const int edits = 1 + static_cast<int>(rng() % 3);
    // Erasing can empty the text, and the remainder by s.size() below would then divide by zero.
    for (int e = 0; e < edits && !s.empty(); ++e) {
      const size_t at = rng() % s.size();
      const std::string& piece = pieces[rng() % std::size(pieces)];
      switch (rng() % 3) {
        case 0:
          s.insert(at, piece);
          break;
        case 1:
          // Removes one to four bytes; near the end erase stops at the last byte, so the count
          // needs no limit.
          s.erase(at, 1 + rng() % 4);
          break;
        default:
          // Overwrites one byte with the whole piece, so the text can grow here as well.
          s.replace(at, 1, piece);
          break;
      }
    }
    SCOPED_TRACE(s);
    User out;
    auto r = Codec.Decode(s, out);
    // Without exceptions, a text that does not parse gives a discarded value, which the next check
    // looks for.
    const nlohmann::json ref = nlohmann::json::parse(s, nullptr, /*allow_exceptions=*/false);
    if (ref.is_discarded()) {
      ASSERT_FALSE(r);
      ASSERT_EQ(r.error().text(), "cached user is not valid JSON");
      continue;
    }
    if (!ref.is_object()) {
      ASSERT_FALSE(r);
      ASSERT_EQ(r.error().text(), "cached user is not a JSON object");
      continue;
    }
    ++objects;
    // The input is a valid JSON object at this point, so the only refusal allowed is one about a
    // field.
    if (!r) {
      ASSERT_TRUE(r.error().text().starts_with("cached user field \"")) << r.error().text();
      continue;
    }
    ++decoded;
    // Every field reads as the reference reads it.
    const nlohmann::json back = nlohmann::json::parse(ToJSON(out));
    for (const auto& [key, value] : back.items()) {
      if (key == "LoginData" && value.is_object()) {
        // The fields are compared one by one because the damaged session may hold extra keys that
        // the record does not keep. For the same reason the outer loop walks the record's keys and
        // not those of `ref`.
        for (const auto& [k, v] : value.items()) ASSERT_EQ(v, ref[key][k]) << key << "." << k;
      } else {
        ASSERT_EQ(value, ref[key]) << key;
      }
    }
  }
  // The damage left enough objects and whole records to compare.
  EXPECT_GT(objects, 1000);
  // Without these lower bounds the test could pass with nearly every input refused as invalid
  // JSON, and so compare no values.
  EXPECT_GT(decoded, 500);
}

// Columns not listed stay absent, which is how Row({}) tests the defaults.
shared::db::OneRow Row(std::initializer_list<std::pair<const char*, const char*>> fields) {
  shared::db::OneRow row;
  for (auto [k, v] : fields) row.Set(k, v);
  return row;
}

TEST(InitUserByRow, ParsingRules) {
  struct Case {
    const char* rule;
    shared::db::OneRow row;
    std::function<void(const User&)> check;
  };
  // Numbers must parse as a whole: "12a" reads 0, not 12. The largest uint64 is beyond int64 and
  // reads 0, although "-1" gives that same number through the cast. "Sex" 257 is 0x101, whose low
  // byte is 1. The two address columns differ by exactly 2^32, so their low 32 bits are equal.
  const Case cases[] = {
      {"absent columns give zero and empty texts", Row({}),
       [](const User& u) {
         EXPECT_EQ(u.ID, 0u);
         EXPECT_EQ(u.LastLoginIP, "0.0.0.0");
         EXPECT_EQ(u.RegIP, "0.0.0.0");
         EXPECT_EQ(u.NickName, "");
       }},
      {"ids read signed and kept unsigned",
       Row({{"ID", "-1"}, {"app_id", "-2"}, {"channel_id", "12345678901"}}),
       [](const User& u) {
         EXPECT_EQ(u.ID, 18446744073709551615ull);
         EXPECT_EQ(u.AppID, 18446744073709551614ull);
         EXPECT_EQ(u.ChannelID, 12345678901ull);
       }},
      {"an unsigned id beyond the signed range reads 0", Row({{"ID", "18446744073709551615"}}),
       [](const User& u) { EXPECT_EQ(u.ID, 0u); }},
      {"low 8 and low 32 bits",
       Row({{"Sex", "257"}, {"AvatarID", "4294967295"}, {"TireTime", "-1"}}),
       [](const User& u) {
         EXPECT_EQ(u.Sex, 1);
         EXPECT_EQ(u.AvatarID, -1);
         EXPECT_EQ(u.TireTime, -1);
       }},
      {"both forms of an address give one text",
       Row({{"LastLoginIP", "3232235777"}, {"RegIP", "-1062731519"}}),
       [](const User& u) {
         EXPECT_EQ(u.LastLoginIP, "192.168.1.1");
         EXPECT_EQ(u.RegIP, "192.168.1.1");
       }},
      {"non-numeric and NULL columns read 0",
       Row({{"Money", "abc"}, {"UserState", ""}, {"LastLoginIP", "x"}, {"City", "12a"}}),
       [](const User& u) {
         EXPECT_EQ(u.Money, 0);
         EXPECT_EQ(u.UserState, 0);
         EXPECT_EQ(u.LastLoginIP, "0.0.0.0");
         EXPECT_EQ(u.City, 0);
       }},
      {"source from the alias, not from HomePage", Row({{"HomePage", "h"}, {"source", "s"}}),
       [](const User& u) { EXPECT_EQ(u.Source, "s"); }},
      {"Lottery is Ingot, ClothID is Cloth, closure aliases",
       Row({{"Lottery", "9"},
            {"ClothID", "8"},
            {"closure_addtime", "t"},
            {"closure_cause", "c"},
            {"closure_expire", "e"}}),
       [](const User& u) {
         EXPECT_EQ(u.Ingot, 9);
         EXPECT_EQ(u.Cloth, 8);
         EXPECT_EQ(u.ClosureTime, "t");
         EXPECT_EQ(u.ClosureCause, "c");
         EXPECT_EQ(u.ClosureExpire, "e");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    c.check(InitUserByRow(c.row));
  }
}

TEST(UserPassword, UpperCaseHexComparedWhole) {
  User u;
  // The length is given because the value ends in a NUL byte; without it the string would stop
  // after two bytes and its hex form would be "01AB".
  u.password = std::string("\x01\xAB\x00", 3);
  u.passwordSec = "\xFF";
  EXPECT_TRUE(u.CheckPassword("01AB00"));
  EXPECT_FALSE(u.CheckPassword("01ab00"));
  // A correct beginning is not enough, and neither is the right text with one more digit, as the
  // next line checks.
  EXPECT_FALSE(u.CheckPassword("01AB"));
  EXPECT_FALSE(u.CheckPassword("01AB000"));
  EXPECT_TRUE(u.CheckPasswordSec("FF"));
  // The hex of the first password must not pass for the second.
  EXPECT_FALSE(u.CheckPasswordSec("01AB00"));
}

TEST(UserToken, ShortenedToFourCharactersAndLength) {
  EXPECT_EQ(ShortToken("00112233445566778899aabbccddeeff"), "0011...(32)");
  // A token shorter than four characters is shown whole, still followed by the dots and its
  // length.
  EXPECT_EQ(ShortToken("ab"), "ab...(2)");
  // Each of these characters takes three bytes in UTF-8, so counting bytes would cut inside the
  // second one and give 15 as the length.
  EXPECT_EQ(ShortToken("令牌文本长"), "令牌文本...(5)");  // the length in characters
  EXPECT_TRUE(IsUserNotExist(lib::Error("[/user] user not exist")));
  EXPECT_TRUE(IsUserNotExist(lib::Error("user not exist")));
  // This text contains "user not exist", so a plain substring search would wrongly accept it; the
  // message has to end there, with or without a path in brackets before it.
  EXPECT_FALSE(IsUserNotExist(lib::Error("user not exists")));
}

}  // namespace
}  // namespace kovo::user
