/*
 * Defines the package's shared error values; the header's extern declarations give these const
 * objects external linkage across the program.
 */
#include "internal/pkg/user/errors.h"

namespace kovo::user {

const lib::Error ErrInvalidBanState("invalid banstate");
const lib::Error ErrRandDBUninitialized("rankdb not initialized");
const lib::Error ErrKafkaNotInit("kafka not initialization");
const lib::Error errSAFClientNotInit("saf client not init");
const lib::Error errResponseInvalid("saf response invalid");

}  // namespace kovo::user
