/*
 * Passes a command map to the platform engine and folds refusals, request errors and replies into
 * one code-and-text pair.
 */
#include "internal/pkg/funcs/system.h"

#include <variant>

#include "pkg/platformsdk/handler/handler.h"

namespace kovo::funcs {

std::tuple<int, std::string> LuaCMD(platformsdk::handler::Engine* engine,
                                    std::map<std::string, std::string> params) {
  if (params.empty()) return {1, "参数不能为空"};
  if (!engine) return {1, "the platform link is not up"};
  platformsdk::handler::Result r = engine->Call("/system/cmd", params);
  if (!r.ok()) return {1, r.err->text()};
  // A reply value that holds no string leaves text null and falls through to "ok".
  if (const auto* text = std::get_if<std::string>(&r.value)) return {0, *text};
  return {0, "ok"};
}

}  // namespace kovo::funcs
