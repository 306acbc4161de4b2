// A reader of IPDB-format IP-location databases (".ipdb" files): a 4-byte big-endian length, a
// JSON meta block, a binary trie of 8-byte nodes over the IPv6 address space (IPv4 lives under
// ::ffff:0:0/96), then length-prefixed records whose tab-separated fields hold every language's
// fields one after another.
//
// A Reader is immutable once made and safe for concurrent lookups. A City holds the current
// Reader and swaps it whole on Reload, so lookups may run during a reload.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/error/error.h"
#include "lib/sync/mutex.h"

namespace lib::ipdb {

// The failure texts of the reader.
inline constexpr std::string_view kErrFileSize = "IP Database file size error.";
inline constexpr std::string_view kErrMetaData = "IP Database metadata error.";
inline constexpr std::string_view kErrDatabase = "database error";
inline constexpr std::string_view kErrIPFormat = "Query IP Format error.";
inline constexpr std::string_view kErrNoLanguage = "language not support";
inline constexpr std::string_view kErrNoIPv4 = "IPv4 not support";
inline constexpr std::string_view kErrNoIPv6 = "IPv6 not support";
inline constexpr std::string_view kErrNotExists = "data is not exists";

struct Meta {
  int64_t build = 0;                     // Unix seconds
  int ip_version = 0;                    // bit 1: IPv4, bit 2: IPv6
  std::map<std::string, int> languages;  // language code to the offset of its fields
  int64_t node_count = 0;
  int64_t total_size = 0;
  std::vector<std::string> fields;  // field names in record order
};

// The city record: twenty texts, in this order, with these JSON keys. Fields the database does
// not hold stay empty.
struct CityInfo {
  static constexpr std::array<std::string_view, 20> kKeys = {
      "country_name",  "region_name",    "city_name",      "owner_domain",  "isp_domain",
      "latitude",      "longitude",      "timezone",       "utc_offset",    "china_admin_code",
      "idd_code",      "country_code",   "continent_code", "idc",           "base_station",
      "country_code3", "european_union", "currency_code",  "currency_name", "anycast"};
  std::array<std::string, 20> values;

  const std::string& Get(std::string_view key) const;
  // Key and value pairs in the order of kKeys.
  std::vector<std::pair<std::string, std::string>> Pairs() const;
};

class Reader {
 public:
  // Reads and checks a whole file. Fails with the file system's error text, or with
  // kErrFileSize / kErrMetaData when the content is not a complete database.
  [[nodiscard]] static std::expected<std::shared_ptr<const Reader>, lib::Error> Open(
      const std::string& path);
  [[nodiscard]] static std::expected<std::shared_ptr<const Reader>, lib::Error> FromBytes(
      std::string bytes);

  const Meta& meta() const { return meta_; }
  bool IsIPv4Support() const { return (meta_.ip_version & 1) != 0; }
  bool IsIPv6Support() const { return (meta_.ip_version & 2) != 0; }

  // The fields of `language` for the address `ip` (dotted IPv4, or IPv6 text; an IPv4-mapped
  // IPv6 address counts as IPv4). Checks the language first, then the address, then the walk.
  [[nodiscard]] std::expected<std::vector<std::string>, lib::Error> Find(
      std::string_view ip, std::string_view language) const;
  // Find as field name to value.
  [[nodiscard]] std::expected<std::map<std::string, std::string>, lib::Error> FindMap(
      std::string_view ip, std::string_view language) const;
  // Find as a city record.
  [[nodiscard]] std::expected<CityInfo, lib::Error> FindInfo(std::string_view ip,
                                                             std::string_view language) const;

 private:
  Reader() = default;
  uint32_t ReadNode(int64_t node, int bit) const;
  [[nodiscard]] std::expected<std::string_view, lib::Error> Resolve(int64_t node) const;

  std::string file_;  // the whole file
  size_t data_ = 0;   // offset of the node array in file_
  Meta meta_;
  int64_t v4offset_ = 0;
};

// The current database of a process: lookups take the reader in use at their start.
class City {
 public:
  [[nodiscard]] static std::expected<std::unique_ptr<City>, lib::Error> New(
      const std::string& path);
  explicit City(std::shared_ptr<const Reader> reader) : reader_(std::move(reader)) {}

  // Opens `path` and, only when it is a complete database, replaces the reader in use.
  [[nodiscard]] std::expected<void, lib::Error> Reload(const std::string& path);
  // Replaces the reader in use by one already read.
  void Swap(std::shared_ptr<const Reader> reader);
  [[nodiscard]] std::expected<CityInfo, lib::Error> FindInfo(std::string_view ip,
                                                             std::string_view language) const {
    return reader()->FindInfo(ip, language);
  }
  std::shared_ptr<const Reader> reader() const;

 private:
  mutable lib::sync::Mutex mu_;
  std::shared_ptr<const Reader> reader_ GUARDED_BY(mu_);  // never null
};

}  // namespace lib::ipdb
