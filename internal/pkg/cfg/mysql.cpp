#include "internal/pkg/cfg/internal.h"

namespace kovo::cfg {

void ApplyPoolLimits(const Config&) {}

}  // namespace kovo::cfg
