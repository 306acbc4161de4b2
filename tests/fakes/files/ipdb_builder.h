// Writes tiny IPDB-format databases for tests: IPv4 ranges, each with one record holding the
// fields of every language one after another.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tests::fakes::files {

class IPDBBuilder {
 public:
  // `languages` maps a code to the offset of its fields in each record.
  IPDBBuilder(std::vector<std::string> fields, std::map<std::string, int> languages);

  // Adds "a.b.c.d/len" with the record's values (all languages, tab-joined when written).
  IPDBBuilder& Add(const std::string& cidr, const std::vector<std::string>& values);
  std::string Build() const;

 private:
  struct Node {
    int64_t child[2] = {-1, -1};  // -1 empty, >= 0 a node index
    int64_t leaf[2] = {-1, -1};   // data offset of a record, or -1
  };
  std::vector<std::string> fields_;
  std::map<std::string, int> languages_;
  std::vector<Node> nodes_;
  std::string data_;
  int64_t v4root_ = 0;
};

// A database with the fields country_name, region_name and city_name for "CN":
// 1.2.3.0/24 Hangzhou, 10.0.0.0/8 LAN; `city` renames the Hangzhou record's city.
std::string TinyIPDB(const std::string& city = "杭州");

// A database of all twenty city fields, stored in an order of their own, for the local stack and
// the whole-process tests: 1.2.3.0/24 (Hangzhou) and 10.0.0.0/8 (LAN), every field of a record
// filled. `with_cn` true: the languages "EN" (first in each record) and "CN"; false: "EN" only.
std::string SampleIPDB(bool with_cn);

}  // namespace tests::fakes::files
