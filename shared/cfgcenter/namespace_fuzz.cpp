// libFuzzer target for the configuration center's namespace decoding: the first byte picks a
// JSON, a YAML or a plain namespace, the rest is its content (a plain namespace takes it as
// lines of key=value). Every content is decoded or refused without a crash, and JSON nested
// deeper than 512 levels is refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "shared/cfgcenter/cfgcenter.h"
#include "tests/fakes/json_depth.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string content(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::map<std::string, std::string> pairs;
  std::string ns;
  switch (data[0] % 3) {
    case 0:
      ns = "settings.json";
      pairs["content"] = content;
      break;
    case 1:
      ns = "settings.yaml";
      pairs["content"] = content;
      break;
    default:
      ns = "application";
      for (size_t at = 0; at < content.size();) {
        size_t nl = content.find('\n', at);
        if (nl == std::string::npos) nl = content.size();
        std::string line = content.substr(at, nl - at);
        size_t eq = line.find('=');
        pairs[line.substr(0, eq)] = eq == std::string::npos ? "" : line.substr(eq + 1);
        at = nl + 1;
      }
  }
  auto tree = shared::cfgcenter::DecodeNamespace(ns, pairs);
  if (tree && data[0] % 3 == 0 && kovo::fuzz::JsonDepth(content) > 512) std::abort();
  return 0;
}
