/*
 * Builds an IPDB file in memory: a binary tree over address bits whose ends point to tab-joined
 * records. The constructor lays the path to the IPv4 root, Add appends a record and hangs it on
 * the tree, and Build turns nodes and data into bytes. Pointers to records depend on the final
 * node count, so Add keeps plain data offsets and Build converts them. TinyIPDB and SampleIPDB are
 * ready-made uses of the builder.
 */
#include "tests/fakes/files/ipdb_builder.h"

#include <arpa/inet.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

namespace tests::fakes::files {

IPDBBuilder::IPDBBuilder(std::vector<std::string> fields, std::map<std::string, int> languages)
    : fields_(std::move(fields)), languages_(std::move(languages)), nodes_(1) {
  // 80 zero bits, then 16 one bits lead from the root to the IPv4 root.
  int64_t at = 0;
  // This is the prefix ::ffff:0:0/96 of IPv4-mapped IPv6 addresses. It creates nodes 1 to 96, so
  // v4root_ is 96 and the tree starts with 97 nodes.
  for (int i = 0; i < 96; ++i) {
    nodes_.emplace_back();
    int64_t next = static_cast<int64_t>(nodes_.size()) - 1;
    nodes_[at].child[i >= 80 ? 1 : 0] = next;
    at = next;
  }
  v4root_ = at;
  data_.assign(4, '\0');  // no record at data offset 0: a pointer must exceed node_count
}

// Walks the first len bits of the address from the highest down, creating nodes as needed, and
// stores the record at the last one. Ranges are expected to be disjoint, since a slot leads either
// to a record or to a child and Build looks at the record first.
IPDBBuilder& IPDBBuilder::Add(const std::string& cidr, const std::vector<std::string>& values) {
  size_t slash = cidr.find('/');
  std::string ip = cidr.substr(0, slash);
  int len = slash == std::string::npos ? 32 : std::stoi(cidr.substr(slash + 1));
  in_addr a;
  // Checked before data_ or nodes_ change, so a refused range leaves the builder as it was. Length
  // 0 is refused because the loop below would store no leaf.
  if (inet_pton(AF_INET, ip.c_str(), &a) != 1 || len < 1 || len > 32) {
    throw std::invalid_argument("bad cidr " + cidr);
  }
  const uint32_t addr = ntohl(a.s_addr);
  std::string text;
  // An empty value keeps its tab, so the values after it stay at their positions.
  for (size_t i = 0; i < values.size(); ++i) text += (i ? "\t" : "") + values[i];
  const int64_t offset = static_cast<int64_t>(data_.size());
  // The record starts with its length as two bytes, high byte first: 300 bytes give 1 and 44. The
  // text must therefore stay below 65536 bytes.
  data_.push_back(static_cast<char>(text.size() >> 8));
  data_.push_back(static_cast<char>(text.size() & 0xff));
  data_ += text;
  int64_t at = v4root_;
  for (int i = 0; i < len; ++i) {
    int bit = (addr >> (31 - i)) & 1;
    if (i == len - 1) {
      nodes_[at].leaf[bit] = offset;
      nodes_[at].child[bit] = -1;
      break;
    }
    if (nodes_[at].child[bit] < 0) {
      // Append first and index afterwards: growing the vector may move the nodes, so no reference
      // into it may be held across this call.
      nodes_.emplace_back();
      nodes_[at].child[bit] = static_cast<int64_t>(nodes_.size()) - 1;
    }
    at = nodes_[at].child[bit];
  }
  return *this;
}

// The result is a four-byte big-endian metadata length, the JSON metadata, eight bytes per node
// and then the data.
std::string IPDBBuilder::Build() const {
  const int64_t count = static_cast<int64_t>(nodes_.size());
  std::string body;
  auto put32 = [&](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) body.push_back(static_cast<char>((v >> s) & 0xff));
  };
  for (const Node& n : nodes_) {
    for (int b = 0; b < 2; ++b) {
      if (n.leaf[b] >= 0) {
        // One number tells three cases apart: below count it is a node, equal to count nothing,
        // above it a record. TinyIPDB has 123 nodes, so its first record, at data offset 4, is
        // written as 127.
        put32(static_cast<uint32_t>(count + n.leaf[b]));
      } else if (n.child[b] >= 0) {
        put32(static_cast<uint32_t>(n.child[b]));
      } else {
        put32(static_cast<uint32_t>(count));
      }
    }
  }
  body += data_;
  // Here total_size covers the node table and the data, not the length prefix or the metadata
  // itself.
  nlohmann::json meta = {{"build", 1535696240},       {"ip_version", 1},
                         {"languages", languages_},   {"node_count", count},
                         {"total_size", body.size()}, {"fields", fields_}};
  const std::string m = meta.dump();
  std::string out;
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((m.size() >> s) & 0xff));
  return out + m + body;
}

std::string TinyIPDB(const std::string& city) {
  return IPDBBuilder({"country_name", "region_name", "city_name"}, {{"CN", 0}})
      .Add("1.2.3.0/24", {"中国", "浙江", city})
      .Add("10.0.0.0/8", {"局域网", "局域网", ""})
      .Build();
}

std::string SampleIPDB(bool with_cn) {
  // The fields as a record stores them: the city record's keys, last first, so that a reader
  // that took them by position instead of by name would answer a scrambled record.
  const std::vector<std::string> fields = {
      "anycast",          "currency_name", "currency_code",  "european_union", "country_code3",
      "base_station",     "idc",           "continent_code", "country_code",   "idd_code",
      "china_admin_code", "utc_offset",    "timezone",       "longitude",      "latitude",
      "isp_domain",       "owner_domain",  "city_name",      "region_name",    "country_name"};
  // Values pair with fields by position, so both lists must change together: city_name is at index
  // 17, and so is "Hangzhou".
  const std::vector<std::string> hangzhou_en = {"0",
                                                "Renminbi",
                                                "CNY",
                                                "0",
                                                "CHN",
                                                "WIFI",
                                                "IDC",
                                                "AP",
                                                "CN",
                                                "86",
                                                "330100",
                                                "UTC+8",
                                                "Asia/Shanghai",
                                                "120.153576",
                                                "30.287459",
                                                "ChinaTelecom",
                                                "example.cn",
                                                "Hangzhou",
                                                "Zhejiang",
                                                "China"};
  const std::vector<std::string> hangzhou_cn = {
      "否",        "人民币", "CNY",        "否",     "CHN",   "WIFI",          "IDC",
      "AP",        "CN",     "86",         "330100", "UTC+8", "Asia/Shanghai", "120.153576",
      "30.287459", "电信",   "example.cn", "杭州",   "浙江",  "中国"};
  const std::vector<std::string> lan_en(20, "LAN");
  const std::vector<std::string> lan_cn(20, "局域网");
  auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  if (!with_cn) {
    return IPDBBuilder(fields, {{"EN", 0}})
        .Add("1.2.3.0/24", hangzhou_en)
        .Add("10.0.0.0/8", lan_en)
        .Build();
  }
  // The "CN" offset equals the number of fields, because the Chinese values follow the 20 English
  // ones: the city is value 17 in "EN" and 37 in "CN".
  return IPDBBuilder(fields, {{"EN", 0}, {"CN", 20}})
      .Add("1.2.3.0/24", join(hangzhou_en, hangzhou_cn))
      .Add("10.0.0.0/8", join(lan_en, lan_cn))
      .Build();
}

}  // namespace tests::fakes::files
