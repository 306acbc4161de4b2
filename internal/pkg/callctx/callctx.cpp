/*
 * Lends callers without a call context one shared, empty, constant context.
 */
#include "internal/pkg/callctx/callctx.h"

namespace kovo::callctx {

const lib::hprose::Context& ContextOrEmpty(const lib::hprose::Context* ctx) {
  static const lib::hprose::Context kEmpty;
  return ctx ? *ctx : kEmpty;
}

}  // namespace kovo::callctx
