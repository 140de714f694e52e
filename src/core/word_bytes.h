// Byte tests on a whole machine word at once: a word holds several bytes of a text, and
// asking of every byte in one step beats a loop over them where texts are long and
// the answer is mostly "none". Portable (no platform header).
#pragma once

namespace webmoat {

// The high bit of exactly the bytes of `x` that are zero, for any unsigned word (no
// borrow crosses from one byte into the next, so every mark is exact).
template <typename Word>
constexpr Word zero_byte_marks(Word x) {
  constexpr Word kLow7 = ~Word{0} / 0xFF * 0x7F;
  return static_cast<Word>(~(((x & kLow7) + kLow7) | x | kLow7));
}

// Whether any byte of `x` is zero. A borrow may mark a byte above a zero one as well,
// so the marks are not exact, but there is one exactly when a byte is zero; a step
// cheaper than zero_byte_marks for the yes-or-no question.
template <typename Word>
constexpr bool has_zero_byte(Word x) {
  constexpr Word kOnes = ~Word{0} / 0xFF;
  return ((x - kOnes) & ~x & (kOnes << 7)) != 0;
}

}  // namespace webmoat
