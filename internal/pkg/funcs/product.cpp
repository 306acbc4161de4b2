/*
 * Finds the product id and platform for an application and channel pair, asking the web database
 * once and then answering from memory. Ids from a parameter map are first reduced to integers,
 * which form the text key of the kept map. The mutex guards the map and the warning flag but is
 * not held during the select, so a slow database does not block lookups of kept pairs. Results are
 * kept as text and parsed again on every answer.
 */
#include "internal/pkg/funcs/product.h"

#include <charconv>
#include <cmath>
#include <string_view>

#include "shared/utils/utils.h"
#include "shared/xlog/xlog.h"

namespace kovo::funcs {
namespace {

using lib::hprose::Value;

// The platform number of a "platform_id" text.
int64_t PlatformOf(const std::string& platform_id) {
  // Compared as text, so an empty or differently written id, such as "011", gives 0.
  if (platform_id == "11") return 2;
  if (platform_id == "12") return 1;
  return 0;
}

// A kept "<product>_<platform>" text, each part read as a decimal number (0 when it is none).
Product FromKept(std::string_view kept) {
  // "37_2" splits into 37 and 2; without a separator the whole text is the id and the platform
  // part is empty.
  const size_t sep = kept.find('_');
  const std::string_view id = kept.substr(0, sep);
  const std::string_view platform = sep == std::string_view::npos ? "" : kept.substr(sep + 1);
  return {shared::utils::Atoi64(id), shared::utils::Atoi64(platform)};
}

}  // namespace

std::optional<int64_t> ProductKeyID(const Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->kind() == Value::Kind::kInt || (v->kind() == Value::Kind::kLong && v->long_fits_int64())) {
    return v->int_value();
  }
  if (v->kind() == Value::Kind::kDouble) {
    const double d = v->double_value();
    // Whole numbers inside the signed 64-bit range only (2^63 itself is outside).
    if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 &&
        d < 9223372036854775808.0) {
      return static_cast<int64_t>(d);
    }
    return std::nullopt;
  }
  if (v->IsText()) {
    const std::string& s = v->text();
    int64_t out = 0;
    const char* end = s.data() + s.size();
    auto [ptr, ec] = std::from_chars(s.data(), end, out);
    // from_chars takes a leading minus but no blank or plus; the end check refuses "42x", and a
    // number beyond 64 bits sets ec.
    if (!s.empty() && ec == std::errc() && ptr == end) return out;
  }
  return std::nullopt;
}

ProductLookup::ProductLookup(std::function<std::shared_ptr<shared::db::Database>()> web_db)
    : web_db_(std::move(web_db)) {}

std::optional<std::string> ProductLookup::Kept(const std::string& key) const {
  // The text is copied out under the lock, so the caller can use it after another thread replaces
  // the entry.
  lib::sync::MutexLock lock(mu_);
  auto it = ProductMap.find(key);
  if (it == ProductMap.end()) return std::nullopt;
  return it->second;
}

Product ProductLookup::Lookup(int64_t app_id, int64_t channel_id) {
  // The separator keeps pairs apart: 1 and 23 give "1_23", 12 and 3 give "12_3".
  const std::string key = std::to_string(app_id) + "_" + std::to_string(channel_id);
  if (auto kept = Kept(key)) return FromKept(*kept);
  auto db = web_db_();
  if (!db) {
    bool warn = false;
    {
      // Testing and setting the flag under one lock lets exactly one caller warn, and the logging
      // itself happens after the lock is released.
      lib::sync::MutexLock lock(mu_);
      warn = !warned_;
      warned_ = true;
    }
    if (warn) shared::xlog::Warnf("product lookup: no web database");
    return {};
  }
  auto row =
      db->SelectOne("SELECT product_id, platform_id FROM main.apps WHERE app_id=? AND channel_id=?",
                    {app_id, channel_id});
  if (!row) {
    // Nothing is kept, so that one passing failure does not fix the pair for the process.
    shared::xlog::Errorf(
        "SELECT product_id, platform_id FROM main.apps WHERE app_id=%d AND channel_id=%d: %s",
        app_id, channel_id, row.error().text());
    return {};
  }
  const std::string& product_id = row->Get("product_id");
  const int64_t platform = PlatformOf(row->Get("platform_id"));
  std::string kept = product_id + "_" + std::to_string(platform);
  {
    lib::sync::MutexLock lock(mu_);
    ProductMap.insert_or_assign(key, kept);
  }
  // Parsing the text just kept makes the first answer equal to the later ones, even when the
  // stored id is no number.
  return FromKept(kept);
}

Product getProductIDByPromotionData(ProductLookup& products,
                                    const std::map<std::string, Value>& data) {
  auto find = [&](const char* key) -> const Value* {
    auto it = data.find(key);
    return it == data.end() ? nullptr : &it->second;
  };
  // A missing key gives a null pointer, which ProductKeyID turns into none, just like an
  // unreadable value.
  const auto app_id = ProductKeyID(find("appid"));
  const auto channel_id = ProductKeyID(find("channelid"));
  if (!app_id || !channel_id) return {};
  return products.Lookup(*app_id, *channel_id);
}

}  // namespace kovo::funcs
