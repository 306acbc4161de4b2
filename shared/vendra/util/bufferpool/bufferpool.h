// The pool of growable byte buffers in which the server and the client connection build their
// outgoing frames. Get hands out a spare buffer or a new empty one; Put empties a buffer (length
// 0, storage kept) and holds it for reuse. At most 1024 buffers are held, and a buffer that grew
// beyond 1 MiB is dropped rather than held, so one large frame leaves no lasting memory behind.
#pragma once

#include <cstdint>
#include <vector>

namespace shared::vendra::util::bufferpool {

std::vector<uint8_t> Get();
void Put(std::vector<uint8_t> b);

}  // namespace shared::vendra::util::bufferpool
