// The error values of package `user`, made once and returned as they are by the operations that
// fail with them, so callers may compare them with ==.
#pragma once

#include "lib/error/error.h"

namespace kovo::user {

extern const lib::Error ErrInvalidBanState;      // "invalid banstate": account bans
extern const lib::Error ErrRandDBUninitialized;  // "rankdb not initialized": user-id moves
extern const lib::Error ErrKafkaNotInit;         // "kafka not initialization": Kafka writers
extern const lib::Error errSAFClientNotInit;     // "saf client not init": phone risk scoring
extern const lib::Error errResponseInvalid;      // "saf response invalid": phone risk scoring

}  // namespace kovo::user
