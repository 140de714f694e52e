// Conversions between the wide (UTF-16) text of exports, registry and paths and the
// narrow text of database keys and file-stream paths, in the calling thread's ANSI
// code page. Stateless; any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace webmoat {

// Both throw std::bad_alloc when the buffer cannot be allocated, and std::system_error
// (carrying the system error code) when the system conversion fails for a reason other
// than size.
// Unmappable characters become the code page's default character; an embedded NUL
// ends the text.
std::wstring to_wide(std::string_view narrow);
std::string to_narrow(std::wstring_view wide);

// Caller-owned storage for narrow text converted without allocating: texts of up to
// kInlineBytes bytes stay inside the object, longer ones grow one heap block that is
// kept for the next conversion. One thread at a time.
class NarrowBuffer {
 public:
  static constexpr std::size_t kInlineBytes = 512;

  NarrowBuffer() = default;
  NarrowBuffer(const NarrowBuffer&) = delete;
  NarrowBuffer& operator=(const NarrowBuffer&) = delete;

  char* data() { return heap_ ? heap_.get() : inline_; }
  std::size_t capacity() const { return capacity_; }
  // Makes room for at least `bytes` bytes; the contents are lost. Throws std::bad_alloc.
  void reserve(std::size_t bytes);

 private:
  char inline_[kInlineBytes];
  std::unique_ptr<char[]> heap_;
  std::size_t capacity_ = kInlineBytes;
};

// The same conversion as to_narrow(wide), with the same code page, default character,
// NUL rule and errors, written into `buffer`. The view is valid until the buffer's
// next conversion.
std::string_view to_narrow(std::wstring_view wide, NarrowBuffer& buffer);

// Two lower-case hex digits a byte, high four bits first: how digests are written into
// the log, the settings and lock names.
std::wstring lower_hex(const void* bytes, std::size_t count);

}  // namespace webmoat
