// The per-application rights checks of the data methods and named procedures.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string_view>

#include "internal/pkg/app/app.h"
#include "lib/error/error.h"

namespace kovo::app {

// Whether `app` may change data id `id` by `value`, checked in this order:
// "禁止操作道具: %d" when disable_data holds 0 or the id; "未被授权操作道具: %d" when allow_data
// holds neither 0 nor the id (an empty allow_data refuses every id); "道具操作超限: %d" when
// data_limit has the id and `value` is greater (a negative value always passes).
[[nodiscard]] std::expected<void, lib::Error> DataActionIsOK(const App& app, int64_t id,
                                                             int64_t value);
// DataActionIsOK for every entry; answers the first refusal.
[[nodiscard]] std::expected<void, lib::Error> DatasActionIsOK(
    const App& app, const std::map<int64_t, int64_t>& data);
// With a non-empty disable_proc: allowed unless it holds "all" or the name (allow_proc is not
// looked at). Otherwise allowed when allow_proc holds "all" or the name.
bool ProcIsOK(const App& app, std::string_view proc);

}  // namespace kovo::app
