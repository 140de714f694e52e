// FilterFailure: why a filter stage, a patch or a crypto context failed, kept below the
// result codes until the feed floor writes it in one log line. A fixed text names the
// check that refused the bytes or the call that failed; a call's answer (a Windows
// error, a libbzip2 status) comes with it. The texts are static: recording a failure
// allocates nothing, so it works when memory has run out.
// Portable (no platform header).
#pragma once

#include <cstdint>
#include <string>

namespace webmoat {

struct FilterFailure {
  enum class Code { kNone, kWindows, kBzip2 };  // what `code` holds

  const wchar_t* stage = L"";   // the stage or part that failed ("Decrypt", "patch diff block")
  const wchar_t* reason = L"";  // the check or call; empty when nothing failed
  Code kind = Code::kNone;
  std::int32_t code = 0;        // GetLastError's value or a BZ_* status

  bool failed() const noexcept { return *reason != L'\0'; }
  // "Decrypt: CryptDecrypt error 0x80090005", "Patch: add length past the new size",
  // "patch diff block: BZ2_bzDecompress BZ_DATA_ERROR (-4)"; empty when nothing failed.
  std::wstring text() const;
};

// Records a failure in `failure` unless one is there already (the first reason met is
// the one that explains the rest) and answers false, for `return fail(...)`.
bool fail(FilterFailure& failure, const wchar_t* reason, FilterFailure::Code kind = FilterFailure::Code::kNone,
          std::int32_t code = 0) noexcept;

}  // namespace webmoat
