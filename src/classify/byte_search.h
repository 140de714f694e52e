// Finding one byte value in a range, and comparing two ranges, a machine word at a
// time: the table's build looks for the line feed, TAB and NUL of every line, and the
// platform's memchr takes a call and a byte at a time for lines of a few dozen bytes.
// Portable (no platform header); for little-endian targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/word_bytes.h"

namespace webmoat {

// The first byte equal to `wanted` in [first, last), or `last`.
inline const char* find_byte(const char* first, const char* last, char wanted) {
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the first match is the lowest byte");
  using Word = std::uintptr_t;  // one register on every target
  constexpr Word kOnes = ~Word{0} / 0xFF;
  const Word pattern = kOnes * static_cast<unsigned char>(wanted);
  while (static_cast<std::size_t>(last - first) >= sizeof(Word)) {
    Word word;
    std::memcpy(&word, first, sizeof word);
    const Word equal = zero_byte_marks(word ^ pattern);  // the bytes equal to `wanted`
    if (equal != 0) {
      const unsigned low = sizeof(Word) == 4 ? __builtin_ctz(static_cast<unsigned>(equal))
                                             : __builtin_ctzll(static_cast<unsigned long long>(equal));
      return first + low / 8;
    }
    first += sizeof(Word);
  }
  for (; first < last; ++first) {
    if (*first == wanted) return first;
  }
  return last;
}

// The same within a view: the offset of the first `wanted`, or npos.
inline std::size_t find_byte(const char* text, std::size_t size, char wanted) {
  const char* const at = find_byte(text, text + size, wanted);
  return at == text + size ? static_cast<std::size_t>(-1) : static_cast<std::size_t>(at - text);
}

// Whether the `size` bytes at `a` and `b` are equal, a word at a time and inline: the
// table compares coded keys of a few bytes on every hit.
inline bool same_bytes(const unsigned char* a, const unsigned char* b, std::size_t size) {
  using Word = std::uintptr_t;
  for (; size >= sizeof(Word); size -= sizeof(Word), a += sizeof(Word), b += sizeof(Word)) {
    Word x, y;
    std::memcpy(&x, a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    if (x != y) return false;
  }
  for (; size > 0; --size) {
    if (*a++ != *b++) return false;
  }
  return true;
}

}  // namespace webmoat
