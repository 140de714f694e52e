#include "filters/stream_filter.h"

#include "core/memory_guard.h"

namespace webmoat {

Result StreamFilter::run() {
  if (upstream_ != nullptr) {
    const Result upstream_result = upstream_->run();
    if (upstream_result != WEBMOAT_OK) return upstream_result;
    input_ = &upstream_->output_;
  } else if (input_ == nullptr || !input_->readable()) {
    return WEBMOAT_ERROR_STREAM;
  }
  return guarded_filter() == 0 ? WEBMOAT_OK : WEBMOAT_ERROR_DATA;
}

// Running out of memory is this stage's failure like any other: a feed too large for
// the address space must not take the host down.
std::int32_t StreamFilter::guarded_filter() {
  return guard_memory(std::int32_t{-1}, [this] { return filter(); });
}

}  // namespace webmoat
