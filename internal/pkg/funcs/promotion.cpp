/*
 * Completes the caller's field map and turns it into one JSON message for the producer. Both
 * operations refuse bad input before anything is encoded, then overwrite the fields they own in
 * their by-value copy of the map. Both end in Send, whose text, an encoder error or the writer's
 * answer, goes back to the caller unchanged.
 */
#include "internal/pkg/funcs/promotion.h"

#include <cmath>
#include <utility>

#include "internal/pkg/funcs/kafka_method.h"
#include "internal/pkg/funcs/product.h"

namespace kovo::funcs {
namespace {

using lib::hprose::Value;

constexpr char kTopic[] = "promotion";

// The id a promotion record names; 0 when there is none.
bool ValidID(const Value& v) {
  if (auto i = IntOf(v)) return *i != 0;
  // A fraction is cut before the test: 0.5 and -0.9 become 0 and are refused, 1.5 passes. Without
  // isfinite, NaN and infinity would pass, since both compare unequal to 0.
  if (v.kind() == Value::Kind::kDouble) {
    const double d = v.double_value();
    return std::isfinite(d) && std::trunc(d) != 0;
  }
  return false;
}

// Encodes the message and queues it stamped now, as the method WriteKafka does; the encoder's text
// when it cannot be encoded.
std::string Send(const user::KafkaWriter& kafka, const ParamMap& data) {
  lib::gojson::Value message = lib::gojson::Value::Map();
  for (const auto& [key, value] : data) {
    auto j = ToJSON(value);
    // One value that cannot be converted ends the call before anything is queued, so no partial
    // message goes out.
    if (!j) return j.error().text();
    message.Add(key, std::move(*j));
  }
  auto text = lib::gojson::Marshal(message);
  if (!text) return text.error().text();
  return WriteKafka(kafka, DorvikTopic(), kTopic, *text, {}, {.app = {}, .service = true});
}

}  // namespace

std::string InsertPromotionData(ProductLookup& products, const user::KafkaWriter& kafka,
                                ParamMap data, lib::hprose::Context&) {
  auto id = data.find("id");
  if (id == data.end()) return "id empty";
  if (!ValidID(id->second)) return "id invalid";
  const Product product = getProductIDByPromotionData(products, data);
  // Assigned, not inserted: values the caller sent under these names are replaced.
  data.insert_or_assign("productid", Value::Int(product.id));
  data.insert_or_assign("platform", Value::Int(product.platform));
  data.insert_or_assign("reg_productid", Value::Int(product.id));
  data.insert_or_assign("__action__", Value::String("insert"));
  return Send(kafka, data);
}

std::string UpdatePromotionData(const user::KafkaWriter& kafka, uint64_t user_id, ParamMap data) {
  if (user_id == 0) return "id invalid";
  // Must come before the assignments below, after which the map can no longer be empty.
  if (data.empty()) return "data empty";
  data.insert_or_assign("id", Value::Uint(user_id));
  data.insert_or_assign("__action__", Value::String("update"));
  return Send(kafka, data);
}

std::string UpdatePromotionDataRPC(const user::KafkaWriter& kafka, uint64_t user_id, ParamMap data,
                                   lib::hprose::Context&) {
  return UpdatePromotionData(kafka, user_id, std::move(data));
}

}  // namespace kovo::funcs
