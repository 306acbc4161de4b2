// Promotion data: each call becomes one JSON message on the Kafka topic "promotion" (keys
// sorted, numbers as numbers, HTML characters escaped), with "__action__" telling the consumers
// to insert or update; the service keeps no promotion table of its own. "ok" means the message
// was handed to the producer. The messages go to the Kafka writer given.
#pragma once

#include <cstdint>
#include <string>

#include "internal/pkg/funcs/params.h"
#include "internal/pkg/user/kafka.h"
#include "lib/hprose/call.h"

namespace kovo::funcs {

class ProductLookup;

// Announces a promotion record: "id empty" without "id"; "id invalid" unless "id" is a non-zero
// integer or a finite floating value whose truncation is not 0 (the message keeps the caller's
// value); then "productid", "platform" and "reg_productid" from the product of "appid" and
// "channelid" (through `products`), and "__action__" "insert". A value that cannot be encoded (NaN,
// infinity, a nested map) answers the encoder's text and sends nothing.
std::string InsertPromotionData(ProductLookup& products, const user::KafkaWriter& kafka,
                                ParamMap data, lib::hprose::Context& ctx);

// Announces changed fields of a user's promotion record: "id invalid" for user 0, "data empty"
// for an empty map; "id" set to the user id and "__action__" to "update". Encoding failures as
// for InsertPromotionData. Also called by the user-info changes, without a call context.
std::string UpdatePromotionData(const user::KafkaWriter& kafka, uint64_t user_id, ParamMap data);
std::string UpdatePromotionDataRPC(const user::KafkaWriter& kafka, uint64_t user_id, ParamMap data,
                                   lib::hprose::Context& ctx);

}  // namespace kovo::funcs
