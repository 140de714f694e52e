/*
 * Serves successive reads from a view until one short read ends it for good.
 */
#include "filters/byte_stream.h"

#include <algorithm>
#include <cstring>

namespace webmoat {

std::size_t ViewSource::read(void* destination, std::size_t count) {
  if (!readable()) return 0;
  const std::size_t delivered = std::min(count, bytes_.size() - position_);
  if (delivered > 0) std::memcpy(destination, bytes_.data() + position_, delivered);
  position_ += delivered;
  // With 4 bytes left, asking for 4 sets neither flag; asking for 5 delivers 4 and sets both.
  if (delivered < count) end_ = failed_ = true;
  return delivered;
}

}  // namespace webmoat
