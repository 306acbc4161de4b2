/*
 * Loads a whole database file into memory, checks it once, then answers address lookups by walking
 * its trie. Open hands the bytes to FromBytes, which validates the sizes and the meta block and
 * finds the IPv4 root. Find picks the language offset, follows ReadNode bit by bit, lets Resolve
 * cut out the record and slices its fields; FindMap and FindInfo relabel that result. ReadNode
 * does no bounds check of its own and rests on what FromBytes proved, so the two must change
 * together. City guards only the pointer to the current reader, not the lookups.
 */
#include "lib/ipdb/ipdb.h"

#include <arpa/inet.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "lib/gojson/gojson.h"

namespace lib::ipdb {

namespace {

lib::Error Err(std::string_view text) { return lib::Error(std::string(text)); }

// The caller must leave four readable bytes from `at` on. Each char passes through unsigned char
// first, since a signed 0xff would spread its sign over the higher bytes. The bytes 00 00 01 02
// give 258.
uint32_t BigEndian32(const std::string& s, size_t at) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(s[at])) << 24) |
         (static_cast<uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8) |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 3]));
}

// Parses an address as the service's callers write it: dotted IPv4 without leading zeros, or
// IPv6 text. Answers 4 bytes for IPv4 (IPv4-mapped IPv6 included) and 16 bytes for IPv6.
std::optional<std::vector<uint8_t>> ParseIP(std::string_view text) {
  // inet_pton needs a terminated string, hence the copy below; the limit keeps that copy small and
  // lies above the longest IPv6 text.
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::string s(text);
  in_addr v4;
  if (s.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, s.c_str(), &v4) != 1) return std::nullopt;
    const auto* p = reinterpret_cast<const uint8_t*>(&v4);
    return std::vector<uint8_t>(p, p + 4);
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, s.c_str(), &v6) != 1) return std::nullopt;
  const uint8_t* p = v6.s6_addr;
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(p, kMapped, 12) == 0) return std::vector<uint8_t>(p + 12, p + 16);
  return std::vector<uint8_t>(p, p + 16);
}

// Keeps empty fields, because Find picks fields by position: n tabs give n + 1 parts, and an empty
// text gives one empty part.
std::vector<std::string> SplitTabs(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t tab = s.find('\t', start);
    if (tab == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, tab - start));
    start = tab + 1;
  }
}

}  // namespace

// An unknown key answers a static empty string, so the reference is valid in either case; for a
// known key it lives as long as this record.
const std::string& CityInfo::Get(std::string_view key) const {
  static const std::string kEmpty;
  for (size_t i = 0; i < kKeys.size(); ++i) {
    if (kKeys[i] == key) return values[i];
  }
  return kEmpty;
}

std::vector<std::pair<std::string, std::string>> CityInfo::Pairs() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (size_t i = 0; i < kKeys.size(); ++i) out.emplace_back(std::string(kKeys[i]), values[i]);
  return out;
}

std::expected<std::shared_ptr<const Reader>, lib::Error> Reader::Open(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(lib::Error("open " + path + ": " + std::strerror(errno)));
  std::ostringstream buf;
  buf << in.rdbuf();
  // An empty file sets the fail state of `buf`, not of `in`, so it passes here and FromBytes
  // refuses it by its size.
  if (in.bad()) return std::unexpected(lib::Error("read " + path + ": " + std::strerror(errno)));
  return FromBytes(std::move(buf).str());
}

namespace {

// A meta value read into an integer: a whole number within [lo, hi], else a type error.
int64_t MetaInt(const nlohmann::json& v, const char* key, int64_t lo, int64_t hi) {
  // Throwing the JSON library's own exception type lets the one catch in FromBytes turn a bad
  // number into kErrMetaData, like a parse failure.
  auto n = lib::gojson::WholeNumber(v, lo, hi);
  if (!n) {
    throw nlohmann::json::type_error::create(302, std::string(key) + " is not an integer in range",
                                             nullptr);
  }
  return *n;
}

// The same for the field `key` of `j`; `fallback` when it is absent and one is given.
int64_t MetaInt(const nlohmann::json& j, const char* key, int64_t lo, int64_t hi,
                std::optional<int64_t> fallback) {
  // On JSON that is not an object, find answers end, so such a meta block gets past the fields
  // with a fallback and fails at node_count.
  auto it = j.find(key);
  if (it == j.end() && fallback) return *fallback;
  if (it == j.end()) throw nlohmann::json::out_of_range::create(403, key, nullptr);
  return MetaInt(*it, key, lo, hi);
}

}  // namespace

std::expected<std::shared_ptr<const Reader>, lib::Error> Reader::FromBytes(std::string bytes) {
  if (bytes.size() < 4) return std::unexpected(Err(kErrFileSize));
  const uint64_t meta_len = BigEndian32(bytes, 0);
  // Compared by subtraction, which the size check above keeps from wrapping.
  if (meta_len > bytes.size() - 4) return std::unexpected(Err(kErrFileSize));
  std::shared_ptr<Reader> r(new Reader());
  try {
    const std::string_view meta(bytes.data() + 4, meta_len);
    // Checked before parsing, so that no tree is built from a meta block of endless brackets.
    if (!lib::gojson::NestingWithin(meta)) return std::unexpected(Err(kErrMetaData));
    const nlohmann::json j = nlohmann::json::parse(meta);
    Meta& m = r->meta_;
    m.build = MetaInt(j, "build", INT64_MIN, INT64_MAX, 0);
    m.ip_version = static_cast<int>(MetaInt(j, "ip_version", INT_MIN, INT_MAX, 0));
    m.node_count = MetaInt(j, "node_count", INT64_MIN, INT64_MAX, std::nullopt);
    m.total_size = MetaInt(j, "total_size", INT64_MIN, INT64_MAX, std::nullopt);
    m.fields = j.at("fields").get<std::vector<std::string>>();
    const nlohmann::json& languages = j.at("languages");
    if (!languages.is_object()) return std::unexpected(Err(kErrMetaData));
    for (const auto& [lang, off] : languages.items()) {
      m.languages[lang] = static_cast<int>(MetaInt(off, "languages", INT_MIN, INT_MAX));
    }
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(Err(kErrMetaData));
  }
  const Meta& m = r->meta_;
  // Node 0 is the root, so at least one node must exist. A negative total_size has to be refused
  // before the cast to unsigned below.
  if (m.languages.empty() || m.fields.empty() || m.node_count <= 0 || m.total_size < 0) {
    return std::unexpected(Err(kErrMetaData));
  }
  for (const auto& [lang, off] : m.languages) {
    if (off < 0) return std::unexpected(Err(kErrMetaData));
  }
  if (static_cast<uint64_t>(m.total_size) != bytes.size() - 4 - meta_len) {
    return std::unexpected(Err(kErrFileSize));
  }
  // Proves that the node array of 8 bytes each fits in the data, which ReadNode relies on.
  // Dividing avoids the overflow that node_count * 8 could have; a total_size of 80 allows 10
  // nodes.
  if (m.node_count > m.total_size / 8) return std::unexpected(Err(kErrFileSize));
  r->data_ = 4 + meta_len;
  r->file_ = std::move(bytes);
  // The IPv4 root: 80 zero bits, then 16 one bits, from the root of the IPv6 tree.
  int64_t node = 0;
  // Needs data_ and file_ set, since ReadNode reads them. When the path ends early, `node` is
  // already node_count or above, and Find's own walk from there takes no step.
  for (int i = 0; i < 96 && node < m.node_count; ++i) node = r->ReadNode(node, i >= 80 ? 1 : 0);
  r->v4offset_ = node;
  return std::shared_ptr<const Reader>(std::move(r));
}

// `node` must be in [0, node_count) and `bit` 0 or 1. A node is two 4-byte children, so node 3
// with bit 1 is read 28 bytes after data_.
uint32_t Reader::ReadNode(int64_t node, int bit) const {
  return BigEndian32(file_, data_ + static_cast<size_t>(node) * 8 + static_cast<size_t>(bit) * 4);
}

// Takes a node above node_count and maps it to its place behind the node array: with 100 nodes,
// 108 becomes 8 + 800 = 808. Both the length bytes and the record are checked against the area
// before they are read. The view points into file_ and is valid only while the reader lives.
std::expected<std::string_view, lib::Error> Reader::Resolve(int64_t node) const {
  const uint64_t area = file_.size() - data_;
  const uint64_t at =
      static_cast<uint64_t>(node - meta_.node_count) + static_cast<uint64_t>(meta_.node_count) * 8;
  if (at + 2 > area) return std::unexpected(Err(kErrDatabase));
  const size_t p = data_ + at;
  const uint64_t len = (static_cast<uint64_t>(static_cast<unsigned char>(file_[p])) << 8) |
                       static_cast<unsigned char>(file_[p + 1]);
  if (at + 2 + len > area) return std::unexpected(Err(kErrDatabase));
  return std::string_view(file_).substr(p + 2, len);
}

std::expected<std::vector<std::string>, lib::Error> Reader::Find(std::string_view ip,
                                                                 std::string_view language) const {
  auto lang = meta_.languages.find(std::string(language));
  if (lang == meta_.languages.end()) return std::unexpected(Err(kErrNoLanguage));
  auto addr = ParseIP(ip);
  if (!addr) return std::unexpected(Err(kErrIPFormat));
  int64_t node = 0;
  if (addr->size() == 4) {
    if (!IsIPv4Support()) return std::unexpected(Err(kErrNoIPv4));
    node = v4offset_;
  } else if (!IsIPv6Support()) {
    return std::unexpected(Err(kErrNoIPv6));
  }
  const int bits = static_cast<int>(addr->size()) * 8;
  // A child equal to node_count is an empty slot; one above it points into the data area. The
  // walk stops at either, so a sparse database answers "data is not exists" for its gaps.
  for (int i = 0; i < bits && node < meta_.node_count; ++i) {
    // Takes the address bits from the highest down: bit 10 is in byte 1, shifted right by 5. IPv4
    // has 32 steps here because v4offset_ already covers the first 96.
    node = ReadNode(node, ((*addr)[i >> 3] >> (7 - (i & 7))) & 1);
  }
  // Also catches a walk that used up the address while still on an inner node.
  if (node <= meta_.node_count) return std::unexpected(Err(kErrNotExists));
  auto body = Resolve(node);
  if (!body) return std::unexpected(body.error());
  std::vector<std::string> parts = SplitTabs(*body);
  const size_t off = static_cast<size_t>(lang->second);
  const size_t n = meta_.fields.size();
  // Records are not checked when the file is opened, so a short one shows up here. With two fields
  // and offset 2, parts 2 and 3 are taken and at least four must exist.
  if (off + n > parts.size()) return std::unexpected(Err(kErrDatabase));
  return std::vector<std::string>(parts.begin() + off, parts.begin() + off + n);
}

std::expected<std::map<std::string, std::string>, lib::Error> Reader::FindMap(
    std::string_view ip, std::string_view language) const {
  auto values = Find(ip, language);
  if (!values) return std::unexpected(values.error());
  std::map<std::string, std::string> out;
  for (size_t i = 0; i < meta_.fields.size(); ++i) out[meta_.fields[i]] = (*values)[i];
  return out;
}

std::expected<CityInfo, lib::Error> Reader::FindInfo(std::string_view ip,
                                                     std::string_view language) const {
  auto values = Find(ip, language);
  if (!values) return std::unexpected(values.error());
  CityInfo info;
  // Fields without a matching key are dropped, and if a field name repeats, the last value wins.
  for (size_t i = 0; i < meta_.fields.size(); ++i) {
    for (size_t k = 0; k < CityInfo::kKeys.size(); ++k) {
      if (CityInfo::kKeys[k] == meta_.fields[i]) info.values[k] = (*values)[i];
    }
  }
  return info;
}

std::expected<std::unique_ptr<City>, lib::Error> City::New(const std::string& path) {
  auto reader = Reader::Open(path);
  if (!reader) return std::unexpected(reader.error());
  return std::make_unique<City>(std::move(*reader));
}

// The file is read and checked before the lock is taken, so lookups wait only for the pointer
// change, and a failure leaves the old reader in use. Lookups already running keep the old reader
// alive through their own shared_ptr.
std::expected<void, lib::Error> City::Reload(const std::string& path) {
  auto reader = Reader::Open(path);
  if (!reader) return std::unexpected(reader.error());
  lib::sync::MutexLock lock(mu_);
  reader_ = std::move(*reader);
  return {};
}

void City::Swap(std::shared_ptr<const Reader> reader) {
  // Ignoring null keeps reader_ non-null, which FindInfo relies on when it dereferences the
  // pointer.
  if (!reader) return;
  lib::sync::MutexLock lock(mu_);
  reader_ = std::move(reader);
}

std::shared_ptr<const Reader> City::reader() const {
  lib::sync::MutexLock lock(mu_);
  return reader_;
}

}  // namespace lib::ipdb
