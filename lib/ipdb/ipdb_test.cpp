/*
 * Checks the reader and its reloads against databases built in memory. The lookup tests compare
 * found fields and exact failure texts; the open tests damage a good file in one place at a time,
 * with WithMeta and Set rewriting its meta block so that the rest stays consistent. The last test
 * reloads a City from a real temporary file while four threads look up the same address.
 */
#include "lib/ipdb/ipdb.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>

#include "tests/fakes/files/ipdb_builder.h"

namespace lib::ipdb {
namespace {

using tests::fakes::files::IPDBBuilder;
using tests::fakes::files::TinyIPDB;

std::shared_ptr<const Reader> Tiny() {
  auto r = Reader::FromBytes(TinyIPDB());
  EXPECT_TRUE(r.has_value()) << r.error().text();
  return *r;
}

TEST(ReaderFind, LookupsAndFailureTexts) {
  auto r = Tiny();
  struct Case {
    const char* rule;
    std::string ip;
    std::string lang;
    std::string want;  // city name, or the failure text
  };
  // The gap is the first /24 after the one that is found. The case with language EN is wrong in
  // both language and address, so the text it gets shows which check runs first.
  const Case cases[] = {
      {"inside a /24", "1.2.3.4", "CN", "杭州"},
      {"first of the range", "1.2.3.0", "CN", "杭州"},
      {"inside a /8, empty field", "10.9.8.7", "CN", ""},
      {"IPv4-mapped IPv6 is IPv4", "::ffff:1.2.3.9", "CN", "杭州"},
      {"gap", "1.2.4.1", "CN", "data is not exists"},
      {"unparsable", "bad", "CN", "Query IP Format error."},
      {"leading zero", "01.2.3.4", "CN", "Query IP Format error."},
      {"language checked first", "bad", "EN", "language not support"},
      {"IPv6 on an IPv4 file", "2001:db8::1", "CN", "IPv6 not support"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    auto info = r->FindInfo(c.ip, c.lang);
    // One comparison serves both outcomes: failure texts are not empty, so an expected empty city
    // name is met only by a lookup that succeeds.
    EXPECT_EQ(info ? info->Get("city_name") : info.error().text(), c.want);
  }
  auto info = r->FindInfo("1.2.3.4", "CN");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Get("country_name"), "中国");
  EXPECT_EQ(info->Get("region_name"), "浙江");
  EXPECT_EQ(info->Get("isp_domain"), "");
  // Pairs lists all twenty keys whether or not they hold a value, and index 2 pins their order.
  EXPECT_EQ(info->Pairs().size(), 20u);
  EXPECT_EQ(info->Pairs()[2].first, "city_name");
}

TEST(ReaderFind, SecondLanguageTakesItsOffset) {
  // Each record holds CN in parts 0 and 1 and EN in parts 2 and 3, so mixing up the offsets would
  // give the other language's text.
  auto r = Reader::FromBytes(IPDBBuilder({"country_name", "city_name"}, {{"CN", 0}, {"EN", 2}})
                                 .Add("8.8.8.0/24", {"美国", "山景城", "USA", "Mountain View"})
                                 .Build());
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->FindMap("8.8.8.8", "EN")->at("city_name"), "Mountain View");
  EXPECT_EQ((*r)->FindMap("8.8.8.8", "CN")->at("country_name"), "美国");
}

TEST(ReaderFind, RecordWithTooFewFieldsIsADatabaseError) {
  // EN starts at part 2 and needs two fields, but the record has only two parts: 2 + 2 > 2. The
  // file still opens, because records are read only at lookup.
  auto r = Reader::FromBytes(IPDBBuilder({"country_name", "city_name"}, {{"CN", 0}, {"EN", 2}})
                                 .Add("8.8.8.0/24", {"美国", "山景城"})
                                 .Build());
  ASSERT_TRUE(r);
  EXPECT_EQ(r.value()->Find("8.8.8.8", "EN").error().text(), "database error");
}

TEST(ReaderOpen, RefusesIncompleteFiles) {
  const std::string good = TinyIPDB();
  struct Case {
    const char* rule;
    std::string bytes;
    std::string want;
  };
  std::string bad_meta = good;
  // Byte 4 opens the JSON object, so byte 5 is inside it. The length stays the same, which makes
  // the parse fail and not the size check.
  bad_meta[5] = '#';
  // The one-byte cases fail because total_size must match the remaining bytes exactly. In the case
  // with four 0xff bytes the length reads as 4294967295, while only two bytes follow.
  const Case cases[] = {
      {"empty", "", "IP Database file size error."},
      {"truncated by one byte", good.substr(0, good.size() - 1), "IP Database file size error."},
      {"one byte too many", good + "x", "IP Database file size error."},
      {"meta length past the end", std::string("\xff\xff\xff\xff{}", 6),
       "IP Database file size error."},
      {"meta not JSON", bad_meta, "IP Database metadata error."},
      {"no languages", IPDBBuilder({"a"}, {}).Add("1.0.0.0/8", {"x"}).Build(),
       "IP Database metadata error."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    auto r = Reader::FromBytes(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }
  EXPECT_FALSE(Reader::Open("/nonexistent/ipip.ipdb"));
}

// The tiny database with its meta block's text passed through `edit`.
std::string WithMeta(const std::function<void(std::string&)>& edit) {
  // The length prefix is decoded, the meta text edited, and a new prefix written for its new size.
  // The data after it is untouched and still matches total_size, so a refusal can come only from
  // the edit.
  const std::string good = TinyIPDB();
  const size_t len = (size_t{static_cast<unsigned char>(good[0])} << 24) |
                     (size_t{static_cast<unsigned char>(good[1])} << 16) |
                     (size_t{static_cast<unsigned char>(good[2])} << 8) |
                     static_cast<unsigned char>(good[3]);
  std::string meta = good.substr(4, len);
  edit(meta);
  std::string out;
  for (int shift : {24, 16, 8, 0}) out += static_cast<char>((meta.size() >> shift) & 0xff);
  return out + meta + good.substr(4 + len);
}

// Replaces the value of `field` in a meta text with `value`.
std::function<void(std::string&)> Set(std::string field, std::string value) {
  // Works on the text, so it needs the key followed directly by a colon and the value. A number
  // ends at the next comma or brace, and an object at its first closing brace; values that are
  // lists or nested objects are not handled. ASSERT_NE returns from this lambda only, leaving the
  // text unedited.
  return [field, value](std::string& meta) {
    const std::string key = "\"" + field + "\":";
    size_t at = meta.find(key);
    ASSERT_NE(at, std::string::npos) << meta;
    at += key.size();
    size_t end = meta.find_first_of(",}", at);
    if (meta[at] == '{') end = meta.find('}', at) + 1;
    meta.replace(at, end - at, value);
  };
}

TEST(ReaderOpen, MetaNumbersMustBeIntegersInRange) {
  struct Case {
    const char* rule;
    std::function<void(std::string&)> edit;
    bool opens;
  };
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The values sit at the edges of the types: 9223372036854775808 is one past INT64_MAX,
  // 2147483648 one past INT_MAX, and 4294967297 would become a plausible 1 if it were cut to 32
  // bits. A whole number written as 2.0 is accepted. The deep case is put right after the opening
  // brace as a first member.
  const Case cases[] = {
      {"a float build", Set("build", "1e30"), false},
      {"a fraction", Set("build", "1.5"), false},
      {"a whole float", Set("build", "2.0"), true},
      {"a whole float past 64 bits", Set("build", "9223372036854775808.0"), false},
      {"a large whole build", Set("build", "4294967296"), true},
      {"a build past 64 bits", Set("build", "18446744073709551615"), false},
      {"ip_version past int", Set("ip_version", "4294967297"), false},
      {"ip_version as text", Set("ip_version", "\"1\""), false},
      {"node_count as a float", Set("node_count", "1e300"), false},
      {"total_size negative and huge", Set("total_size", "-1e300"), false},
      {"a language offset as a float", Set("languages", "{\"CN\":1e30}"), false},
      {"a language offset past int", Set("languages", "{\"CN\":2147483648}"), false},
      {"languages as a list", Set("languages", "[0]"), false},
      {"nested 100,000 deep", [&](std::string& m) { m.insert(1, "\"x\":" + deep + ","); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    auto r = Reader::FromBytes(WithMeta(c.edit));
    EXPECT_EQ(r.has_value(), c.opens);
    if (!r) {
      EXPECT_EQ(r.error().text(), "IP Database metadata error.");
    }
  }
}

TEST(CityReload, SwapsWhileLookupsRunAndKeepsOldOnFailure) {
  const std::string path = ::testing::TempDir() + "ipdb_reload_test.ipdb";
  auto write = [&](const std::string& bytes) {
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // Reload opens it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  };
  write(TinyIPDB("杭州"));
  auto city = City::New(path);
  ASSERT_TRUE(city) << city.error().text();

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        auto info = (*city)->FindInfo("1.2.3.4", "CN");
        // Either city may be seen during a swap; anything else, a failed lookup included, counts
        // as bad.
        if (!info || (info->Get("city_name") != "杭州" && info->Get("city_name") != "宁波")) ++bad;
      }
    });
  }
  for (int i = 0; i < 50; ++i) {
    // The last round, i = 49, writes 杭州, so the 宁波 written after the loop is a real change.
    write(TinyIPDB(i % 2 ? "杭州" : "宁波"));
    ASSERT_TRUE((*city)->Reload(path));
  }
  write(TinyIPDB("宁波"));
  ASSERT_TRUE((*city)->Reload(path));
  // A cut file must be refused while the lookups still run, and the reader loaded just before it
  // must stay.
  write(TinyIPDB("杭州").substr(0, 100));
  auto failed = (*city)->Reload(path);
  // The threads are joined before the result is asserted, since a failing ASSERT returns at once
  // and would destroy threads that still run.
  stop = true;
  for (auto& t : readers) t.join();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "IP Database file size error.");
  EXPECT_EQ(bad.load(), 0);
  // Shows that the failed reload kept the last good database and not the one the cut file came
  // from.
  EXPECT_EQ((*city)->FindInfo("1.2.3.4", "CN")->Get("city_name"), "宁波");
  std::remove(path.c_str());
}

}  // namespace
}  // namespace lib::ipdb
