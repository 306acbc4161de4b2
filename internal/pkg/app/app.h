// One calling application's rights, as "apps.yaml" lists them under the name callers send.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "shared/cfgcenter/decode.h"

namespace kovo::app {

struct App {
  static constexpr std::string_view kGoType = "app.App";

  std::string Name;                      // display name in refusal texts
  std::string Key;                       // signing key of the call gate
  std::vector<std::string> Actions;      // methods it may call; "all" for every method
  std::map<int64_t, int64_t> DataLimit;  // largest value per data id of a data operation
  std::vector<int64_t> AllowData;        // data ids it may operate on; 0 for all; empty: none
  std::vector<int64_t> DisableData;      // data ids it may not operate on; 0 for all
  std::vector<std::string> AllowProc;    // named procedures it may call; "all" for every one
  std::vector<std::string> DisableProc;  // procedures it may not call; overrides AllowProc
  std::vector<std::string> OpDataTypes;  // carried, not checked
};

template <class V>
void VisitFields(App& a, V& v) {
  v("name", "Name", a.Name);
  v("key", "Key", a.Key, shared::cfgcenter::kSecret);
  v("actions", "Actions", a.Actions);
  v("data_limit", "DataLimit", a.DataLimit);
  v("allow_data", "AllowData", a.AllowData);
  v("disable_data", "DisableData", a.DisableData);
  v("allow_proc", "AllowProc", a.AllowProc);
  v("disable_proc", "DisableProc", a.DisableProc);
  v("opdata_types", "OpDataTypes", a.OpDataTypes);
}

}  // namespace kovo::app
