// Inner pieces of the configuration package shared between its files.
#pragma once

#include "internal/pkg/cfg/config.h"

namespace kovo::cfg {

// Re-applies the pool limits of the sections still present to the databases that are open.
void ApplyPoolLimits(const Config& config);

}  // namespace kovo::cfg
