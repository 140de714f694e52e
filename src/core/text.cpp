#include "core/text.h"

#include <windows.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <memory>
#include <system_error>
#include <type_traits>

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

// Runs `convert(out, size)` into the buffer of `size` elements that `room(size)` gives,
// first for `first_size` and, when that is too small, once more for the exact size the
// system asks for. The text written, up to its first NUL: the input is converted without its
// terminator, so an embedded NUL ends the text here.
template <typename Convert, typename Room>
auto convert_with_retry(int first_size, Convert convert, Room room) {
  using Char = std::remove_pointer_t<decltype(room(first_size))>;
  Char* out = room(first_size);
  int written = convert(out, first_size);
  if (written == 0) {
    const DWORD error = GetLastError();
    if (error != ERROR_INSUFFICIENT_BUFFER) throw_conversion_error(error);
    const int required = convert(nullptr, 0);
    if (required <= 0) throw_conversion_error(GetLastError());
    out = room(required);
    written = convert(out, required);
    if (written == 0) throw_conversion_error(GetLastError());
  }
  return std::basic_string_view<Char>(out, static_cast<std::size_t>(std::find(out, out + written, Char(0)) - out));
}

// The same into a ConversionBuffer, as a string of its own.
template <typename Char, typename Convert>
std::basic_string<Char> convert_to_string(std::size_t first_request, Convert convert) {
  ConversionBuffer<Char> buffer(first_request);
  return std::basic_string<Char>(convert_with_retry(buffer.size(), convert, [&](int size) {
    if (size != buffer.size()) buffer.resize(static_cast<std::size_t>(size));
    return buffer.data();
  }));
}

// Every ANSI code page agrees with ASCII on 0x01-0x7F, so text of those characters
// converts to the same bytes without the system call. False when another character,
// or too little room, needs the full conversion.
bool copy_ascii(std::wstring_view wide, NarrowBuffer& buffer, std::string_view& narrow) {
  if (wide.size() > buffer.capacity()) return false;
  char* out = buffer.data();
  std::size_t length = 0;
  for (; length < wide.size() && wide[length] != 0; ++length) {  // an embedded NUL ends the text
    if (wide[length] >= 0x80) return false;
    out[length] = static_cast<char>(wide[length]);
  }
  narrow = std::string_view(out, length);
  return true;
}

}  // namespace

std::wstring to_wide(std::string_view narrow) {
  if (narrow.empty()) return std::wstring();
  const int count = checked_count(narrow.size());
  return convert_to_string<wchar_t>(narrow.size() + 1, [&](wchar_t* out, int size) {
    return MultiByteToWideChar(CP_THREAD_ACP, 0, narrow.data(), count, out, size);
  });
}

std::string to_narrow(std::wstring_view wide) {
  if (wide.empty()) return std::string();
  const int count = checked_count(wide.size());
  return convert_to_string<char>((wide.size() + 1) * 4, [&](char* out, int size) {
    return WideCharToMultiByte(CP_THREAD_ACP, 0, wide.data(), count, out, size, nullptr, nullptr);
  });
}

void NarrowBuffer::reserve(std::size_t bytes) {
  if (bytes <= capacity_) return;
  const std::size_t grown = capacity_ > SIZE_MAX / 2 ? bytes : std::max(bytes, capacity_ * 2);
  heap_.reset(new char[grown]);  // throws std::bad_alloc
  capacity_ = grown;
}

std::string_view to_narrow(std::wstring_view wide, NarrowBuffer& buffer) {
  std::string_view ascii;
  if (copy_ascii(wide, buffer, ascii)) return ascii;
  const int count = checked_count(wide.size());
  auto convert = [&](char* out, int size) {
    return WideCharToMultiByte(CP_THREAD_ACP, 0, wide.data(), count, out, size, nullptr, nullptr);
  };
  // The buffer's own capacity first: no size query for the usual short key.
  const int first_size = static_cast<int>(std::min<std::size_t>(buffer.capacity(), INT_MAX));
  return convert_with_retry(first_size, convert, [&](int size) {
    buffer.reserve(static_cast<std::size_t>(size));  // nothing to do for the first size
    return buffer.data();
  });
}

std::wstring lower_hex(const void* bytes, std::size_t count) {
  static constexpr wchar_t kDigits[] = L"0123456789abcdef";
  const auto* byte = static_cast<const unsigned char*>(bytes);
  std::wstring text(2 * count, L'0');
  for (std::size_t i = 0; i < count; ++i) {
    text[2 * i] = kDigits[byte[i] >> 4];
    text[2 * i + 1] = kDigits[byte[i] & 15];
  }
  return text;
}

}  // namespace webmoat
