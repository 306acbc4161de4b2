#include "shared/utils/go.h"

#include <utility>

namespace shared::utils {

void Go(std::function<void()> fn) { lib::sync::SharedPool().Run(std::move(fn)); }

GoStats GetGoStats() { return lib::sync::SharedPool().GetStats(); }

}  // namespace shared::utils
