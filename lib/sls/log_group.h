// The log service's LogGroup message (proto2) and its wire encoding:
//   LogContent { required string Key = 1; required string Value = 2; }
//   Log        { required uint32 Time = 1; repeated LogContent Contents = 2; }
//   LogGroup   { repeated Log Logs = 1; optional string Topic = 3; optional string Source = 4; }
// Plain values; no shared state.
#pragma once

#include <cstdint>
#include <string>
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

}  // namespace lib::sls
