/*
 * Decides whether a calling application may change data or run a procedure, from the lists in its
 * record. An id of 0 and the name "all" stand for everything.
 */
#include "internal/pkg/app/rights.h"

#include <algorithm>

#include "lib/gofmt/gofmt.h"

namespace kovo::app {
namespace {

template <class List, class T>
bool Holds(const List& list, const T& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

std::expected<void, lib::Error> DataActionIsOK(const App& app, int64_t id, int64_t value) {
  if (Holds(app.DisableData, 0) || Holds(app.DisableData, id)) {
    return std::unexpected(lib::gofmt::Errorf("禁止操作道具: %d", id));
  }
  if (!Holds(app.AllowData, 0) && !Holds(app.AllowData, id)) {
    return std::unexpected(lib::gofmt::Errorf("未被授权操作道具: %d", id));
  }
  // Only an upper bound: with a limit of 100, 100 passes and 101 is refused, and an id without an
  // entry has no limit.
  if (auto it = app.DataLimit.find(id); it != app.DataLimit.end() && value > it->second) {
    return std::unexpected(lib::gofmt::Errorf("道具操作超限: %d", id));
  }
  return {};
}

std::expected<void, lib::Error> DatasActionIsOK(const App& app,
                                                const std::map<int64_t, int64_t>& data) {
  // The map runs in ascending id order, so of several refused ids the smallest is reported.
  for (const auto& [id, value] : data) {
    if (auto ok = DataActionIsOK(app, id, value); !ok) return ok;
  }
  return {};
}

bool ProcIsOK(const App& app, std::string_view proc) {
  if (!app.DisableProc.empty()) {
    return !Holds(app.DisableProc, std::string_view("all")) && !Holds(app.DisableProc, proc);
  }
  return Holds(app.AllowProc, std::string_view("all")) || Holds(app.AllowProc, proc);
}

}  // namespace kovo::app
