/*
 * Builds the shared error on first use and never frees it, so references stay valid.
 */
#include "shared/vendra/util/singleflight/singleflight.h"

namespace shared::vendra::util::singleflight {

const Error& ErrValueException() {
  static const Error& e = *new Error("value exception");
  return e;
}

}  // namespace shared::vendra::util::singleflight
