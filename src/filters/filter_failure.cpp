/*
 * Keeps the first failure recorded and turns it into a log line: fail() fills the record, and
 * text() joins stage, reason and, depending on the kind, a Windows or libbzip2 code.
 */
#include "filters/filter_failure.h"

#include <bzlib.h>

#include <cstdio>

namespace webmoat {
namespace {

const wchar_t* bzip2_status_name(std::int32_t status) {
  switch (status) {
    case BZ_OK: return L"BZ_OK";
    case BZ_STREAM_END: return L"BZ_STREAM_END";
    case BZ_SEQUENCE_ERROR: return L"BZ_SEQUENCE_ERROR";
    case BZ_PARAM_ERROR: return L"BZ_PARAM_ERROR";
    case BZ_MEM_ERROR: return L"BZ_MEM_ERROR";
    case BZ_DATA_ERROR: return L"BZ_DATA_ERROR";
    case BZ_DATA_ERROR_MAGIC: return L"BZ_DATA_ERROR_MAGIC";
    case BZ_IO_ERROR: return L"BZ_IO_ERROR";
    case BZ_UNEXPECTED_EOF: return L"BZ_UNEXPECTED_EOF";
    case BZ_OUTBUFF_FULL: return L"BZ_OUTBUFF_FULL";
    case BZ_CONFIG_ERROR: return L"BZ_CONFIG_ERROR";
    default: return L"status";
  }
}

}  // namespace

std::wstring FilterFailure::text() const {
  if (!failed()) return std::wstring();
  std::wstring line;
  if (*stage != L'\0') line.append(stage).append(L": ");
  line.append(reason);
  // Stays empty for kNone; the longest bzip2 text, " BZ_DATA_ERROR_MAGIC (-5)", takes 25
  // characters.
  wchar_t code_text[48] = L"";
  if (kind == Code::kWindows) {
    // Through uint32_t first, so that a negative code is not sign-extended where long has 64 bits:
    // -1 gives 0xFFFFFFFF.
    std::swprintf(code_text, sizeof code_text / sizeof code_text[0], L" error 0x%08lX",
                  static_cast<unsigned long>(static_cast<std::uint32_t>(code)));
  } else if (kind == Code::kBzip2) {
    std::swprintf(code_text, sizeof code_text / sizeof code_text[0], L" %ls (%ld)", bzip2_status_name(code),
                  static_cast<long>(code));
  }
  return line.append(code_text);
}

bool fail(FilterFailure& failure, const wchar_t* reason, FilterFailure::Code kind, std::int32_t code) noexcept {
  if (!failure.failed()) {
    // Only the pointer is kept, so the text must outlive the record; an empty one would not count
    // as a failure.
    failure.reason = reason;
    failure.kind = kind;
    failure.code = code;
  }
  return false;
}

}  // namespace webmoat
