// Status: a result code and the reason that goes with it, as one value. A function of
// the feed floors that can fail returns one; the reason reaches the log line that the
// floor writes, and the exports hand the host only the code. A Status that carries
// WEBMOAT_OK has no reason.
// Making one never throws: should the reason not fit in memory, the status keeps its
// code and reason() says that the reason was lost.
// Portable (no platform header).
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace webmoat {

class [[nodiscard]] Status {
 public:
  Status() noexcept = default;  // WEBMOAT_OK
  Status(Result code, std::wstring_view reason) noexcept : code_(code) {
    try {
      reason_.assign(reason);
    } catch (...) {
      lost_ = true;
    }
  }

  static Status ok() noexcept { return Status(); }

  bool is_ok() const noexcept { return code_ == WEBMOAT_OK; }
  explicit operator bool() const noexcept { return is_ok(); }
  Result code() const noexcept { return code_; }
  // The reason, as the log line gives it; empty for WEBMOAT_OK.
  std::wstring_view reason() const noexcept {
    return lost_ ? std::wstring_view(L"no memory for the reason") : std::wstring_view(reason_);
  }

 private:
  Result code_ = WEBMOAT_OK;
  std::wstring reason_;
  bool lost_ = false;
};

}  // namespace webmoat
