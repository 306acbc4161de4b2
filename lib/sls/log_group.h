// The log service's LogGroup message (proto2) and its wire encoding:
//   LogContent { required string Key = 1; required string Value = 2; }
//   Log        { required uint32 Time = 1; repeated LogContent Contents = 2; }
//   LogGroup   { repeated Log Logs = 1; optional string Topic = 3; optional string Source = 4; }
// Plain values; no shared state.
//
// A group can also be encoded piece by piece into one buffer: AppendLog for each record in
// order, then AppendGroupTail once. The bytes are those of EncodeLogGroup for the same group.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lib::sls {

struct Log {
  uint32_t time = 0;  // Unix seconds
  std::vector<std::pair<std::string, std::string>> contents;
};

struct LogGroup {
  std::vector<Log> logs;
  std::string topic;   // written only when not empty
  std::string source;  // written only when not empty
};

// The protobuf encoding of `group`: logs in order, then Topic and Source.
std::string EncodeLogGroup(const LogGroup& group);

namespace log_group_internal {

constexpr size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

inline char* PutVarint(char* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<char>(v);
  return p;
}

// Copies `n` bytes; short ones (a record's keys and most of its values) without a call.
inline void CopyBytes(char* p, const char* s, size_t n) {
  if (n > 16) {
    std::memcpy(p, s, n);
  } else if (n >= 8) {
    uint64_t a, b;  // two overlapping words
    std::memcpy(&a, s, 8);
    std::memcpy(&b, s + n - 8, 8);
    std::memcpy(p, &a, 8);
    std::memcpy(p + n - 8, &b, 8);
  } else if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, s, 4);
    std::memcpy(&b, s + n - 4, 4);
    std::memcpy(p, &a, 4);
    std::memcpy(p + n - 4, &b, 4);
  } else {
    for (size_t i = 0; i < n; ++i) p[i] = s[i];
  }
}
inline char* PutBytes(char* p, uint8_t tag, std::string_view bytes) {
  *p++ = static_cast<char>(tag);
  p = PutVarint(p, bytes.size());
  CopyBytes(p, bytes.data(), bytes.size());
  return p + bytes.size();
}

constexpr size_t ContentSize(size_t key, size_t value) {
  return 1 + VarintSize(key) + key + 1 + VarintSize(value) + value;
}

}  // namespace log_group_internal

// The bytes AppendLog appends for `time` and `contents`.
template <class Contents>
size_t EncodedLogSize(uint32_t time, const Contents& contents) {
  namespace in = log_group_internal;
  size_t log_size = 1 + in::VarintSize(time);
  for (const auto& [key, value] : contents) {
    const size_t c = in::ContentSize(std::string_view(key).size(), std::string_view(value).size());
    log_size += 1 + in::VarintSize(c) + c;
  }
  return 1 + in::VarintSize(log_size) + log_size;
}

// Writes what AppendLog appends to the `encoded_size` bytes (EncodedLogSize) at `p`.
template <class Contents>
void WriteLog(char* p, size_t encoded_size, uint32_t time, const Contents& contents) {
  namespace in = log_group_internal;
  // The message's length is what follows its tag and length: at most 10 bytes of length.
  size_t log_size = encoded_size - 2;
  while (1 + in::VarintSize(log_size) + log_size != encoded_size) --log_size;
  *p++ = static_cast<char>((1 << 3) | 2);
  p = in::PutVarint(p, log_size);
  *p++ = static_cast<char>((1 << 3) | 0);
  p = in::PutVarint(p, time);
  for (const auto& [key, value] : contents) {
    const std::string_view k(key);
    const std::string_view v(value);
    *p++ = static_cast<char>((2 << 3) | 2);
    p = in::PutVarint(p, in::ContentSize(k.size(), v.size()));
    p = in::PutBytes(p, (1 << 3) | 2, k);
    p = in::PutBytes(p, (2 << 3) | 2, v);
  }
}

// Appends one Log, as field 1 of a LogGroup, to `out`: `time`, then one LogContent per
// (key, value) entry of `contents` in its order. Writes each byte once.
template <class Contents>
void AppendLog(std::string& out, uint32_t time, const Contents& contents) {
  const size_t n = EncodedLogSize(time, contents);
  const size_t old = out.size();
  // The size handed to the operation may be the new capacity rather than the size asked for
  // (libstdc++ 12): the positions are taken from `old` and `n` only.
  out.resize_and_overwrite(old + n, [&](char* data, size_t) {
    WriteLog(data + old, n, time, contents);
    return old + n;
  });
}

// Appends Topic and Source, each only when not empty: the end of a group.
void AppendGroupTail(std::string& out, std::string_view topic, std::string_view source);

}  // namespace lib::sls
