/*
 * Encodes a whole group through the same appends that callers can use piece by piece, records
 * first and the tail last.
 */
#include "lib/sls/log_group.h"

namespace lib::sls {
namespace {

void AppendBytes(std::string& out, uint8_t tag, std::string_view bytes) {
  const size_t old = out.size();
  // Room is made first because PutBytes writes through a raw pointer: the text "t" adds 1 + 1 + 1
  // = 3 bytes.
  out.resize(old + 1 + log_group_internal::VarintSize(bytes.size()) + bytes.size());
  log_group_internal::PutBytes(out.data() + old, tag, bytes);
}

}  // namespace

void AppendGroupTail(std::string& out, std::string_view topic, std::string_view source) {
  if (!topic.empty()) AppendBytes(out, (3 << 3) | 2, topic);
  if (!source.empty()) AppendBytes(out, (4 << 3) | 2, source);
}

std::string EncodeLogGroup(const LogGroup& group) {
  std::string out;
  for (const Log& log : group.logs) AppendLog(out, log.time, log.contents);
  AppendGroupTail(out, group.topic, group.source);
  return out;
}

}  // namespace lib::sls
