// The byte form of a cached user record: the record's own JSON form (the keys of the answer, so
// the hidden password fields are never part of it), read back field by field. Bytes that are not
// such a JSON object, a key of the wrong kind or out of its field's range, or a key missing, fail
// the decoding. Every instance that shares the cache must use this same form.
//
// Stateless and safe for concurrent use; each encoding writes a fresh buffer.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "internal/pkg/user/user.h"
#include "lib/error/error.h"

namespace kovo::user {

class userCodec {
 public:
  // The bytes of the record's JSON form.
  [[nodiscard]] std::expected<std::string, lib::Error> Encode(const User& u) const;
  // Fills `out` from `bytes`; on an error `out` is left in an unspecified state.
  [[nodiscard]] std::expected<void, lib::Error> Decode(std::string_view bytes, User& out) const;
};

// The package's one codec of cached records.
extern const userCodec Codec;

}  // namespace kovo::user
