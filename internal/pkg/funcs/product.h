// The product of a calling application and channel: the web database's `main.apps` names the
// product id and the platform of each pair. Registration writes the product id into its record
// and the promotion messages carry both. The service keeps one lookup, so each pair is read once
// per process.
//
// ProductLookup is safe for concurrent use: two concurrent first lookups of one pair may both
// read the table; the later answer stays.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "lib/hprose/value.h"
#include "lib/sync/mutex.h"
#include "shared/db/db.h"

namespace kovo::funcs {

// A product id and a platform number (2 for "platform_id" 11, 1 for 12, else 0).
struct Product {
  int64_t id = 0;
  int64_t platform = 0;
  friend bool operator==(const Product&, const Product&) = default;
};

// An application or channel id as the key takes it: an integer kind as it is, a floating value
// that is a whole number as that integer, a text of a decimal integer as that integer; none for
// anything else (a missing value included).
std::optional<int64_t> ProductKeyID(const lib::hprose::Value* v);

class ProductLookup {
 public:
  // `web_db` gives the web database of the moment, null when there is none.
  explicit ProductLookup(std::function<std::shared_ptr<shared::db::Database>()> web_db);
  ProductLookup(const ProductLookup&) = delete;
  ProductLookup& operator=(const ProductLookup&) = delete;

  // The product of the pair. A kept pair answers from `ProductMap`. Otherwise one select of
  // `main.apps`: a found row is kept as "<product_id>_<platform>" (the id text as stored), a
  // missing one as "_0"; both answer what they keep (a part that is no number reads 0). A failed
  // select is logged at error level as "SELECT product_id, platform_id FROM main.apps WHERE
  // app_id=%d AND channel_id=%d: %s", keeps nothing (the next lookup asks again) and answers
  // (0, 0). Without a web database: (0, 0), nothing kept, "product lookup: no web database"
  // logged once at warn level.
  Product Lookup(int64_t app_id, int64_t channel_id);

  // The kept text of a key "<app_id>_<channel_id>", or none.
  std::optional<std::string> Kept(const std::string& key) const;

 private:
  const std::function<std::shared_ptr<shared::db::Database>()> web_db_;
  mutable lib::sync::Mutex mu_;
  std::map<std::string, std::string, std::less<>> ProductMap GUARDED_BY(mu_);
  bool warned_ GUARDED_BY(mu_) = false;
};

// The product of the map's "appid" and "channelid" (read by ProductKeyID; either unreadable
// answers (0, 0) without a lookup) through `products`.
Product getProductIDByPromotionData(ProductLookup& products,
                                    const std::map<std::string, lib::hprose::Value>& data);

}  // namespace kovo::funcs
