/*
 * The empty body returns at once, reading no environment and counting nothing.
 */
#include "core/fault_point.h"

namespace webmoat {

void fault_point_after_log_line() noexcept {}

}  // namespace webmoat
