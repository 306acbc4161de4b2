/*
 * Answers calling applications from facilities the process already holds: word filter, IP
 * database, web database and log service. The variants ending in "In" do the work on an object
 * passed to them and turn a null one into a fixed answer, which lets tests supply their own; the
 * plain variants fetch the current object or the call's application and delegate. Failures come
 * back as text in the result.
 */
#include "internal/pkg/funcs/service.h"

#include "internal/pkg/callctx/callctx.h"
#include "internal/pkg/cfg/cfg.h"
#include "lib/gojson/gojson.h"
#include "shared/xlog/xlog.h"

namespace kovo::funcs {
namespace {

using lib::gojson::Value;

constexpr char kWebDBNotSet[] = "WebDB not set.";
constexpr std::string_view kOwnLogstores[] = {"kovo", "prop_query", "prop", "register"};

// A decimal number as the SQL layer reads one, else 0.
int64_t DecimalOrZero(const std::string& text) { return shared::db::Atoi64(text); }

}  // namespace

std::string HasBadWordIn(const lib::wordfilter::Filter* filter, std::string_view str) {
  // The same answer as for a text without a hit, so callers cannot tell that no filter is loaded.
  if (filter == nullptr) return "";
  return filter->FindIn(str).value_or("");
}

std::string RemoveBadWordIn(const lib::wordfilter::Filter* filter, std::string_view str) {
  if (filter == nullptr) return std::string(str);
  return filter->Replace(str, '\0');
}

// The temporary handle from cfg::Filter() lives until the end of the full expression, so the raw
// pointer stays valid throughout the search.
std::string HasBadWord(std::string str) { return HasBadWordIn(cfg::Filter().get(), str); }

std::string RemoveBadWord(std::string str) {
  auto filter = cfg::Filter();
  if (!filter) return str;
  return RemoveBadWordIn(filter.get(), str);
}

std::string IPInfoJSONIn(const lib::ipdb::City* ipdb, std::string_view ip) {
  if (ipdb == nullptr) return "ipdb not initialized";
  auto info = ipdb->FindInfo(ip, "CN");
  Value result;
  if (info) {
    std::vector<Value::Member> fields;
    fields.reserve(lib::ipdb::CityInfo::kKeys.size());
    for (auto& [key, value] : info->Pairs()) fields.emplace_back(key, value);
    result =
        Value::Object({{"code", 0}, {"msg", "ok"}, {"info", Value::Object(std::move(fields))}});
  } else {
    // A failed lookup is still valid JSON with a null "info", so callers tell the cases apart by
    // "code".
    result = Value::Object({{"code", 1}, {"msg", info.error().text()}, {"info", Value::Null()}});
  }
  auto text = lib::gojson::Marshal(result);
  if (!text) {
    shared::xlog::Errorf("failed to marshal ipdata to json string: %s", text.error().text());
    return "";
  }
  return std::move(*text);
}

std::string IPInfoJSON(std::string ip) { return IPInfoJSONIn(cfg::IPDB().get(), ip); }

std::tuple<std::string, GameNames> GetPkgGameNamesIn(shared::db::Database* web, int64_t productID,
                                                     int64_t appID, int64_t channelID,
                                                     const std::string& version) {
  if (web == nullptr) {
    shared::xlog::Errorf("[GetPkgGameNames] %s", kWebDBNotSet);
    return {kWebDBNotSet, {}};
  }
  struct Step {
    const char* where;
    shared::db::Args args;
  };
  // Ordered from the narrowest match to the widest; the first non-zero id wins. A version without
  // a package of its own thus falls back to one of the same product, app and channel, and then to
  // any of the product.
  const Step steps[] = {
      {"product_id=? AND app_id=? AND channel_id=? AND version=?",
       {productID, appID, channelID, version}},
      {"product_id=? AND app_id=? AND channel_id=?", {productID, appID, channelID}},
      {"product_id=?", {productID}},
  };
  int64_t pkg_id = 0;
  for (const Step& step : steps) {
    auto row = web->SelectOne(
        std::string("SELECT id FROM defense.game_pkg WHERE ") + step.where + " LIMIT 0, 1",
        step.args);
    // A failed query ends the search. Going on to a wider step would pass off another package's
    // games as the best match.
    if (!row) return {row.error().text(), {}};
    pkg_id = DecimalOrZero(row->Get("id"));
    if (pkg_id != 0) break;
  }
  if (pkg_id == 0) return {"ok", {}};
  auto rows = web->Select("SELECT game_id, name FROM defense.game_list WHERE pkg_id=?", {pkg_id});
  if (!rows) return {rows.error().text(), {}};
  GameNames names;
  for (const auto& row : *rows) {
    const int64_t game_id = DecimalOrZero(row.Get("game_id"));
    const std::string& name = row.Get("name");
    // Rows without a positive id or a name are skipped; for a repeated id the later row wins.
    if (game_id > 0 && !name.empty()) names[game_id] = name;
  }
  return {"ok", std::move(names)};
}

std::string InsertSLSIn(shared::alisls::Project* project, std::string_view app,
                        const std::string& table, const std::map<std::string, std::string>& data) {
  for (std::string_view own : kOwnLogstores) {
    if (table == own) {
      // Only a warning: the record is still inserted below.
      shared::xlog::Warnf("InsertSLS to the service's own logstore %s (app: %s)", table, app);
      break;
    }
  }
  if (project == nullptr) return shared::alisls::kNotInitText;
  auto r = project->Insert(table, app, data);
  if (!r) return r.error().text();
  return "ok";
}

std::string InsertSLS(shared::alisls::Project* project, std::string table,
                      std::map<std::string, std::string> data, lib::hprose::Context& ctx) {
  const callctx::CallRecord* call = callctx::CallOf(ctx);
  // A view into the call record, used only while this call runs.
  const std::string_view app = call ? call->app : std::string_view();
  return InsertSLSIn(project, app, table, data);
}

}  // namespace kovo::funcs
