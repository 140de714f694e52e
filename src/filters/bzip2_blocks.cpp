#include "filters/bzip2_blocks.h"

#include <algorithm>
#include <thread>

namespace webmoat {

unsigned bzip2_threads() {
  const unsigned processors = std::thread::hardware_concurrency();
  return std::clamp(processors, 1u, kBzip2MaxThreads);
}

}  // namespace webmoat
