#include "filters/stream_filter.h"

#include "core/memory_guard.h"

namespace webmoat {

Result StreamFilter::run() {
  failure_ = FilterFailure();
  if (upstream_ != nullptr) {
    const Result upstream_result = upstream_->run();
    if (upstream_result != WEBMOAT_OK) {
      failure_ = upstream_->failure_;
      return upstream_result;
    }
    input_ = &upstream_->output_;
  } else if (input_ == nullptr || !input_->readable()) {
    failure_.stage = name();
    failure_.reason = L"input missing or not readable";
    return WEBMOAT_ERROR_STREAM;
  }
  if (guarded_filter()) return WEBMOAT_OK;
  if (!failure_.failed()) failure_.reason = L"failed";  // a stage that gave no reason
  if (*failure_.stage == L'\0') failure_.stage = name();
  return WEBMOAT_ERROR_DATA;
}

bool StreamFilter::fail(const FilterFailure& reason) {
  if (!failure_.failed()) failure_ = reason;
  return false;
}

// Running out of memory is this stage's failure like any other: a feed too large for
// the address space must not take the host down.
bool StreamFilter::guarded_filter() {
  return guard_memory([this] { return fail(L"out of memory"); }, [this] { return filter(); });
}

}  // namespace webmoat
