#include "core/text.h"

#include <windows.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <memory>
#include <system_error>

namespace webmoat {
namespace {

constexpr std::size_t kInlineElements = 128;

// Holds the conversion output: an inline buffer for short texts, a zero-filled heap
// block beyond it.
template <typename Char>
class ConversionBuffer {
 public:
  explicit ConversionBuffer(std::size_t elements) { resize(elements); }

  void resize(std::size_t elements) {
    if (elements <= kInlineElements) {
      heap_.reset();
      data_ = inline_;
      std::memset(inline_, 0, sizeof inline_);
    } else {
      heap_.reset(new Char[elements]());  // throws std::bad_alloc
      data_ = heap_.get();
    }
    size_ = elements;
  }

  Char* data() { return data_; }
  int size() const { return static_cast<int>(size_); }

 private:
  Char inline_[kInlineElements] = {};
  std::unique_ptr<Char[]> heap_;
  Char* data_ = inline_;
  std::size_t size_ = 0;
};

int checked_count(std::size_t length) {
  if (length > static_cast<std::size_t>(INT_MAX / 4) - 1) throw std::bad_alloc();
  return static_cast<int>(length);
}

[[noreturn]] void throw_conversion_error(DWORD error) {
  throw std::system_error(static_cast<int>(error), std::system_category(), "text conversion");
}

// Runs `convert(buffer, size)` and retries once with the exact size the system asks for.
template <typename Char, typename Convert>
std::basic_string<Char> convert_with_retry(std::size_t first_request, Convert convert) {
  ConversionBuffer<Char> buffer(first_request);
  int written = convert(buffer.data(), buffer.size());
  if (written == 0) {
    DWORD error = GetLastError();
    if (error != ERROR_INSUFFICIENT_BUFFER) throw_conversion_error(error);
    int required = convert(nullptr, 0);
    if (required <= 0) throw_conversion_error(GetLastError());
    buffer.resize(static_cast<std::size_t>(required));
    written = convert(buffer.data(), buffer.size());
    if (written == 0) throw_conversion_error(GetLastError());
  }
  // The input is converted without its terminator, so cut at the first NUL here:
  // an embedded NUL ends the text.
  const Char* begin = buffer.data();
  const Char* end = std::find(begin, begin + written, Char(0));
  return std::basic_string<Char>(begin, end);
}

}  // namespace

std::wstring to_wide(std::string_view narrow) {
  if (narrow.empty()) return std::wstring();
  const int count = checked_count(narrow.size());
  return convert_with_retry<wchar_t>(narrow.size() + 1, [&](wchar_t* out, int size) {
    return MultiByteToWideChar(CP_THREAD_ACP, 0, narrow.data(), count, out, size);
  });
}

std::string to_narrow(std::wstring_view wide) {
  if (wide.empty()) return std::string();
  const int count = checked_count(wide.size());
  return convert_with_retry<char>((wide.size() + 1) * 4, [&](char* out, int size) {
    return WideCharToMultiByte(CP_THREAD_ACP, 0, wide.data(), count, out, size, nullptr, nullptr);
  });
}

}  // namespace webmoat
