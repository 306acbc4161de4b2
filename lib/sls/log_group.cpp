#include "lib/sls/log_group.h"

namespace lib::sls {
namespace {

void PutVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// A length-delimited field (wire type 2).
void PutBytes(std::string& out, int field, std::string_view bytes) {
  PutVarint(out, (static_cast<uint64_t>(field) << 3) | 2);
  PutVarint(out, bytes.size());
  out.append(bytes);
}

std::string EncodeLog(const Log& log) {
  std::string out;
  PutVarint(out, (1 << 3) | 0);
  PutVarint(out, log.time);
  std::string content;
  for (const auto& [key, value] : log.contents) {
    content.clear();
    PutBytes(content, 1, key);
    PutBytes(content, 2, value);
    PutBytes(out, 2, content);
  }
  return out;
}

}  // namespace

std::string EncodeLogGroup(const LogGroup& group) {
  std::string out;
  for (const Log& log : group.logs) PutBytes(out, 1, EncodeLog(log));
  if (!group.topic.empty()) PutBytes(out, 3, group.topic);
  if (!group.source.empty()) PutBytes(out, 4, group.source);
  return out;
}

}  // namespace lib::sls
